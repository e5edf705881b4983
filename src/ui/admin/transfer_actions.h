#pragma once
// The file actions of the administration page's header: the portable client
// access file and the server profiles. Each runs through the page's run().

#include <qcoro/qcorotask.h>

namespace talvero {

class Administration;

// "Сохранить конфигурационный файл" and "Импортировать и подключить".
QCoro::Task<> exportPortableClient(Administration& page);
QCoro::Task<> importPortableClient(Administration& page);
// "Сохранить серверный профиль" and "Восстановить серверный профиль".
QCoro::Task<> exportProfile(Administration& page);
QCoro::Task<> importProfile(Administration& page);

} // namespace talvero
