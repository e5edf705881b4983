// The keyboard in every dialog of the client, driven as an operator drives it
// on the real page host against the stand-in station: Enter on a focused
// "Отмена" or a secondary button presses that button and never the primary
// action; a busy dialog cannot be closed from outside; a dialog opens with the
// keyboard in its first empty field. What reaches the station is read from
// the stand-in's own record, not from what the dialog shows.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/preferences.h"
#include "ui/admin/administration.h"
#include "ui/admin/initial_access.h"
#include "ui/admin/login_dialog.h"
#include "ui/admin/state_view.h"
#include "ui/pages/trend_readings.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/plan_dialog.h"
#include "ui/widgets/trend_chart.h"
#include "ui/widgets/trend_dialog.h"

#include "admin_driver.h"

#include <QAccessible>
#include <QPointer>
#include <QSettings>
#include <QTest>
#include <QVBoxLayout>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

const QString kFirst = QStringLiteral("kerbo");
const QString kSecond = QStringLiteral("второй-пароль-10");

const QString kDone = QStringLiteral("Готово");
const QString kSignedIn = QStringLiteral("Первый вход выполнен. Теперь нажмите «Старт» и введите "
                                         "отдельный второй пароль.");
const QString kStarted = QStringLiteral("Старт выполнен для выбранных функций.");
const QString kStopped = QStringLiteral("Работа остановлена. Защищённый канал управления сохранён "
                                        "для нового Старта. Данные и настройки сохранены.");
const QString kSaved = QStringLiteral("Пароли сохранены на этой станции. Включите нужные функции и "
                                      "нажмите «Старт», подтвердив отдельный второй пароль.");
const QString kNotFinished =
    QStringLiteral("Настройка доступа не завершена. «Старт» доступен после "
                   "создания второго пароля; данные сохранены.");
const QString kAddressAnswers =
    QStringLiteral("Сервер TALVERO SCADA отвечает • версия 0.1.0-sim • станция ST1");

// The station's login round trip takes this long in the busy rows: /state is
// held back, so the dialog is busy for certain while the operator tries to
// close it.
constexpr int kSlowStateMs = 2500;

Administration* adminPage(Dashboard& dashboard) {
    return qobject_cast<Administration*>(dashboard.currentPage());
}

// Types at the keyboard: into whatever has it, key by key.
void typeHere(const QString& text) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY2(target, "nothing has the keyboard");
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F)
            QTest::keyClick(target, char(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

void pressKey(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY2(target, "nothing has the keyboard");
    QTest::keyClick(target, key);
}

// Presses Tab until `target` has the keyboard; false when it never gets it.
bool tabTo(QWidget* target) {
    for (int i = 0; i < 30; ++i) {
        QWidget* now = QApplication::focusWidget();
        if (now == target)
            return true;
        if (!now)
            return false;
        QTest::keyClick(now, Qt::Key_Tab);
    }
    return QApplication::focusWidget() == target;
}

QLineEdit* formField(OverlayDialog* dialog, const QString& label) {
    auto* form = qobject_cast<FormDialog*>(dialog);
    return form ? qobject_cast<QLineEdit*>(form->field(label)) : nullptr;
}

QCoro::Task<> confirmThenSave(Administration* page, Json plan) {
    QPointer<Administration> alive(page);
    const bool chosen = co_await page->confirmPlan(std::move(plan));
    if (!chosen || !alive)
        co_return;
    Json config = page->draft();
    co_await page->save(std::move(config));
}

} // namespace

class TestDialogKeyboard : public QObject {
    Q_OBJECT

    // A station whose second password is set.
    std::unique_ptr<StationSim> sim_;
    std::unique_ptr<SimRecord> record_;

    std::unique_ptr<Dashboard> open(const StationSim& sim, bool signIn) {
        return openAdminPage(sim, signIn, kFirst);
    }

private slots:
    void initTestCase() {
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        record_ = std::make_unique<SimRecord>(*sim_);
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
    }

    void cleanupTestCase() {
        record_.reset();
        sim_.reset();
    }

    void init() {
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        record_->delayState(0);
    }

    void keyboard_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("check");
        const QStringList kinds{"form", "start check",    "stop check", "second password",
                                "plan", "initial access", "login",      "trend"};
        for (const QString& kind : kinds) {
            QTest::addRow("%s: Return on its cancel", qPrintable(kind)) << kind << "cancel";
            QTest::addRow("%s: first focus", qPrintable(kind)) << kind << "first";
        }
        QTest::newRow("login: Return on the address check") << "login"
                                                            << "secondary";
        QTest::newRow("trend: Return on another period") << "trend"
                                                         << "secondary";
        QTest::newRow("login: Escape while busy") << "login"
                                                  << "escape";
        QTest::newRow("login: press outside while busy") << "login"
                                                         << "outside";
        QTest::newRow("login: window close while busy") << "login"
                                                        << "close";
        QTest::newRow("login: the keyboard stays after a refusal") << "login"
                                                                   << "refused";
    }
    void keyboard() {
        QFETCH(QString, kind);
        QFETCH(QString, check);

        // The initial access dialog needs a station without a second password.
        std::unique_ptr<StationSim> fresh;
        if (kind == "initial access") {
            fresh = std::make_unique<StationSim>();
            QVERIFY2(fresh->ready(), qPrintable(fresh->output()));
        }
        StationSim& station = fresh ? *fresh : *sim_;
        SimRecord record(station);
        const bool signIn = kind != "login" && kind != "trend" && kind != "initial access";
        auto dashboard = open(station, signIn);
        Administration* page = adminPage(*dashboard);
        QVERIFY(page);

        // What each kind sends once its primary action is pressed, and what the
        // page says when it was cancelled.
        QStringList paths;
        QString cancelled = kDone;
        QString title;
        if (kind == "form") {
            paths = {"/client/save"};
            title = "Клиент дашборда";
            press(buttonNamed(page, "Настроить клиент"));
        } else if (kind == "start check" || kind == "stop check") {
            paths = {"/run"};
            const bool start = kind == "start check";
            title = start ? "Старт • обязательная проверка" : "Стоп • обязательная проверка";
            press(buttonNamed(page, start ? "Старт" : "Стоп"));
        } else if (kind == "second password") {
            paths = {"/unlock"};
            title = "Управление службами • второй уровень";
            const Json config = page->draft();
            page->run([page, config]() { return page->save(config); });
        } else if (kind == "plan") {
            paths = {"/config"};
            title = "План изменения";
            // Unlocked, so that a chosen plan is stored at once.
            finish(dashboard->console()->action(
                "/unlock", Json{{"username", "admin"}, {"password", utf8(kSecond)}}));
            const Json plan = Json{{"changes", Json::array({"Брокер: порт 1884"})}};
            page->run([page, plan]() { return confirmThenSave(page, plan); });
        } else if (kind == "initial access") {
            // After a sign-in to a station that has its own first password
            // but no second: the dialog shows the password just typed as the
            // current one, and asks for the second.
            paths = {"/change-password", "/setup-secondary"};
            cancelled = kNotFinished;
            title = "Первый запуск • настройка доступа";
            record.setState(Json{{"default_password", false}});
            press(buttonNamed(page, "Войти в администрирование"));
            auto* login = openDialog<LoginDialog>();
            QVERIFY(login);
            typeInto(login->passwordField(), kFirst);
            press(login->submitButton());
            QTRY_VERIFY(!login->isVisible());
        } else if (kind == "login") {
            paths = {"/login"};
            title = "Вход администратора • первый уровень";
            press(buttonNamed(page, "Войти в администрирование"));
        } else {
            title = calloutTrend(2).title;
            showTrend(dashboard.get(), calloutTrend(2), dashboard->trends());
        }
        QPointer<OverlayDialog> dialog = openDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), title);
        QMap<QString, int> before;
        for (const QString& path : paths)
            before[path] = record.posts(qPrintable(path));
        const auto sent = [&](const QString& path) {
            return record.posts(qPrintable(path)) - before.value(path);
        };

        if (check == "cancel") {
            // Something typed first, so that a press of the primary action would
            // send it; then Tab to the cancel action and Return on it.
            if (kind == "form") {
                typeInto(formField(dialog, "MQTT пароль"), "mqtt-pass");
            } else if (kind.endsWith("check")) {
                typeInto(formField(dialog, "Отдельный второй пароль"), "не-тот-пароль");
            } else if (kind == "second password") {
                typeInto(formField(dialog, "Второй пароль"), "не-тот-пароль");
            } else if (kind == "initial access") {
                auto* setup = qobject_cast<InitialAccessDialog*>(dialog.data());
                typeInto(setup->field("setup-second"), kSecond);
                typeInto(setup->field("setup-second-repeat"), kSecond);
            } else if (kind == "login") {
                typeInto(qobject_cast<LoginDialog*>(dialog.data())->passwordField(), "не-тот");
            }
            QVERIFY(dialog->cancelAction());
            QVERIFY(tabTo(dialog->cancelAction()));
            pressKey(Qt::Key_Return);
            QTRY_VERIFY(!dialog || dialog->isHidden());
            if (kind != "trend") {
                QTRY_COMPARE(page->message(), cancelled);
                QVERIFY(!page->busy());
            }
            QVERIFY(noDialog());
            for (const QString& path : paths)
                QCOMPARE(sent(path), 0);
            QVERIFY(!dashboard->link()->runIntent());
            QCOMPARE(textOf(&dashboard->link()->settings(), "username", QString()), QString());
            return;
        }

        if (check == "secondary") {
            if (kind == "login") {
                auto* login = qobject_cast<LoginDialog*>(dialog.data());
                typeInto(login->passwordField(), "не-тот");
                QVERIFY(tabTo(login->checkButton()));
                pressKey(Qt::Key_Return);
                QTRY_COMPARE(login->checkText(), kAddressAnswers);
                QVERIFY(!login->busy());
                QVERIFY(login->isVisible());
                QCOMPARE(sent("/login"), 0); // no password left the machine
                QVERIFY(dashboard->console()->token().isEmpty());
            } else {
                auto* trend = qobject_cast<TrendDialog*>(dialog.data());
                auto* fiveMinutes = trend->findChild<QPushButton*>("trend-period-5");
                // The periods are one stop of Tab (the chosen one), and the
                // arrows choose as they move: the period gets the keyboard here
                // as from the pointer, without being chosen.
                fiveMinutes->setFocus(Qt::OtherFocusReason);
                QVERIFY(!fiveMinutes->isChecked());
                pressKey(Qt::Key_Return);
                QCOMPARE(trend->minutes(), 5);
                QCOMPARE(trend->chart()->span(), qint64(5 * 60'000));
                QVERIFY(fiveMinutes->isChecked());
                QTest::qWait(50);
                QVERIFY(trend->isVisible());
            }
            dialog->dismiss();
            QTRY_VERIFY(noDialog());
            return;
        }

        if (check == "escape" || check == "outside" || check == "close") {
            auto* login = qobject_cast<LoginDialog*>(dialog.data());
            record.delayState(kSlowStateMs);
            typeInto(login->passwordField(), kFirst);
            pressKey(Qt::Key_Return); // Enter in a field: the primary action
            QVERIFY(login->busy());
            QVERIFY(!login->cancelButton()->isEnabled());
            if (check == "escape")
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : login,
                                Qt::Key_Escape);
            else if (check == "outside")
                QTest::mouseClick(login, Qt::LeftButton, {}, QPoint(6, 6));
            else
                login->close();
            QVERIFY(login->isVisible());
            QVERIFY(login->busy());
            // The sign-in ends in the dialog that the operator still sees, and
            // its follow-up runs.
            QTRY_COMPARE_WITH_TIMEOUT(page->message(), kSignedIn, 15000);
            QVERIFY(noDialog());
            QCOMPARE(sent("/login"), 1);
            QVERIFY(!dashboard->console()->token().isEmpty());
            return;
        }

        if (check == "refused") {
            auto* login = qobject_cast<LoginDialog*>(dialog.data());
            typeHere("не-тот");
            pressKey(Qt::Key_Return);
            QTRY_VERIFY(!login->error().isEmpty());
            QVERIFY(!login->busy());
            QCOMPARE(sent("/login"), 1);
            // The keyboard is back in the password: select it, retype, Return.
            QCOMPARE(QApplication::focusWidget(), login->passwordField());
            QTest::keyClick(login->passwordField(), Qt::Key_A, Qt::ControlModifier);
            typeHere(kFirst);
            pressKey(Qt::Key_Return);
            QTRY_COMPARE(page->message(), kSignedIn);
            QCOMPARE(sent("/login"), 2);
            return;
        }

        // The first focus: what the operator types at once lands in the first
        // empty field, and Return there sends it.
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        if (kind == "form") {
            // The broker's address is prefilled; the login is the first to type.
            QCOMPARE(focus, formField(dialog, "MQTT логин"));
            typeHere("reader");
            QCOMPARE(formField(dialog, "Адрес брокера")->text(), QString("127.0.0.1"));
            pressKey(Qt::Key_Return);
            QTRY_COMPARE(page->message(), kDone);
            QCOMPARE(sent("/client/save"), 1);
            QCOMPARE(textOf(&dashboard->link()->settings(), "username", QString()),
                     QString("reader"));
        } else if (kind.endsWith("check")) {
            QCOMPARE(focus, formField(dialog, "Отдельный второй пароль"));
            typeHere(kSecond);
            QCOMPARE(formField(dialog, "Логин")->text(), QString("admin"));
            pressKey(Qt::Key_Return);
            // The station checks login and second password on every press.
            QTRY_COMPARE(page->message(), kind == "start check" ? kStarted : kStopped);
            QCOMPARE(sent("/run"), 1);
        } else if (kind == "second password") {
            QCOMPARE(focus, formField(dialog, "Второй пароль"));
            typeHere(kSecond);
            QCOMPARE(formField(dialog, "Логин")->text(), QString("admin"));
            pressKey(Qt::Key_Return);
            QTRY_COMPARE(page->message(), kDone);
            QCOMPARE(sent("/unlock"), 1);
        } else if (kind == "plan") {
            auto* plan = qobject_cast<PlanDialog*>(dialog.data());
            QCOMPARE(focus, plan->saveButton());
            pressKey(Qt::Key_Return);
            QTRY_COMPARE(page->message(), kDone);
            QCOMPARE(sent("/config"), 1);
        } else if (kind == "initial access") {
            auto* setup = qobject_cast<InitialAccessDialog*>(dialog.data());
            QVERIFY(!setup->needsFirst());
            QCOMPARE(setup->field("setup-current")->text(), kFirst); // shown, and kept
            QCOMPARE(focus, setup->field("setup-second"));
            typeHere(kSecond);
            typeInto(setup->field("setup-second-repeat"), kSecond);
            pressKey(Qt::Key_Return);
            // The station took the verified first password with the new second.
            QTRY_COMPARE(page->message(), kSaved);
            QCOMPARE(sent("/change-password"), 0);
            QCOMPARE(sent("/setup-secondary"), 1);
        } else if (kind == "login") {
            auto* login = qobject_cast<LoginDialog*>(dialog.data());
            QCOMPARE(focus, login->passwordField());
            typeHere(kFirst);
            QCOMPARE(login->loginField()->text(), QString("admin"));
            QCOMPARE(login->addressField()->text(), station.httpUrl());
            pressKey(Qt::Key_Return);
            QTRY_COMPARE(page->message(), kSignedIn);
            QCOMPARE(sent("/login"), 1);
        } else {
            // Without fields: the chosen period, where Return changes nothing.
            auto* trend = qobject_cast<TrendDialog*>(dialog.data());
            QCOMPARE(focus, trend->findChild<QPushButton*>("trend-period-15"));
            pressKey(Qt::Key_Return);
            QTest::qWait(50);
            QCOMPARE(trend->minutes(), 15);
            QVERIFY(trend->isVisible());
            dialog->dismiss();
        }
        QTRY_VERIFY(noDialog());
    }

    // Outside dialogs too, the key an operator presses on a focused button
    // presses that button, once.
    void pageButtonsTakeTheirKeys_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void pageButtonsTakeTheirKeys() {
        QFETCH(int, key);
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        QPushButton* other = makeButton(QStringLiteral("Другая"), ButtonKind::Outlined);
        QPushButton* button = makeButton(QStringLiteral("Обновить"), ButtonKind::Tonal);
        layout->addWidget(other);
        layout->addWidget(button);
        int pressed = 0;
        int otherPressed = 0;
        connect(button, &QPushButton::clicked, [&pressed] { ++pressed; });
        connect(other, &QPushButton::clicked, [&otherPressed] { ++otherPressed; });
        page.show();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        button->setFocus();
        QTest::keyClick(button, Qt::Key(key));
        QCOMPARE(pressed, 1);
        QCOMPARE(otherPressed, 0);
    }

    // A stable identifier names an element for tests; what a screen reader
    // reads is the element's text or caption.
    void identifiersAreNotReadAloud_data() {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("spoken"); // empty: the refusal shown
        QTest::newRow("refused login") << "primary-login-error"
                                       << "";
        QTest::newRow("current first password") << "setup-current"
                                                << "Действующий первый пароль этой станции";
        QTest::newRow("new first password") << "setup-first"
                                            << "Новый первый пароль входа";
        QTest::newRow("first repeated") << "setup-first-repeat"
                                        << "Повторите первый пароль";
        QTest::newRow("second password") << "setup-second"
                                         << "Создайте отдельный второй пароль Старт/Стоп";
        QTest::newRow("second repeated") << "setup-second-repeat"
                                         << "Повторите второй пароль";
    }
    void identifiersAreNotReadAloud() {
        QFETCH(QString, identifier);
        QFETCH(QString, spoken);
        std::unique_ptr<Dashboard> dashboard;
        ServerConsole console;
        std::unique_ptr<InitialAccessDialog> setup;
        QWidget* element = nullptr;
        if (spoken.isEmpty()) {
            dashboard = open(*sim_, false);
            press(buttonNamed(adminPage(*dashboard), "Войти в администрирование"));
            auto* login = openDialog<LoginDialog>();
            QVERIFY(login);
            typeInto(login->passwordField(), "не-тот");
            press(login->submitButton());
            QTRY_VERIFY(!login->error().isEmpty());
            spoken = login->error();
            element = login->findChild<QLabel*>(identifier);
        } else {
            const Json state = Json{{"secondary_configured", false}, {"default_password", true}};
            finish(console.restoreConnection("http://127.0.0.1:1", "", state, false, "", ""));
            setup = std::make_unique<InitialAccessDialog>(nullptr, console, std::nullopt);
            element = setup->findChild<QWidget*>(identifier);
        }
        QVERIFY(element);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(element);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), spoken);
        QVERIFY(!accessible->text(QAccessible::Description).contains(identifier));
    }
};

QTEST_MAIN(TestDialogKeyboard)
#include "test_dialog_keyboard.moc"
