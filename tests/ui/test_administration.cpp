// The administration page on the real page host, against the stand-in station
// over HTTP on loopback and its own Mosquitto: the operator's paths through
// login, initial access, Start and Stop, the second-password retry, cancelled
// dialogs, refusals and failures, and rebuilds that leave the page in place.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/preferences.h"
#include "support/mosquitto_broker.h"
#include "ui/admin/administration.h"
#include "ui/admin/initial_access.h"
#include "ui/admin/login_dialog.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/form_dialog.h"

#include "admin_driver.h"

#include <QLayout>
#include <QPlatformSurfaceEvent>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QWindow>
#include <cmath>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// The password the test stations accept for the first login before anyone has changed it.
const QString kFirst = QStringLiteral("kerbo");
// Longer than the ten characters the setup dialog demands and different from the first password,
// so it passes both local checks. The Cyrillic letters take it through the UTF-8 conversion too.
const QString kSecond = QStringLiteral("второй-пароль-10");

// These messages are compared whole, so a change of wording in the page must be repeated here.
const QString kStarted = QStringLiteral("Старт выполнен для выбранных функций.");
const QString kStopped = QStringLiteral("Работа остановлена. Защищённый канал управления сохранён "
                                        "для нового Старта. Данные и настройки сохранены.");
const QString kSaved = QStringLiteral("Пароли сохранены на этой станции. Включите нужные функции и "
                                      "нажмите «Старт», подтвердив отдельный второй пароль.");
const QString kNotFinished =
    QStringLiteral("Настройка доступа не завершена. «Старт» доступен после "
                   "создания второго пароля; данные сохранены.");

// Gives null when another page is current. After a page switch, call it again, since the earlier
// pointer may refer to a destroyed page.
Administration* adminPage(Dashboard& dashboard) {
    return qobject_cast<Administration*>(dashboard.currentPage());
}

QWidget* cardNamed(Administration* page, const char* name) {
    return page->findChild<QWidget*>(name);
}

// Answers an open form: fills the named fields and presses "Применить".
void answerForm(const QString& title, const QList<QPair<QString, QString>>& values) {
    // A failed check returns from this helper and not from the test that called it, which then
    // runs on with the failure already recorded.
    auto* dialog = openDialog<FormDialog>();
    QVERIFY2(dialog, qPrintable("no form " + title));
    QCOMPARE(dialog->title(), title);
    // Fields that aren't named keep their initial values, so an empty list accepts the form as
    // offered. The cast limits this helper to single-line fields.
    for (const auto& [label, text] : values)
        typeInto(qobject_cast<QLineEdit*>(dialog->field(label)), text);
    press(dialog->applyButton());
    // Forms can follow one another, so wait until this one is hidden before the caller looks for
    // the next. The dialog object outlives its closing by about a second, which keeps the pointer
    // usable here.
    QTRY_VERIFY(dialog->isHidden());
}

} // namespace

// One station serves most tests, so they compare request counts with a number read beforehand
// instead of with fixed values. Tests that need an unconfigured station, or one that disappears,
// start their own.
class TestAdministration : public QObject {
    Q_OBJECT

    // A station whose second password is set; most tests use it.
    std::unique_ptr<StationSim> sim_;
    // Built from the station and declared after it, so it is destroyed first by default as well.
    std::unique_ptr<SimRecord> record_;

    // The page host on the administration page, its API client pointed at `sim`.
    std::unique_ptr<Dashboard> open(const StationSim& sim, bool signIn) {
        return openAdminPage(sim, signIn, kFirst);
    }

    // Points the client at the simulator's own broker. The filter ending in # covers every topic
    // under telemetry, including scada/ST1/telemetry/t1, to which the value t1 is bound.
    static Json linkSettings(const StationSim& sim) {
        Json settings = DashboardLink::defaultSettings();
        settings["port"] = sim.mqttPort();
        settings["enabled"] = true;
        settings["filters"] = Json::array({"scada/ST1/telemetry/#"});
        settings["bindings"] = Json{{"t1", "scada/ST1/telemetry/t1"}};
        return settings;
    }

    void simOptions(const Json& options) {
        // Uses a temporary console of its own, so the session of the page under test plays no
        // part. The options stay on the shared station until changed, and tests that set them must
        // put them back.
        finish(ServerConsole().requestAt(sim_->httpUrl(), "/sim/options", options, false));
    }

private slots:
    // Runs once before all tests. Setting the second password here spares them the initial access
    // dialog, which Start and Stop would otherwise open.
    void initTestCase() {
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        record_ = std::make_unique<SimRecord>(*sim_);
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
    }

    void cleanupTestCase() {
        // The record refers to the station, so it goes first.
        record_.reset();
        sim_.reset();
    }

    void init() {
        // Removes what an earlier test, or an earlier run, left in the stored settings, so each
        // test begins from defaults.
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        // An empty object withdraws the state values that an earlier test gave the shared station.
        record_->setState(Json::object());
    }

    void thePageOpensNoWindowOfItsOwn() {
        // Every native window made while the page host and its page are built
        // and signed in: a part shown before it had a parent would add its own
        // (and take the window geometry given on the command line).
        struct WindowWatch : QObject {
            QStringList made;
            // Installed on the application object, so it sees the events of every object in this
            // thread. The event type is checked before the static cast, which is valid for
            // PlatformSurface events alone.
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::PlatformSurface && qobject_cast<QWindow*>(watched) &&
                    static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                        QPlatformSurfaceEvent::SurfaceCreated)
                    made << watched->objectName();
                // The filter just watches. Returning true would swallow the event and disturb the
                // window being made.
                return false;
            }
        } watch;
        // Installed before the page host is built, because its windows may be created during
        // construction, and removed before the checks so that later windows don't count.
        qApp->installEventFilter(&watch);
        auto dashboard = open(*sim_, true);
        qApp->removeEventFilter(&watch);
        // Joined into one string, so a failure prints the names of all the extra windows and not
        // just their number.
        QCOMPARE(watch.made.join(","), QString("dashboardWindow"));
    }

    void startWhileSignedOutOpensTheLoginDialog() {
        auto dashboard = open(*sim_, false);
        Administration* page = adminPage(*dashboard);
        QVERIFY(page);
        QVERIFY(cardNamed(page, "login-card")->isVisible());
        QVERIFY(!cardNamed(page, "access-card")->isVisible());
        // Taken before the press; the same number at the end shows that cancelling the login sent
        // no Start.
        const int runs = record_->posts("/run");
        press(buttonNamed(page, "Старт"));
        auto* dialog = openDialog<LoginDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QString("Вход администратора • первый уровень"));
        QCOMPARE(dialog->addressField()->text(), sim_->httpUrl());
        QCOMPARE(dialog->loginField()->text(), QString("admin"));
        // The action counts as running while its dialog waits for an answer, which is why Stop is
        // disabled meanwhile.
        QVERIFY(page->busy());
        QVERIFY(!buttonNamed(page, "Стоп")->isEnabled());
        press(dialog->cancelButton());
        // A cancelled dialog ends the action with the ordinary "done" message and not with an
        // error.
        QTRY_COMPARE(page->message(), QString("Готово"));
        QVERIFY(!page->busy());
        QCOMPARE(record_->posts("/run"), runs);
    }

    void firstLoginLeadsThroughInitialAccess() {
        // A station of its own, because this test changes the first password and the shared one
        // must keep it.
        StationSim fresh;
        QVERIFY2(fresh.ready(), qPrintable(fresh.output()));
        SimRecord record(fresh);
        auto dashboard = open(fresh, false);
        Administration* page = adminPage(*dashboard);
        press(buttonNamed(page, "Войти в администрирование"));
        auto* login = openDialog<LoginDialog>();
        QVERIFY(login);
        typeInto(login->passwordField(), kFirst);
        press(login->submitButton());

        // No further button is pressed: a successful login to a station that still has its default
        // password leads straight into the setup.
        auto* setup = openDialog<InitialAccessDialog>();
        QVERIFY(setup);
        QCOMPARE(setup->title(), QString("Первый запуск • настройка доступа"));
        QVERIFY(setup->needsFirst()); // default_password: the new first password is asked for
        QVERIFY(!setup->field("setup-current")->isVisible()); // the typed one is known
        // The password just typed at login is carried over in a hidden field, since the station
        // asks for the current one when it is changed.
        QCOMPARE(setup->field("setup-current")->text(), kFirst);
        QVERIFY(setup->field("setup-first")->isVisible());
        QVERIFY(setup->field("setup-first-repeat")->isVisible());
        // Not dismissible from outside, nor by Escape.
        QTest::mouseClick(setup, Qt::LeftButton, {}, QPoint(4, 4));
        QTest::keyClick(setup->field("setup-first"), Qt::Key_Escape);
        // Still open after a press near the corner and after Escape; both would close an ordinary
        // form.
        QVERIFY(setup->isVisible());

        const QString newFirst = QStringLiteral("собственный-1");
        typeInto(setup->field("setup-first"), newFirst);
        typeInto(setup->field("setup-first-repeat"), newFirst);
        // Nine characters, one below the minimum of ten. Both entries match, so the length alone
        // causes the refusal.
        typeInto(setup->field("setup-second"), "nine-char");
        typeInto(setup->field("setup-second-repeat"), "nine-char");
        press(setup->saveButton());
        QCOMPARE(setup->error(),
                 QString("Второй пароль: минимум 10 символов, оба ввода должны совпадать."));
        // The new first password has 13 characters and passes the length check, so the refusal
        // that follows comes from the rule that the two passwords must differ.
        typeInto(setup->field("setup-second"), newFirst);
        typeInto(setup->field("setup-second-repeat"), newFirst);
        press(setup->saveButton());
        QCOMPARE(setup->error(), QString("Первый и второй пароли должны отличаться."));
        // Plain zeros are enough here, as the station is new and no one else has posted to it.
        QCOMPARE(record.posts("/change-password"), 0); // nothing sent after a local refusal
        QCOMPARE(record.posts("/setup-secondary"), 0);

        typeInto(setup->field("setup-second"), kSecond);
        typeInto(setup->field("setup-second-repeat"), kSecond);
        press(setup->saveButton());
        // The values are accepted in the same dialog that refused them before, without filling in
        // the first password again.
        QTRY_COMPARE(page->message(), kSaved);
        QVERIFY(noDialog());
        const Json* state = dashboard->console()->state();
        QVERIFY(state);
        // The console's state must already reflect the change, without a refresh asked for by the
        // test.
        QVERIFY((*state)["secondary_configured"] == true);
        QVERIFY((*state)["default_password"] == false);
        // The station took both: the new first password logs in.
        ServerConsole check;
        // A separate console, so the session held by the page can't make this login look
        // successful.
        finish(check.login(fresh.httpUrl(), "admin", newFirst));
        QVERIFY(!check.token().isEmpty());
    }

    // The setup sends two requests, first the new first password and then the second one. Here the
    // first succeeds and the second is refused, and a repeated save must continue from that point
    // instead of starting over.
    void partialSaveAsksOnlyForTheSecond() {
        StationSim fresh;
        QVERIFY2(fresh.ready(), qPrintable(fresh.output()));
        SimRecord record(fresh);
        // Signed in by the helper and not through the login dialog, so the page has a session but
        // no typed password to hand on.
        auto dashboard = open(fresh, true);
        Administration* page = adminPage(*dashboard);
        // Start without a second password: the initial access dialog, without a
        // verified password, so the current one is asked for.
        press(buttonNamed(page, "Старт"));
        auto* setup = openDialog<InitialAccessDialog>();
        QVERIFY(setup);
        QVERIFY(setup->field("setup-current")->isVisible());
        QCOMPARE(setup->field("setup-current")->text(), QString());
        const QString newFirst = QStringLiteral("first-pass-01");
        typeInto(setup->field("setup-current"), kFirst);
        typeInto(setup->field("setup-first"), newFirst);
        typeInto(setup->field("setup-first-repeat"), newFirst);
        // Ten UTF-16 code units, five characters: the station refuses it.
        const QString emoji = QString::fromUtf8("😀😀😀😀😀");
        // Guards the premise: each of the five symbols takes two code units, 5 × 2 = 10, which is
        // enough for the dialog's own length check. That lets the request reach the station.
        QCOMPARE(emoji.size(), 10);
        setup->field("setup-second")->setText(emoji); // key events carry no surrogate pairs
        setup->field("setup-second-repeat")->setText(emoji);
        press(setup->saveButton());
        // Waits for the end of saving, not for an error text, so that a wrong text is shown by the
        // check below.
        QTRY_VERIFY(!setup->saving());
        QVERIFY2(setup->error().startsWith("Второй пароль: минимум 10 символов (HTTP 400)\nAPI: "),
                 qPrintable(setup->error()));
        QVERIFY(setup->isVisible());
        // The first password is now stored on the station, so its fields disappear, and the hidden
        // or shown current password becomes the new one. Otherwise the next request would carry a
        // password the station no longer accepts.
        QVERIFY(setup->firstSaved());
        QVERIFY(!setup->needsFirst());
        QVERIFY(!setup->field("setup-first")->isVisible());
        QCOMPARE(setup->field("setup-current")->text(), newFirst);
        QCOMPARE(record.posts("/change-password"), 1);

        typeInto(setup->field("setup-second"), kSecond);
        typeInto(setup->field("setup-second-repeat"), kSecond);
        press(setup->saveButton());
        QTRY_COMPARE(page->message(), kSaved);
        QCOMPARE(record.posts("/change-password"), 1); // the first password is not sent again
        // Two posts, one refused with 400 and one accepted.
        QCOMPARE(record.posts("/setup-secondary"), 2);
    }

    void laterLeavesTheSetupUnfinished() {
        StationSim fresh;
        QVERIFY2(fresh.ready(), qPrintable(fresh.output()));
        auto dashboard = open(fresh, true);
        Administration* page = adminPage(*dashboard);
        // Stop needs the second password as well, so on a station without one it leads to the same
        // setup dialog as Start.
        press(buttonNamed(page, "Стоп"));
        auto* setup = openDialog<InitialAccessDialog>();
        QVERIFY(setup);
        press(setup->laterButton());
        // Postponing the setup has a message of its own, unlike other cancelled dialogs, which end
        // with the plain "done".
        QTRY_COMPARE(page->message(), kNotFinished);
    }

    void startAndStopDriveTheLink() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        DashboardLink* link = dashboard->link();
        // Configured without a client password, so the one checked after Start must have come with
        // the station's answer.
        finish(link->configure(linkSettings(*sim_), std::nullopt));
        const int runs = record_->posts("/run");

        press(buttonNamed(page, "Старт"));
        auto* check = openDialog<FormDialog>();
        QVERIFY(check);
        QCOMPARE(check->title(), QString("Старт • обязательная проверка"));
        // The login is filled in beforehand, so the operator has just the second password to type,
        // and that field is masked.
        QCOMPARE(qobject_cast<QLineEdit*>(check->field("Логин"))->text(), QString("admin"));
        QCOMPARE(qobject_cast<QLineEdit*>(check->field("Отдельный второй пароль"))->echoMode(),
                 QLineEdit::Password);
        answerForm("Старт • обязательная проверка", {{"Отдельный второй пароль", kSecond}});
        QTRY_COMPARE(page->message(), kStarted);
        // Start has two parts: the station accepts /run, and then the client of this computer
        // connects. The message above appears after both, so these checks need no waiting of their
        // own.
        QVERIFY(link->connected());
        QVERIFY(link->runIntent());
        QVERIFY(link->clientPassword() && !link->clientPassword()->isEmpty());
        QCOMPARE(record_->posts("/run"), runs + 1);
        // Values come from the broker now.
        QVERIFY(runTool("mosquitto_pub",
                        {"-h", "127.0.0.1", "-p", QString::number(sim_->mqttPort()), "-q", "1",
                         "-r", "-t", "scada/ST1/telemetry/t1", "-m", "42.5"}));
        QTRY_COMPARE(link->value("t1"), 42.5);
        QVERIFY(visibleText(page->findChild<QLabel*>("status-client"))
                    .startsWith("Клиент дашборда: подключён"));

        press(buttonNamed(page, "Стоп"));
        answerForm("Стоп • обязательная проверка", {{"Отдельный второй пароль", kSecond}});
        QTRY_COMPARE(page->message(), kStopped);
        QVERIFY(!link->connected());
        QVERIFY(!link->runIntent());
        // After Stop the last value, 42.5, must not remain on display as if it were current. NaN
        // equals nothing, itself included, hence isnan instead of a comparison.
        QVERIFY(std::isnan(link->value("t1")));
        // Stop goes through the same /run route as Start, which makes two posts in all.
        QCOMPARE(record_->posts("/run"), runs + 2);
        QCOMPARE(page->runStateLine(),
                 QString("Работа остановлена • управление остаётся доступным"));
    }

    // Start: the station says no, and this client stays as it was.
    void refusedStartLeavesTheLinkAlone() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        DashboardLink* link = dashboard->link();
        // A known password is put in beforehand, so the check at the end can show that the refusal
        // did not replace it.
        finish(link->configure(linkSettings(*sim_), QStringLiteral("earlier-password")));
        const int runs = record_->posts("/run");
        press(buttonNamed(page, "Старт"));
        answerForm("Старт • обязательная проверка",
                   {{"Отдельный второй пароль", "неверный-пароль"}});
        QTRY_COMPARE(page->message(), "Неверный логин или второй пароль (HTTP 403)\nAPI: " +
                                          sim_->httpUrl() + "/run");
        // The request did go out, so it was the station that refused and not a local check.
        QCOMPARE(record_->posts("/run"), runs + 1);
        // The intent must be unset both in memory and in the stored preferences. If it remained in
        // either, the client would count as started although the station had said no.
        QVERIFY(!link->runIntent());
        QVERIFY(!Preferences().clientRunIntent());
        QVERIFY(!link->connected());
        // The fallback text keeps a missing password distinguishable from an empty one when the
        // comparison fails.
        QCOMPARE(link->clientPassword().value_or("(none)"), QString("earlier-password"));
    }

    // The station's answer to Start may carry a client password. A non-empty one takes effect; an
    // empty one must not erase the password already in use.
    void startAnswerPassword_data() {
        QTest::addColumn<bool>("empty");
        QTest::newRow("given: it replaces the one in memory") << false;
        QTest::newRow("empty: the one in memory stays") << true;
    }
    void startAnswerPassword() {
        QFETCH(bool, empty);
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        DashboardLink* link = dashboard->link();
        finish(link->configure(linkSettings(*sim_), QStringLiteral("earlier-password")));
        // Tells the station which kind of answer to give to the Start that follows.
        simOptions(Json{{"empty_client_password", empty}});
        press(buttonNamed(page, "Старт"));
        answerForm("Старт • обязательная проверка", {{"Отдельный второй пароль", kSecond}});
        QTRY_COMPARE(page->message(), kStarted);
        // The option lives on the shared station, so it is put back before the remaining checks,
        // which may end the test early.
        simOptions(Json{{"empty_client_password", false}});
        QVERIFY(link->connected());
        const QString password = link->clientPassword().value_or("(none)");
        // The password the station hands out isn't known here, so the other row can merely require
        // that it is present, not empty and different from the earlier one.
        if (empty)
            QCOMPARE(password, QString("earlier-password"));
        else
            QVERIFY2(password != "earlier-password" && !password.isEmpty() && password != "(none)",
                     qPrintable(password));
        // Stops the client this test has started, before its page host is destroyed.
        finish(link->stopSelected());
    }

    // The station runs after /run; this client did not start: the message says both.
    void clientStartFailureSaysWhatRuns() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        DashboardLink* link = dashboard->link();
        Json settings = linkSettings(*sim_);
        settings["source"] = "vps"; // without the VPN of this computer it cannot start
        finish(link->configure(settings, std::nullopt));
        const int runs = record_->posts("/run");
        press(buttonNamed(page, "Старт"));
        answerForm("Старт • обязательная проверка", {{"Отдельный второй пароль", kSecond}});
        // Waits for any outcome rather than for the expected text, so an unexpected message is
        // printed by the comparison below instead of ending in a timeout. The non-empty condition
        // rules out the moment before the action begins.
        QTRY_VERIFY(!page->busy() && !page->message().isEmpty());
        // The first line gives the reason on this computer, the second what the station is doing.
        // The operator needs both, as the station is not stopped when the client fails.
        QCOMPARE(page->message(),
                 QString("Exception: Для источника VPS включите VPN на этом компьютере\n"
                         "Станция выполнила Старт и работает; клиент этого компьютера не запущен. "
                         "Устраните причину выше и нажмите Старт ещё раз."));
        // One post: no second request follows to take the Start back.
        QCOMPARE(record_->posts("/run"), runs + 1);
        QVERIFY(!link->connected());
        // What the station itself reports after the Start.
        QVERIFY(dashboard->console()->stateCurrent());
        // The state shown must come from after the Start, so it says "running" although the client
        // is not connected.
        QCOMPARE(
            stringMember(*dashboard->console()->state(), "client_operation").value_or("(none)"),
            QString("running"));
        finish(link->stopSelected());
    }

    // A /state document made before the Start and received while the client starts
    // says "stopped": the page host must not take it for an order to stop.
    void startDuringAnOlderRefreshKeepsTheClient() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        DashboardLink* link = dashboard->link();
        ServerConsole* console = dashboard->console();
        finish(link->configure(linkSettings(*sim_), std::nullopt));
        // The station holds back its answers to /state for three seconds, which leaves time to
        // press Start while an older document is still on its way.
        simOptions(Json{{"delay_route", "/state"}, {"delay_ms", 3000}});
        // Not awaited on purpose: the refresh has to remain in flight during the Start.
        console->refresh();
        // Without this wait, Start could reach the station before the refresh does, and the
        // delayed document would no longer be the older one.
        QVERIFY(waitUntil([&] { return record_->stats()["held_replies"] == 1; }));
        press(buttonNamed(page, "Старт"));
        answerForm("Старт • обязательная проверка", {{"Отдельный второй пароль", kSecond}});
        // A longer limit than the usual wait, because requests for the state made during the Start
        // are held for three seconds as well.
        QTRY_COMPARE_WITH_TIMEOUT(page->message(), kStarted, 20000);
        // Every document asked so far has arrived and been weighed.
        QVERIFY(waitUntil(
            [&] { return record_->stats()["held_replies"] == 0 && !console->refreshing(); }));
        // Later tests use the same station and expect prompt answers.
        simOptions(Json{{"delay_ms", 0}});
        // Had the late "stopped" been obeyed, the intent would be gone and the connection closed
        // by now.
        QVERIFY(link->runIntent());
        QVERIFY(link->connected());
        // The late document must not overwrite the newer state in the console either.
        QCOMPARE(stringMember(*console->state(), "client_operation").value_or("(none)"),
                 QString("running"));
        finish(link->stopSelected());
    }

    void protectedSaveAsksOnceThenRetries() {
        auto dashboard = open(*sim_, true); // a new session: not unlocked yet
        Administration* page = adminPage(*dashboard);
        const int unlocks = record_->posts("/unlock");
        const int saves = record_->posts("/config");
        // The draft is a copy, so changing the role here alters neither the page nor the console
        // until it is saved.
        Json config = page->draft();
        config["role"] = "cloud";
        // This lambda is no coroutine; it merely returns the task made by save. The configuration
        // is captured by value, because the local one is changed again further down.
        page->run([page, config]() { return page->save(config); });
        answerForm("Управление службами • второй уровень", {{"Второй пароль", kSecond}});
        QTRY_COMPARE(page->message(), QString("Готово"));
        // The sequence is a save refused by the station, one unlock with the second password, and
        // the same save repeated. Hence one post more to /unlock and two more to /config.
        QCOMPARE(record_->posts("/unlock"), unlocks + 1);
        QCOMPARE(record_->posts("/config"), saves + 2); // refused once, then stored
        QVERIFY((*dashboard->console()->state())["config"]["role"] == "cloud");

        // Unlocked now: the next save asks nothing.
        config["role"] = "station";
        page->run([page, config]() { return page->save(config); });
        QTRY_COMPARE(page->message(), QString("Готово"));
        QVERIFY(noDialog());
        // The count hasn't moved since the first save: the unlock is valid for the session and not
        // for a single request.
        QCOMPARE(record_->posts("/unlock"), unlocks + 1);
        QVERIFY((*dashboard->console()->state())["config"]["role"] == "station");
    }

    // Both rows answer with status 403, so the status alone can't decide. The error text that
    // names the second password opens the dialog; any other refusal goes straight to the message
    // line.
    void protectedRefusals_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("asks");
        QTest::newRow("second refusal lands in the message line") << "Нужен второй пароль" << true;
        QTest::newRow("other refusal never asks") << "Доступ запрещён" << false;
    }
    void protectedRefusals() {
        QFETCH(QString, error);
        QFETCH(bool, asks);
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        ServerConsole* api = dashboard->console();
        const int unlocks = record_->posts("/unlock");
        // The simulator route answers with the status and text given in its query. The text is
        // Russian and contains spaces, so it has to be percent-encoded.
        const QString path =
            "/sim/status?code=403&error=" + QString::fromLatin1(QUrl::toPercentEncoding(error));
        // The inner lambda is a coroutine with captures, and captures live in the closure, not in
        // the coroutine frame. The closure must therefore stay alive until the task ends, and
        // through the retry, in which it is called again.
        page->run([page, api, path]() {
            return page->protect([api, path]() -> QCoro::Task<> { co_await api->request(path); });
        });
        // The unlock succeeds, but this route refuses the repeated request just the same. That
        // second refusal has to be reported and must not open the dialog again, or the operator
        // would be caught in a loop.
        if (asks)
            answerForm("Управление службами • второй уровень", {{"Второй пароль", kSecond}});
        // The address in the message ends before the question mark: the query is left out.
        const QString expected = error + " (HTTP 403)\nAPI: " + sim_->httpUrl() + "/sim/status";
        QTRY_COMPARE(page->message(), expected);
        QVERIFY(noDialog());
        QCOMPARE(record_->posts("/unlock"), unlocks + (asks ? 1 : 0));
        QCOMPARE(visibleText(page->findChild<QLabel*>("admin-message")), expected);
        QVERIFY(buttonNamed(page, "Старт")->isEnabled()); // usable again
    }

    // Columns: whether to sign in, the button that opens the dialog, the dialog's title, the way
    // of cancelling, and the route whose count must not change. The route is the one that
    // confirming that particular dialog would have posted to.
    void cancellingAnyDialogLeavesDone_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("path");
        QTest::newRow("start check") << true << "Старт"
                                     << "Старт • обязательная проверка"
                                     << "cancel"
                                     << "/run";
        QTest::newRow("stop check, press outside") << true << "Стоп"
                                                   << "Стоп • обязательная проверка"
                                                   << "outside"
                                                   << "/run";
        QTest::newRow("change of the first password") << true << "Сменить пароль admin"
                                                      << "Смена пароля"
                                                      << "escape"
                                                      << "/change-password";
        // Changing the second password begins with a confirmation of the old one, and it is this
        // first dialog that is cancelled. The route to watch is therefore /unlock and not
        // /setup-secondary.
        QTest::newRow("change of the second password") << true << "Изменить второй пароль"
                                                       << "Подтвердите второй пароль"
                                                       << "cancel"
                                                       << "/unlock";
        QTest::newRow("test profile") << true << "Подготовить тестовый профиль без запуска"
                                      << "Адрес брокера для этого клиента"
                                      << "cancel"
                                      << "/test-client";
        QTest::newRow("login") << false << "Войти в администрирование"
                               << "Вход администратора • первый уровень"
                               << "outside"
                               << "/login";
        // No button leads here, so the name is empty and the test saves a draft itself. The first
        // /config request is sent and refused before the dialog appears, which is why the row
        // watches /unlock.
        QTest::newRow("second level of a save") << true << ""
                                                << "Управление службами • второй уровень"
                                                << "cancel"
                                                << "/unlock";
    }
    void cancellingAnyDialogLeavesDone() {
        QFETCH(bool, signedIn);
        QFETCH(QString, button);
        QFETCH(QString, title);
        QFETCH(QString, how);
        QFETCH(QString, path);
        auto dashboard = open(*sim_, signedIn);
        Administration* page = adminPage(*dashboard);
        const int before = record_->posts(qPrintable(path));
        if (button.isEmpty()) {
            const Json config = page->draft();
            page->run([page, config]() { return page->save(config); });
        } else {
            press(buttonNamed(page, button));
        }
        // Asked for without a type, because the rows open both login dialogs and forms. The title
        // then shows whether it is the right one.
        auto* dialog = openDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), title);
        // Escape is sent to whatever has the focus inside the dialog, as it would arrive from the
        // keyboard. That way a field that kept the key to itself would be noticed.
        if (how == "cancel")
            press(buttonNamed(dialog, "Отмена"));
        else if (how == "outside")
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(6, 6));
        else
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Escape);
        QTRY_COMPARE(page->message(), QString("Готово"));
        QVERIFY(!page->busy());
        QVERIFY(noDialog());
        QCOMPARE(record_->posts(qPrintable(path)), before);
    }

    // The repeated password is compared on this side, before anything is posted to the route in
    // question.
    void mismatchedPasswordsSendNothing_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("path");
        QTest::newRow("first password") << "Сменить пароль admin"
                                        << "/change-password";
        QTest::newRow("second password") << "Изменить второй пароль"
                                         << "/setup-secondary";
    }
    void mismatchedPasswordsSendNothing() {
        QFETCH(QString, button);
        QFETCH(QString, path);
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        const int before = record_->posts(qPrintable(path));
        press(buttonNamed(page, button));
        // The first password is changed in one form, the second in two: the old one is confirmed
        // and the new one is then asked for. The new pairs differ just in their last digit, so a
        // check that compared less than the whole text would miss it.
        if (path == "/change-password") {
            answerForm("Смена пароля", {{"Текущий пароль", kFirst},
                                        {"Новый пароль", "новый-пароль-1"},
                                        {"Повтор нового пароля", "новый-пароль-2"}});
        } else {
            answerForm("Подтвердите второй пароль", {{"Второй пароль", kSecond}});
            answerForm("Отдельный пароль управления службами",
                       {{"Пароль администратора", kFirst},
                        {"Второй пароль", "другой-пароль-1"},
                        {"Повтор второго пароля", "другой-пароль-2"}});
        }
        QTRY_COMPARE(page->message(), QString("Exception: Пароли не совпадают"));
        QCOMPARE(record_->posts(qPrintable(path)), before);
    }

    // The expected station is the middle part of the demo topic: "demo/OTHER/snapshot" gives
    // OTHER, an empty topic gives none, and "demo/A/B/snapshot" gives none because its middle part
    // contains a slash. An empty error marks the row in which the login succeeds.
    void loginFailuresStayInTheDialog_data() {
        QTest::addColumn<QString>("demoTopic");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("error");
        QTest::newRow("another station")
            << "demo/OTHER/snapshot"
            << "kerbo"
            << "Станция выбранного профиля: OTHER"
            << "Это другая станция: ST1. В выбранном профиле: OTHER. Проверьте адрес API или "
               "профиль.\nAPI: %1";
        QTest::newRow("wrong password")
            << ""
            << "wrong"
            << ""
            << "Сервер отклонил первый вход (HTTP 401): Неверный логин или пароль. Проверьте адрес "
               "API, раскладку клавиатуры и Caps Lock.\nAPI: %1/login";
        QTest::newRow("station part with a slash gives no expected station") << "demo/A/B/snapshot"
                                                                             << "kerbo"
                                                                             << ""
                                                                             << "";
    }
    void loginFailuresStayInTheDialog() {
        QFETCH(QString, demoTopic);
        QFETCH(QString, password);
        QFETCH(QString, station);
        QFETCH(QString, error);
        auto dashboard = open(*sim_, false);
        Administration* page = adminPage(*dashboard);
        Json settings = DashboardLink::defaultSettings();
        settings["demo_topic"] = utf8(demoTopic);
        // Configured before the dialog is opened, since the dialog shows the station expected by
        // the profile.
        finish(dashboard->link()->configure(settings, std::nullopt));
        const int logouts = record_->posts("/logout");
        press(buttonNamed(page, "Войти в администрирование"));
        auto* dialog = openDialog<LoginDialog>();
        QVERIFY(dialog);
        QCOMPARE(visibleText(dialog->findChild<QLabel*>("login-profile-station")), station);
        typeInto(dialog->passwordField(), password);
        press(dialog->submitButton());
        // Without an expected station there is nothing to compare with, so ST1 is accepted and the
        // login goes through.
        if (error.isEmpty()) {
            QTRY_COMPARE(page->message(), QString("Первый вход выполнен. Теперь нажмите «Старт» и "
                                                  "введите отдельный второй пароль."));
            QVERIFY(!dashboard->console()->token().isEmpty());
            return;
        }
        QTRY_VERIFY(!dialog->busy());
        // The copy is needed because replace changes the string in place. The simulator's address
        // is known at run time alone, hence the placeholder in the rows.
        QCOMPARE(dialog->error(), QString(error).replace("%1", sim_->httpUrl()));
        QCOMPARE(dialog->findChild<QLabel*>("primary-login-error")->text(), dialog->error());
        QVERIFY(dialog->isVisible()); // open for correction
        // In the row with the other station the password was right and the station did log in, yet
        // the session must not be kept once its name turns out to differ.
        QVERIFY(dashboard->console()->token().isEmpty());
        QCOMPARE(page->message(), QString()); // not in the page's message line
        if (demoTopic.contains("OTHER"))
            QCOMPARE(record_->posts("/logout"), logouts + 1); // the other station forgets it
        press(dialog->cancelButton());
        QTRY_COMPARE(page->message(), QString("Готово"));
    }

    void addressCheckSendsNoPassword_data() {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("error");
        QTest::newRow("the station") << "/"
                                     << "Сервер TALVERO SCADA отвечает • версия 0.1.0-sim • "
                                        "станция ST1"
                                     << "";
        QTest::newRow("another product")
            << "/sim/other"
            << ""
            << "По этому адресу не подтверждён сервер TALVERO SCADA. Пароль не отправлялся.\nAPI: "
               "%1/sim/other";
    }
    void addressCheckSendsNoPassword() {
        QFETCH(QString, suffix);
        QFETCH(QString, check);
        QFETCH(QString, error);
        auto dashboard = open(*sim_, false);
        Administration* page = adminPage(*dashboard);
        // The address check has to do without the login route, and this count is compared after
        // it.
        const int logins = record_->posts("/login");
        press(buttonNamed(page, "Войти в администрирование"));
        auto* dialog = openDialog<LoginDialog>();
        QVERIFY(dialog);
        // Typed before the check, so there is a password that could be sent by mistake.
        typeInto(dialog->passwordField(), "never-sent");
        // The first row adds just a slash, so an address with a trailing slash must be accepted.
        // The second leads to a route that answers like a different product, and the check must
        // not take any answer at all for the right server.
        typeInto(dialog->addressField(), sim_->httpUrl() + suffix);
        press(dialog->checkButton());
        QTRY_VERIFY(!dialog->busy());
        QCOMPARE(dialog->checkText(), check);
        QCOMPARE(dialog->error(), QString(error).replace("%1", sim_->httpUrl()));
        QCOMPARE(record_->posts("/login"), logins);
        press(dialog->cancelButton());
    }

    void plainHttpToAnotherHostIsRefusedBeforeSending() {
        auto dashboard = open(*sim_, false);
        press(buttonNamed(adminPage(*dashboard), "Войти в администрирование"));
        auto* dialog = openDialog<LoginDialog>();
        QVERIFY(dialog);
        // A plain HTTP address outside this computer. The simulator's loopback address is plain
        // HTTP too and is accepted by the other tests, so it is the host that makes the
        // difference.
        typeInto(dialog->addressField(), "http://192.168.1.10:8787");
        typeInto(dialog->passwordField(), "secret");
        press(dialog->submitButton());
        QTRY_VERIFY(!dialog->busy());
        // A local refusal: shown without "Exception: ".
        QCOMPARE(dialog->error(),
                 QString("Для удалённого API нужен HTTPS или SSH-туннель на localhost"));
        press(dialog->cancelButton());
    }

    // Notifications and state refreshes must update the existing widgets. If the page were built
    // anew, an operator typing in a dialog would lose the focus, the cursor, the scroll position
    // or the opened group.
    void rebuildKeepsFocusTextScrollAndGroup() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        auto* group = page->findChild<ExpandableGroup*>("backup-group");
        press(group->header());
        QVERIFY(group->isExpanded());
        QScrollBar* bar = dashboard->pageScroll()->verticalScrollBar();
        // The range grows as the opened group is laid out. It must exceed 100, or setting the bar
        // to 100 would be cut down to the maximum.
        QTRY_VERIFY(bar->maximum() > 100);
        bar->setValue(100);
        // Kept to compare the object itself later: a new label with the same text would not do.
        QLabel* messageLine = page->findChild<QLabel*>("admin-message");

        page->run([page]() -> QCoro::Task<> {
            QList<FormField> fields{{QStringLiteral("Адрес MQTT"), QStringLiteral("127.0.0.1")}};
            co_await page->form(QStringLiteral("Форма"), std::move(fields));
        });
        auto* dialog = openDialog<FormDialog>();
        QVERIFY(dialog);
        auto* field = qobject_cast<QLineEdit*>(dialog->field("Адрес MQTT"));
        typeInto(field, "хост станции");
        // The text has 12 characters, so position 4 is inside it. Setting the text again would
        // move the cursor to the end and be noticed, even if the text were the same.
        field->setCursorPosition(4);
        QCOMPARE(QApplication::focusWidget(), field);

        // The link notifies per MQTT batch, many times a second; the state refreshes.
        for (int i = 0; i < 200; ++i)
            dashboard->link()->notifyListeners();
        // Values that change what the page shows, so the refresh has real work to do.
        record_->setState(Json{{"default_password", false},
                               {"operation", "running"},
                               {"client_operation", "running"}});
        finish(dashboard->console()->refresh());
        // Shows that the refresh did reach the page. Without it, the checks below could pass just
        // because nothing had happened.
        QCOMPARE(page->runStateLine(), QString("Состояние работы: running"));

        QCOMPARE(adminPage(*dashboard), page); // the same page, updated in place
        QCOMPARE(QApplication::activeModalWidget(), dialog);
        QCOMPARE(QApplication::focusWidget(), field);
        QCOMPARE(field->text(), QString("хост станции"));
        QCOMPARE(field->cursorPosition(), 4);
        QVERIFY(group->isExpanded());
        QCOMPARE(bar->value(), 100);
        QCOMPARE(page->findChild<QLabel*>("admin-message"), messageLine);
        press(dialog->cancelButton());
        QTRY_COMPARE(page->message(), QString("Готово"));
        QVERIFY(group->isExpanded());
    }

    void sessionExpiryTurnsThePageIntoTheLoginCard() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        QVERIFY(cardNamed(page, "access-card")->isVisible());
        // The sessions end on the station alone. The console still holds its token and learns of
        // the expiry from the refusal of its next request.
        record_->expireSessions();
        press(buttonNamed(page, "Обновить статус"));
        QTRY_VERIFY(cardNamed(page, "login-card")->isVisible());
        QVERIFY(!cardNamed(page, "access-card")->isVisible());
        QVERIFY(!page->slotWidget(AdminSlot::TestProfile)->isVisible());
        // The reason is shown on the login card, where the operator has to act next, and the text
        // says that the services go on running.
        QCOMPARE(
            visibleText(page->findChild<QLabel*>("login-last-error")),
            QString("Сессия первого входа истекла. Войдите заново; службы продолжают работать."));
        // The action itself ends as done: the expired session is not reported a second time in the
        // message line.
        QTRY_COMPARE(page->message(), QString("Готово"));
    }

    // The column "unsent" names a route that must receive nothing because the refusal is local. It
    // is empty where the station itself refuses.
    void refusalsAndFailuresReachTheMessageLine_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("steps"); // title|label=value|label=value…
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("unsent");
        QTest::newRow("wrong second password at Start")
            << "Старт"
            << QStringList{"Старт • обязательная проверка|Отдельный второй пароль=неверный-пароль"}
            << "Неверный логин или второй пароль (HTTP 403)\nAPI: %1/run"
            << "";
        QTest::newRow("wrong current first password")
            << "Сменить пароль admin"
            << QStringList{"Смена пароля|Текущий пароль=nope|Новый пароль=abcdefghijk|Повтор "
                           "нового пароля=abcdefghijk"}
            << "Текущий первый пароль неверен (HTTP 403)\nAPI: %1/change-password"
            << "";
        // "18 83" has a space inside, so it is no whole number. The message quotes the input as
        // typed.
        QTest::newRow("port that is not a number")
            << "Подготовить тестовый профиль без запуска"
            << QStringList{"Адрес брокера для этого клиента|Порт MQTT=18 83"}
            << "FormatException: Ожидалось целое число: «18 83»"
            << "/test-client";
    }
    void refusalsAndFailuresReachTheMessageLine() {
        QFETCH(QString, button);
        QFETCH(QStringList, steps);
        QFETCH(QString, message);
        QFETCH(QString, unsent);
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        // With no route to watch, the number is a mere placeholder; the comparison at the end is
        // skipped under the same condition.
        const int before = unsent.isEmpty() ? 0 : record_->posts(qPrintable(unsent));
        press(buttonNamed(page, button));
        for (const QString& step : steps) {
            // One step describes one form. The first part is its title, and the rest are the
            // fields to fill in.
            QStringList parts = step.split('|');
            const QString title = parts.takeFirst();
            QList<QPair<QString, QString>> values;
            // Split at the first equals sign, so a value may contain further ones: "Порт MQTT=18
            // 83" gives the label "Порт MQTT" and the value "18 83".
            for (const QString& part : parts)
                values.append({part.section('=', 0, 0), part.section('=', 1)});
            answerForm(title, values);
        }
        QTRY_COMPARE(page->message(), QString(message).replace("%1", sim_->httpUrl()));
        // After a failure the page must be usable again, with the progress bar gone.
        QVERIFY(!page->busy());
        QVERIFY(!page->findChild<QProgressBar*>("admin-progress")->isVisible());
        if (!unsent.isEmpty())
            QCOMPARE(record_->posts(qPrintable(unsent)), before);
    }

    void startedCopyRefusesTheTestProfileBeforeSending() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        // Sets the intent alone, without connecting. That is enough for the client to count as
        // started.
        finish(dashboard->link()->setIntent(true));
        const int before = record_->posts("/test-client");
        press(buttonNamed(page, "Подготовить тестовый профиль без запуска"));
        // No values are given: the form is accepted with what it offers, so the refusal can't come
        // from the input.
        answerForm("Адрес брокера для этого клиента", {});
        QTRY_COMPARE(page->message(),
                     QString("Exception: Перед изменением клиента выполните Стоп"));
        QCOMPARE(record_->posts("/test-client"), before);
        // Taken back so that the intent doesn't outlast this test.
        finish(dashboard->link()->setIntent(false));
    }

    void transportFailureReachesTheMessageLine() {
        // A station of its own, because it is destroyed halfway through.
        auto station = std::make_unique<StationSim>();
        QVERIFY2(station->ready(), qPrintable(station->output()));
        ServerConsole admin;
        finish(admin.login(station->httpUrl(), "admin", kFirst));
        // The second password has to exist before the page is opened. Otherwise Start would lead
        // to the initial access dialog instead of the check that is answered below.
        finish(admin.action("/setup-secondary",
                            Json{{"admin_password", utf8(kFirst)}, {"password", utf8(kSecond)}}));
        auto dashboard = open(*station, true);
        Administration* page = adminPage(*dashboard);
        // Copied while the station still exists; the expected message needs the address after it
        // has gone.
        const QString url = station->httpUrl();
        station.reset(); // the station goes away
        press(buttonNamed(page, "Старт"));
        answerForm("Старт • обязательная проверка", {{"Отдельный второй пароль", kSecond}});
        // The text says that the login and password were not checked, so a lost connection can't
        // be mistaken for a wrong password.
        QTRY_COMPARE(page->message(),
                     QString("Нет связи с сервером. Логин и пароль не проверены; проверьте адрес и "
                             "доступность API.\nAPI: ") +
                         url + "/run");
        QVERIFY(buttonNamed(page, "Старт")->isEnabled());
    }

    void testProfilePreparesTheLink() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        DashboardLink* link = dashboard->link();
        const int saves = record_->posts("/client/save");
        press(buttonNamed(page, "Подготовить тестовый профиль без запуска"));
        // The broker's port differs from the default, so it is filled in; the other fields keep
        // what the form suggests.
        answerForm("Адрес брокера для этого клиента",
                   {{"Порт MQTT", QString::number(sim_->mqttPort())}});
        // The new session isn't unlocked yet, so preparing the profile asks for the second level
        // once.
        answerForm("Управление службами • второй уровень", {{"Второй пароль", kSecond}});
        QTRY_COMPARE(page->message(), QString("Тестовый профиль подготовлен, работа остановлена. "
                                              "Для запуска нажмите Старт."));
        const Json& settings = link->settings();
        QStringList keys;
        for (auto it = settings.begin(); it != settings.end(); ++it)
            keys << qstr(it.key());
        // The order is compared too, and it is not alphabetical. The Json type must therefore keep
        // members in the order in which they were inserted.
        QCOMPARE(keys, QStringList(
                           {"host", "port", "tls", "username", "filters", "bindings", "enabled"}));
        QVERIFY(settings["port"] == sim_->mqttPort());
        QVERIFY(settings["host"] == "127.0.0.1");
        // The test value is bound to the very topic that is subscribed to, so the client receives
        // what it displays.
        QVERIFY(settings["bindings"]["test_value"] == settings["filters"][0]);
        QVERIFY(link->clientPassword());
        QCOMPARE(record_->posts("/client/save"), saves + 1);
        // Preparing must not start anything: that is left to the Start button, with its own check.
        QVERIFY(!link->runIntent()); // nothing started
    }

    // In the client scope, client_operation decides whether work counts as stopped; otherwise the
    // node's operation is shown, so "running" with "maintenance" gives "maintenance". In the
    // server scope, operation alone counts, and a running client doesn't hide a stopped node.
    void runStateLineFollowsTheScope_data() {
        QTest::addColumn<bool>("controlServer");
        QTest::addColumn<QString>("overrides");
        QTest::addColumn<QString>("line");
        const QString stopped = "Работа остановлена • управление остаётся доступным";
        QTest::newRow("client stopped") << false << R"({"client_operation": "stopped"})" << stopped;
        QTest::newRow("client running shows the node")
            << false << R"({"client_operation": "running", "operation": "maintenance"})"
            << "Состояние работы: maintenance";
        QTest::newRow("node stopped")
            << true << R"({"client_operation": "running", "operation": "stopped"})" << stopped;
        // A null is treated like a missing value and gives the request to log in, not the word
        // "null" and not the client's "stopped".
        QTest::newRow("node without operation")
            << true << R"({"client_operation": "stopped", "operation": null})"
            << "Состояние работы: войдите для чтения";
    }
    void runStateLineFollowsTheScope() {
        QFETCH(bool, controlServer);
        QFETCH(QString, overrides);
        QFETCH(QString, line);
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        auto* scope = page->findChild<SwitchTile*>("scope-switch");
        // The switch starts in the client scope, so it is pressed just for the server rows. The
        // comparison below confirms the scope in both cases.
        if (controlServer)
            press(scope->toggle());
        QCOMPARE(dashboard->console()->controlServer(), controlServer);
        record_->setState(*parseJsonObject(overrides.toUtf8()));
        finish(dashboard->console()->refresh());
        QCOMPARE(visibleText(page->findChild<QLabel*>("run-state")), line);
    }

    void statusAndAccessCardsReadTheState() {
        auto dashboard = open(*sim_, false);
        Administration* page = adminPage(*dashboard);
        auto label = [page](const char* name) {
            return visibleText(page->findChild<QLabel*>(name));
        };
        auto jumpEnabled = [page](const QString& text) {
            return buttonNamed(page, text)->isEnabled();
        };
        // Without a session nothing is known of the broker or the archive, so the line asks for a
        // login instead of claiming that they are stopped.
        QCOMPARE(label("status-local-server"),
                 QString("Локальный сервер: брокер войдите для чтения состояния · архив —"));
        QCOMPARE(label("status-management"), "Управление сервером: " + sim_->httpUrl());
        QCOMPARE(label("run-state"), QString("Состояние работы: войдите для чтения"));
        // The cards these three buttons lead to depend on the server's state. The client and the
        // VPS access can be reached without a login.
        QVERIFY(!jumpEnabled("Локальный брокер") && !jumpEnabled("Архив") &&
                !jumpEnabled("Мост в облако"));
        QVERIFY(jumpEnabled("Клиент") && jumpEnabled("Доступ через VPS"));

        // Set before the login, so that the first state the console reads contains these values.
        record_->setState(Json{{"broker", {{"running", false}}},
                               {"archive", {{"running", true}}},
                               {"default_password", true},
                               {"config", {{"station", "ГЭС-7"}}}});
        // Logs in through the console and not through the dialog, so the page has to follow the
        // console's own notification.
        finish(dashboard->console()->login(sim_->httpUrl(), "admin", kFirst));
        QCOMPARE(label("status-local-server"),
                 QString("Локальный сервер: брокер остановлен · архив работает"));
        QCOMPARE(label("status-management"),
                 "Управление сервером: " + sim_->httpUrl() + " · узел ГЭС-7");
        QCOMPARE(label("status-client"), QString("Клиент дашборда: не подключён · 127.0.0.1:1883"));
        QCOMPARE(label("access-api"), "API: " + sim_->httpUrl());
        QCOMPARE(label("default-password-warning"),
                 QString("Начальный пароль admin/kerbo ещё действует. Измените его."));
        // Looked up by its text, which depends on the state: "change" when a second password
        // exists, "set up" after the next refresh reports that none does.
        QVERIFY(buttonNamed(page, "Изменить второй пароль"));
        QVERIFY(jumpEnabled("Локальный брокер") && jumpEnabled("Архив") &&
                jumpEnabled("Мост в облако"));

        record_->setState(Json{{"default_password", false}, {"secondary_configured", false}});
        finish(dashboard->console()->refresh());
        // An empty visible text means the warning is gone as soon as the password is no longer the
        // default one.
        QCOMPARE(label("default-password-warning"), QString());
        QVERIFY(buttonNamed(page, "Настроить второй пароль"));
    }

    void jumpScrollsTheKeyedCardIntoView() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        // Room enough to scroll below the server cards, whatever the window's height.
        auto* tall = page->card("Высокая карточка");
        tall->setMinimumHeight(900);
        page->slotWidget(AdminSlot::ServerCards)->layout()->addWidget(tall);
        QWidget* broker = nullptr;
        // The card may appear after a delay, so the assignment is repeated inside the wait until
        // it yields a pointer.
        QTRY_VERIFY((broker = page->sectionCard(SectionKey::Broker)));
        // A keyed card that is not shown is no target.
        QWidget* client = page->sectionCard(SectionKey::Client);
        QVERIFY(client);
        client->hide();
        // The lookup skips hidden cards, while the button that leads there stays enabled. Pressing
        // it must then have no effect.
        QVERIFY(!page->sectionCard(SectionKey::Client));
        QVERIFY(buttonNamed(page, "Клиент")->isEnabled());
        QScrollBar* bar = dashboard->pageScroll()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 900);
        QCOMPARE(bar->value(), 0);

        press(buttonNamed(page, "Клиент"));
        // Long enough to notice a scroll that should not happen: the real one further down is
        // already moving after 100 ms.
        QTest::qWait(400);
        QCOMPARE(bar->value(), 0); // no such card: nothing happens

        press(buttonNamed(page, "Локальный брокер"));
        QTest::qWait(100);
        QVERIFY(bar->value() > 0); // under way, not a jump cut
        QScrollArea* area = dashboard->pageScroll();
        // The card's position within the scrolled content, less 2 % of the visible height as a
        // margin. With a card at 1000 and a viewport of 700 that is 1000 − 14 = 986.
        const int goal = broker->mapTo(area->widget(), QPoint(0, 0)).y() -
                         int(std::lround(area->viewport()->height() * 0.02));
        // The bar can't go beyond its maximum, so the smaller of the two is the end position.
        // After 100 ms it must still be short of it.
        QVERIFY(bar->value() < std::min(goal, bar->maximum()));
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), std::min(goal, bar->maximum()), 1000);
        // Measured in the viewport this time: the card ends up 2 % below the upper edge. That is
        // reachable because the 900-pixel card added above leaves enough content underneath.
        QCOMPARE(broker->mapTo(area->viewport(), QPoint(0, 0)).y(),
                 int(std::lround(area->viewport()->height() * 0.02)));
    }

    void busyRefusesASecondAction() {
        auto dashboard = open(*sim_, true);
        Administration* page = adminPage(*dashboard);
        // Holds back the state for 1.5 s, so the refresh is still running while the other actions
        // are tried.
        record_->delayState(1500);
        press(buttonNamed(page, "Обновить статус"));
        // Checked without waiting: the page must be busy as soon as the press returns, or a quick
        // second press could slip in.
        QVERIFY(page->busy());
        QVERIFY(page->findChild<QProgressBar*>("admin-progress")->isVisible());
        bool ran = false;
        // Started directly, past the disabled buttons, so it is run itself that has to refuse. The
        // task body must not be entered at all.
        page->run([&ran]() -> QCoro::Task<> {
            ran = true;
            co_return;
        });
        press(buttonNamed(page, "Сменить пароль admin"));
        // Time for a second action to begin, or for its dialog to open, if it had been accepted
        // after all.
        QTest::qWait(100);
        QVERIFY(!ran);
        QVERIFY(noDialog());
        QVERIFY(!buttonNamed(page, "Старт")->isEnabled());
        // The jump buttons and the scope switch do not depend on busy.
        QVERIFY(buttonNamed(page, "Клиент")->isEnabled());
        QVERIFY(page->findChild<SwitchTile*>("scope-switch")->toggle()->isEnabled());
        // The limit leaves room for the delay of 1.5 s.
        QTRY_VERIFY_WITH_TIMEOUT(!page->busy(), 5000);
        record_->delayState(0);
        QCOMPARE(page->message(), QString("Готово"));
    }

    void switchingAwayMidActionIsSafe() {
        auto dashboard = open(*sim_, true);
        // A dialog open: the page and its dialog go, the action ends quietly.
        press(buttonNamed(adminPage(*dashboard), "Старт"));
        QVERIFY(openDialog<FormDialog>());
        // Another page replaces the administration page while its action is waiting for the
        // dialog. The waiting coroutine has to end without touching the page that is gone.
        dashboard->setPage(0);
        QTRY_VERIFY(noDialog());
        dashboard->setPage(3);
        // Fetched again, because switching back gives a new page and the old pointer is no longer
        // valid.
        Administration* page = adminPage(*dashboard);
        QVERIFY(page);
        // The new page starts empty: the outcome of the interrupted action is not written into it.
        QCOMPARE(page->message(), QString());
        QVERIFY(!page->busy());

        // A request in flight: it ends after the page has gone.
        record_->delayState(800);
        press(buttonNamed(page, "Обновить статус"));
        // Makes sure the request is really under way before the page is switched.
        QTRY_VERIFY(dashboard->console()->refreshing());
        dashboard->setPage(1);
        // The console belongs to the page host and survives the page, so the refresh runs to its
        // end with no page to report to.
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard->console()->refreshing(), 5000);
        record_->delayState(0);
        dashboard->setPage(3);
        // Neither the busy mark nor the "done" message of the finished refresh may turn up on the
        // page that was created later.
        QVERIFY(!adminPage(*dashboard)->busy());
        QCOMPARE(adminPage(*dashboard)->message(), QString());
    }
};

QTEST_MAIN(TestAdministration)
#include "test_administration.moc"
