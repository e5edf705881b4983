/*
 * Collects the passwords a station needs before its first Start and stores them in up to two
 * requests: the first password is replaced if it is still the default, then a separate second one
 * is created. The needsFirst_, firstSaved_ and saving_ flags hold the progress, and update()
 * derives the visible and enabled widgets from them. A save validates the fields, locks them,
 * sends the requests in that order and unlocks the form after a failure. Once the first password
 * is stored, its field becomes the current password, so a retry continues with the second request.
 */
#include "ui/admin/initial_access.h"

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

namespace {

// isVisibleTo() the parent tells whether the widget itself is hidden, even before the dialog is on
// screen; isVisible() would be false for everything at that point. Unchanged widgets are left
// alone.
void setShown(QWidget* widget, bool shown) {
    if (widget->isVisibleTo(widget->parentWidget()) != shown)
        widget->setVisible(shown);
}

} // namespace

// A password handed in by the caller was proved by the login just before, and verified_ remembers
// that. needsFirst_ decides whether the dialog replaces the first password or only adds the
// second.
InitialAccessDialog::InitialAccessDialog(QWidget* parent, ServerConsole& api,
                                         std::optional<QString> verifiedPassword)
    : OverlayDialog(parent, QStringLiteral("Первый запуск • настройка доступа"), false), api_(api),
      verified_(verifiedPassword.has_value()),
      // Taken once: later refreshes of the state do not change which fields are shown.
      needsFirst_(isTrue(api.state(), "default_password")) {
    setObjectName(QStringLiteral("initial-access-dialog"));
    auto* server = textLabel(QStringLiteral("Сервер: ") + api.managementUrl(), 13,
                             theme::kOnSurface, QFont::Normal, true);
    server->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content()->addWidget(server);
    content()->addWidget(textLabel(QStringLiteral("Логин: admin"), 13, theme::kOnSurface));
    intro_ = lineLabel(theme::kMuted, 13);
    content()->addWidget(intro_);
    savedLine_ = lineLabel(theme::kLive, 13, QFont::Medium);
    savedLine_->setText(QStringLiteral("Первый пароль уже сохранён. Осталось сохранить второй."));
    content()->addWidget(savedLine_);

    // The caption pointer is asked for only where the caption has to be hidden with its field. The
    // two fields of the second password are shown in every state and pass nullptr.
    auto field = [this](const QString& caption, const QString& identifier,
                        QLabel** captionOut) -> QLineEdit* {
        auto* edit = new QLineEdit;
        makeSecretField(edit);
        QLabel* label = addField(caption, edit, identifier);
        if (captionOut)
            *captionOut = label;
        return edit;
    };
    current_ = field(QStringLiteral("Действующий первый пароль этой станции"),
                     QStringLiteral("setup-current"), &currentCaption_);
    // Filled even when the field is going to be hidden, so that validation() and save() can read
    // the current password from one place.
    current_->setText(verifiedPassword.value_or(QString()));
    newFirst_ = field(QStringLiteral("Новый первый пароль входа"), QStringLiteral("setup-first"),
                      &firstCaption_);
    repeatFirst_ = field(QStringLiteral("Повторите первый пароль"),
                         QStringLiteral("setup-first-repeat"), &repeatFirstCaption_);
    second_ = field(QStringLiteral("Создайте отдельный второй пароль Старт/Стоп"),
                    QStringLiteral("setup-second"), nullptr);
    repeatSecond_ = field(QStringLiteral("Повторите второй пароль"),
                          QStringLiteral("setup-second-repeat"), nullptr);

    content()->addWidget(textLabel(
        QStringLiteral("Это создание паролей, а не запуск служб. После сохранения выберите нужные "
                       "функции и нажмите Старт. Второй пароль проверяется при каждом Старт/Стоп."),
        12, theme::kMuted, QFont::Normal, true));
    progress_ = busyBar();
    content()->addWidget(progress_);
    errorLine_ = lineLabel(theme::kAmber, 13, QFont::Medium, true);
    errorLine_->setObjectName(QStringLiteral("setup-error"));
    content()->addWidget(errorLine_);

    later_ = addCancelAction(QStringLiteral("Позже"));
    save_ = addAction(QStringLiteral("Сохранить пароли"), true);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    // This is the dialog's own update(), which hides QWidget::update(): it sets texts, visibility
    // and enabled states and doesn't merely schedule a repaint.
    update();
}

QString InitialAccessDialog::error() const {
    return error_;
}

// Gives nullptr for an identifier that none of the five fields carries, so callers have to check
// the result.
QLineEdit* InitialAccessDialog::field(const QString& identifier) const {
    for (QLineEdit* edit : {current_, newFirst_, repeatFirst_, second_, repeatSecond_})
        if (edit->objectName() == identifier)
            return edit;
    return nullptr;
}

void InitialAccessDialog::update() {
    intro_->setText(needsFirst_
                        ? QStringLiteral("Задайте собственный первый пароль входа и отдельный "
                                         "второй пароль для Старт/Стоп. Каждый — минимум 10 "
                                         "символов. Они сохраняются на этой станции при "
                                         "перезапусках и обновлениях.")
                        : QStringLiteral("Создайте отдельный второй пароль для Старт/Стоп. Первый "
                                         "пароль входа сохраняется. Настройки и данные этой "
                                         "станции не меняются."));
    setShown(savedLine_, firstSaved_);
    // An unverified current password is asked for in every state. A verified one stays hidden
    // while the first password is being replaced and after it has been saved; it is shown, already
    // filled in, when only the second password is missing.
    const bool currentShown = !verified_ || (!needsFirst_ && !firstSaved_);
    setShown(currentCaption_, currentShown);
    setShown(current_, currentShown);
    for (QWidget* widget :
         {static_cast<QWidget*>(firstCaption_), static_cast<QWidget*>(newFirst_),
          static_cast<QWidget*>(repeatFirstCaption_), static_cast<QWidget*>(repeatFirst_)})
        setShown(widget, needsFirst_);
    for (QLineEdit* edit : {current_, newFirst_, repeatFirst_, second_, repeatSecond_})
        edit->setEnabled(!saving_);
    setShown(progress_, saving_);
    showText(errorLine_, error_);
    later_->setEnabled(!saving_);
    save_->setEnabled(!saving_);
    save_->setText(saving_ ? QStringLiteral("Сохранение…") : QStringLiteral("Сохранить пароли"));
}

// Returns the first problem found, or an empty string when the input can be sent. Lengths are
// counted in QString's UTF-16 units.
QString InitialAccessDialog::validation() const {
    // The first password that will be in force once saving is done: the new one if it is being
    // replaced, otherwise the current one. The second password must differ from this.
    const QString effectiveFirst = needsFirst_ ? newFirst_->text() : current_->text();
    if (needsFirst_ &&
        (newFirst_->text().size() < kMinimumLength || newFirst_->text() != repeatFirst_->text()))
        return QStringLiteral("Первый пароль: минимум 10 символов, оба ввода должны совпадать.");
    if (current_->text().isEmpty())
        return QStringLiteral("Подтвердите действующий первый пароль этой станции.");
    if (second_->text().size() < kMinimumLength || second_->text() != repeatSecond_->text())
        return QStringLiteral("Второй пароль: минимум 10 символов, оба ввода должны совпадать.");
    if (second_->text() == effectiveFirst)
        return QStringLiteral("Первый и второй пароли должны отличаться.");
    return QString();
}

void InitialAccessDialog::clearFields() {
    for (QLineEdit* edit : {current_, newFirst_, repeatFirst_, second_, repeatSecond_})
        edit->clear();
}

// Runs as a coroutine that gives control back to the event loop during each request, so the dialog
// may be closed or destroyed between the steps.
QCoro::Task<> InitialAccessDialog::save() {
    // Keeps a second trigger from sending the same requests again while the first is still
    // waiting.
    if (saving_)
        co_return;
    if (const QString problem = validation(); !problem.isEmpty()) {
        error_ = problem;
        update();
        co_return;
    }
    QPointer<InitialAccessDialog> self(this);
    // Copied out of the member so that the console can be reached without going through a dialog
    // that may no longer exist.
    ServerConsole* api = &api_;
    // Must come before update(), which disables the fields and so takes the focus away from the
    // one being edited.
    holdFocus();
    saving_ = true;
    error_.clear();
    update();
    try {
        if (needsFirst_) {
            // Copied before the wait, so the text later stored as the current password is exactly
            // the one that was sent.
            const QString next = newFirst_->text();
            Json change = Json::object();
            change["old"] = utf8(current_->text());
            change["password"] = utf8(next);
            // A failure here jumps to the handler with needsFirst_ still true, so the next attempt
            // sends the first password again.
            co_await api->action(QStringLiteral("/change-password"), std::move(change));
            if (!self)
                co_return;
            // Stored: from now on the new first password is the current one,
            // and a retry sends only the second.
            current_->setText(next);
            newFirst_->clear();
            repeatFirst_->clear();
            needsFirst_ = false;
            firstSaved_ = true;
            update();
        }
        Json setup = Json::object();
        // Authorised with the current first password, which after the step above is the new one
        // and no longer the default.
        setup["admin_password"] = utf8(current_->text());
        setup["password"] = utf8(second_->text());
        co_await api->action(QStringLiteral("/setup-secondary"), std::move(setup));
        // self has to be tested first, because isVisible() is a call on this object. A dialog
        // closed during the request isn't accepted any more.
        if (self && isVisible())
            accept();
    } catch (const std::exception& failure) {
        // The entered passwords stay in their fields after a failure, so the operator can correct
        // them or try again.
        if (self && isVisible())
            error_ = textForm(failure);
    }
    // Shared by the failure path of both requests: the form is unlocked first, since focus can't
    // return to a disabled field.
    if (self && isVisible()) {
        saving_ = false;
        update();
        // Back to the field the operator left, or to the first one still
        // asked for once the first password is stored.
        returnFocus();
    }
}

} // namespace talvero
