#pragma once
// The first-level login dialog "Вход администратора • первый уровень": the
// API address (locked to the local address in the local-client role), the
// login and the first password; an address check that sends no password; the
// expected station of the chosen profile. Every failure stays inside the
// dialog, which stays open for correction.

#include "ui/widgets/overlay_dialog.h"

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace talvero {

class ServerConsole;

class LoginDialog : public OverlayDialog {
    Q_OBJECT
public:
    LoginDialog(QWidget* parent, ServerConsole& api, bool localClientRole);

    QLineEdit* addressField() const { return address_; }
    QLineEdit* loginField() const { return login_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* checkButton() const { return check_; }
    QPushButton* submitButton() const { return submit_; }
    QPushButton* cancelButton() const { return cancel_; }
    QString error() const;
    QString checkText() const;
    bool busy() const { return busy_; }

    // The password as typed (kept by the caller only after a success).
    QString password() const;
    void clearPassword();

private:
    QCoro::Task<> checkAddress();
    QCoro::Task<> submit();
    void setBusy(bool busy);
    void setError(const QString& text);
    void setCheckText(const QString& text);
    bool shown() const { return isVisible(); }

    ServerConsole& api_;
    bool localRole_;
    bool busy_ = false;
    QLineEdit* address_;
    QLineEdit* login_;
    QLineEdit* password_;
    QPushButton* check_;
    QLabel* checkText_;
    QProgressBar* progress_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* submit_;
};

// Text form of a failure as the login dialogs show it: the first
// "Exception: " removed, an API failure's second line kept.
QString dialogErrorText(const std::exception& error);

} // namespace talvero
