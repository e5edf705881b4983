#pragma once
// The file actions of the administration page's header: the portable client
// access file and the server profiles. Each runs through the page's run().

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace talvero {

class Administration;

// "Сохранить конфигурационный файл" and "Импортировать и подключить". The
// import asks for the file in the open dialog, unless `path` names it already
// (a file handed over on the command line).
QCoro::Task<> exportPortableClient(Administration& page);
QCoro::Task<> importPortableClient(Administration& page,
                                   std::optional<QString> path = std::nullopt);
// "Сохранить серверный профиль" and "Восстановить серверный профиль".
QCoro::Task<> exportProfile(Administration& page);
QCoro::Task<> importProfile(Administration& page);

} // namespace talvero
