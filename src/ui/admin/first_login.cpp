// The first login and the initial access of the administration page: the
// login dialog with its follow-up, and the dialog that creates the station's
// own two passwords.

#include "ui/admin/administration.h"

#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/admin/initial_access.h"
#include "ui/admin/login_dialog.h"
#include "ui/admin/state_view.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>

namespace talvero {

namespace {

// How long a finished dialog object is kept before it is deleted. Both dialogs have their fields
// cleared before this delay begins.
constexpr std::chrono::seconds kDisposeDelay{1};

// The station that the chosen profile expects: the station part of a demo
// topic "demo/<station>/snapshot"; empty when there is no such topic.
QString expectedStation(const Json& settings) {
    // Exactly one non-empty level may stand between "demo/" and "/snapshot". "demo/st1/snapshot"
    // gives "st1", while "demo/a/b/snapshot" and "demo//snapshot" give an empty string.
    const QString topic = textOf(&settings, "demo_topic", QString());
    static const QRegularExpression pattern(QStringLiteral("^demo/([^/]+)/snapshot$"));
    const QRegularExpressionMatch match = pattern.match(topic);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

// Selects the endpoint and the expected station, runs the login dialog, then goes on to the
// initial access if the station has no second password yet.
QCoro::Task<> Administration::firstLogin(bool localClient) {
    QPointer<Administration> self(this);
    ServerConsole* api = api_;
    const bool localRole =
        localClient || stringMember(link_->settings(), "portable_role") == QLatin1String("client");
    // The endpoint and the expected station must be settled before the dialog is built, because
    // the dialog works on this same console.
    if (localRole)
        api->selectLocalClientEndpoint();
    // An empty name means that no particular station is expected, which is what the local role
    // uses.
    api->setProfileStation(localRole ? QString() : expectedStation(link_->settings()));

    QPointer<LoginDialog> dialog = new LoginDialog(this, *api, localRole);
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    if (!self || !dialog)
        co_return;
    // Doubles as the sign of an accepted login, and holds a copy because the dialog's own field is
    // wiped next.
    std::optional<QString> kept;
    if (code && *code == QDialog::Accepted)
        kept = dialog->password();
    dialog->clearPassword();
    QTimer::singleShot(kDisposeDelay, dialog, &QObject::deleteLater);
    if (!kept)
        co_return; // cancelled: run() shows "Готово"
    if (isExactlyFalse(api->state(), "secondary_configured")) {
        // Passing on the password just entered saves the operator from typing it again in the next
        // dialog.
        co_await ensureInitialAccess(kept);
        co_return;
    }
    setMessage(QStringLiteral("Первый вход выполнен. Теперь нажмите «Старт» и введите отдельный "
                              "второй пароль."));
}

// True means that access is already set up or has just been completed. A state that doesn't
// explicitly deny the second password counts as set up, so no dialog opens then.
QCoro::Task<bool> Administration::ensureInitialAccess(std::optional<QString> verifiedPassword) {
    if (!isExactlyFalse(api_->state(), "secondary_configured"))
        co_return true;
    QPointer<Administration> self(this);
    QPointer<InitialAccessDialog> dialog =
        new InitialAccessDialog(this, *api_, std::move(verifiedPassword));
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    // A dialog that ended without a result code counts as not completed, the same as a postponed
    // one.
    const bool success = code && *code == QDialog::Accepted;
    // The dialog and the page are checked separately instead of returning early, because the
    // caller needs the result even if one of them is gone.
    if (dialog) {
        dialog->clearFields();
        QTimer::singleShot(kDisposeDelay, dialog, &QObject::deleteLater);
    }
    if (self)
        setMessage(success
                       ? QStringLiteral("Пароли сохранены на этой станции. Включите нужные "
                                        "функции и нажмите «Старт», подтвердив отдельный "
                                        "второй пароль.")
                       : QStringLiteral("Настройка доступа не завершена. «Старт» доступен после "
                                        "создания второго пароля; данные сохранены."));
    co_return success;
}

} // namespace talvero
