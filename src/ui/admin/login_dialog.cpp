/*
 * Signs the administrator in to the station API and lets the address be tried out first. Each of
 * the two buttons starts a coroutine that copies the fields, locks the form with setBusy(), awaits
 * the ServerConsole and puts the outcome into a label or closes the dialog. The dialog can be
 * closed or destroyed during that wait, so after each await a QPointer and the visibility are
 * tested before a widget is touched.
 */
#include "ui/admin/login_dialog.h"

#include "common/failures.h"
#include "common/json.h"
#include "services/console.h"
#include "ui/admin/state_view.h"
#include "ui/style/theme.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvero {

QString dialogErrorText(const std::exception& error) {
    QString text = textForm(error);
    const QString prefix = QStringLiteral("Exception: ");
    // The prefix is searched anywhere in the text and cut once: "A: Exception: B" becomes "A: B".
    if (const qsizetype at = text.indexOf(prefix); at >= 0)
        text.remove(at, prefix.size());
    return text;
}

LoginDialog::LoginDialog(QWidget* parent, ServerConsole& api, bool localClientRole)
    : OverlayDialog(parent, QStringLiteral("Вход администратора • первый уровень"), true),
      api_(api), localRole_(localClientRole) {
    setObjectName(QStringLiteral("login-dialog"));
    content()->addWidget(textLabel(
        QStringLiteral("На новой чистой установке этого Linux: admin / kerbo. После входа создайте "
                       "собственные первый и второй пароли. При обновлении используйте прежний "
                       "первый пароль этой станции."),
        13, theme::kMuted, QFont::Normal, true));

    address_ = new QLineEdit(api.managementUrl());
    address_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    addField(QStringLiteral("Адрес API"), address_, QStringLiteral("login-address"));
    login_ = new QLineEdit(QStringLiteral("admin"));
    login_->setInputMethodHints(Qt::ImhNoAutoUppercase);
    addField(QStringLiteral("Логин"), login_, QStringLiteral("login-user"));
    password_ = new QLineEdit;
    makeSecretField(password_);
    addField(QStringLiteral("Первый пароль администратора"), password_,
             QStringLiteral("login-password"));

    if (!api.profileStation().isEmpty()) {
        auto* station =
            textLabel(QStringLiteral("Станция выбранного профиля: ") + api.profileStation(), 12,
                      theme::kMuted);
        // Under QLabel's automatic format a name containing tags would be drawn as rich text.
        station->setTextFormat(Qt::PlainText); // the station comes from a profile
        station->setObjectName(QStringLiteral("login-profile-station"));
        content()->addWidget(station);
    }
    check_ = makeButton(QStringLiteral("Проверить адрес API без пароля"), ButtonKind::Text,
                        Glyph::Network);
    check_->setObjectName(QStringLiteral("login-check"));
    content()->addWidget(check_, 0, Qt::AlignLeft);
    checkText_ = lineLabel(theme::kLive, 13, QFont::Medium, true);
    checkText_->setObjectName(QStringLiteral("login-check-text"));
    checkText_->hide();
    content()->addWidget(checkText_);
    progress_ = busyBar();
    content()->addWidget(progress_);
    error_ = lineLabel(theme::kAmber, 13, QFont::Medium, true);
    // The stable identifier only names the element; a screen reader reads the
    // refusal itself, as a label without an accessible name of its own does.
    error_->setObjectName(QStringLiteral("primary-login-error"));
    error_->hide();
    content()->addWidget(error_);

    cancel_ = addCancelAction();
    submit_ = addAction(QStringLiteral("Войти"), true);
    // A QCoro task starts at once and runs on after its returned object is dropped, so the click
    // handler does not wait for the outcome.
    connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
    connect(check_, &QPushButton::clicked, this, [this] { checkAddress(); });
    // Needs every control above to exist. This first call is also what locks the address in the
    // local-client role; busy_ is already false, so no focus is returned.
    setBusy(false);
}

QString LoginDialog::error() const {
    return error_->text();
}

QString LoginDialog::checkText() const {
    return checkText_->text();
}

QString LoginDialog::password() const {
    return password_->text();
}

void LoginDialog::clearPassword() {
    password_->clear();
}

void LoginDialog::setBusy(bool busy) {
    const bool wasBusy = busy_;
    // Comes before the controls are disabled, because Qt takes the focus away from a widget as it
    // is disabled. Repeating the same state leaves the focus alone.
    if (busy && !wasBusy)
        holdFocus();
    busy_ = busy;
    // The local-client role keeps the address locked even when the form is idle, while the other
    // controls depend on `busy` alone.
    address_->setEnabled(!busy && !localRole_);
    login_->setEnabled(!busy);
    password_->setEnabled(!busy);
    check_->setEnabled(!busy);
    cancel_->setEnabled(!busy);
    submit_->setEnabled(!busy);
    submit_->setText(busy ? QStringLiteral("Проверка входа…") : QStringLiteral("Войти"));
    progress_->setVisible(busy);
    // Back where the operator was, to correct the password or try again.
    if (!busy && wasBusy)
        returnFocus();
}

void LoginDialog::setError(const QString& text) {
    showText(error_, text);
}

void LoginDialog::setCheckText(const QString& text) {
    showText(checkText_, text);
}

QCoro::Task<> LoginDialog::checkAddress() {
    // Becomes null if the dialog is destroyed during the await, when `this` would already dangle.
    QPointer<LoginDialog> self(this);
    ServerConsole* api = &api_;
    setBusy(true);
    setError(QString());
    setCheckText(QString());
    const QString address = address_->text().trimmed();
    try {
        // No password leaves the machine here: /health only.
        const Json health = co_await api->inspectEndpoint(address);
        if (self && shown()) {
            QString text = QStringLiteral("Сервер TALVERO SCADA отвечает • версия ") +
                           textOf(&health, "version", QStringLiteral("—"));
            // A missing or null station is not an error: an empty object {} gives "версия — •
            // станция проверяется после входа".
            if (const Json* station = memberOf(&health, "station"); station && !station->is_null())
                text += QStringLiteral(" • станция ") + jsonText(*station);
            else
                text += QStringLiteral(" • станция проверяется после входа");
            setCheckText(text);
        }
    } catch (const std::exception& error) {
        if (self && shown())
            setError(dialogErrorText(error));
    }
    // Reached after a reply and after a caught failure alike; without it the form would stay
    // locked.
    if (self && shown())
        setBusy(false);
}

QCoro::Task<> LoginDialog::submit() {
    // The button is disabled while busy, but this test also stops a call by another route from
    // overlapping a running login or address check.
    if (busy_)
        co_return;
    QPointer<LoginDialog> self(this);
    ServerConsole* api = &api_;
    setBusy(true);
    // Only the old refusal is cleared; the result of an earlier address check stays on screen.
    setError(QString());
    const QString address = address_->text().trimmed();
    const QString user = login_->text().trimmed();
    // Exactly as typed: a password may begin or end with a blank.
    const QString password = password_->text();
    try {
        co_await api->login(address, user, password);
        // Success does not unlock the form, since accept() ends the dialog. The password field is
        // left filled so that the caller can still read password().
        if (self && shown())
            accept();
    } catch (const std::exception& error) {
        if (self && shown()) {
            // The address, login and password stay as typed, so a retry needs only the wrong one
            // corrected.
            setBusy(false);
            setError(dialogErrorText(error));
        }
    }
}

} // namespace talvero
