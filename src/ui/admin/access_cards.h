#pragma once
// The access card ("Доступ к серверу") while signed in, the login card
// ("Сервер Linux • вход") while not, and the safe test-profile card.

#include "ui/admin/administration.h"

class QLabel;
class QPushButton;

namespace talvero {

class AccessSection : public AdminSection {
    Q_OBJECT
public:
    explicit AccessSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

private:
    QCoro::Task<> changePassword();
    QCoro::Task<> secondPassword();

    Card* accessCard_;
    Card* loginCard_;
    QLabel* signedLine_;
    QLabel* apiLine_;
    QLabel* accessError_;
    QLabel* defaultWarning_;
    QPushButton* secondButton_;
    QLabel* loginError_;
};

class TestProfileSection : public AdminSection {
    Q_OBJECT
public:
    explicit TestProfileSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

private:
    QCoro::Task<> prepare();
};

} // namespace talvero
