// The VPN card on the real page host, against the stand-in VPN service over
// its Unix socket and the stand-in station over HTTP: what both fact boxes
// show, the tunnel profiles of both sides planned, confirmed and applied, the
// plans that cannot be saved, and the refusals that come before any change.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/preferences.h"
#include "ui/admin/administration.h"
#include "ui/admin/vpn_card.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/plan_dialog.h"

#include "cards_driver.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

// Lets a Json travel in a test data column and be fetched by QFETCH. The macro has to stand
// outside any namespace, so it comes before the anonymous one.
Q_DECLARE_METATYPE(talvero::Json)

namespace {

// The first password signs in to the station, the second confirms changes. The second has Cyrillic
// letters, so it has to reach the station as UTF-8.
const QString kFirst = QStringLiteral("kerbo");
const QString kSecond = QStringLiteral("второй-пароль-10");
const QString kSecondTitle = QStringLiteral("Управление службами • второй уровень");
// The message of an action that ended without an exception. A cancelled plan ends with it as well,
// so it does not prove a change, and the tests check the state besides.
const QString kDone = QStringLiteral("Готово");
// The titles name the form that answerForm() is to fill, so a form of the wrong side is not
// answered by mistake.
const QString kLocalTitle = QStringLiteral("VPN на этом компьютере");
const QString kServerTitle = QStringLiteral("VPN на Linux-сервере");
const QString kAllowed = QStringLiteral("Разрешённые адреса /32 через запятую");

// Plain lines and warnings of a plan in one list. Callers ask whether a text is contained and do
// not rely on the order.
QStringList planTexts(PlanDialog* dialog) {
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        if (label->objectName() == "plan-line" || label->objectName() == "plan-warning")
            texts << label->text();
    return texts;
}

} // namespace

class TestVpnCard : public QObject {
    Q_OBJECT

    QTemporaryDir home_;
    QString socket_;
    // Members are destroyed in reverse order, so the dashboard goes before the processes it talks
    // to and the record before the station it was built on. cleanup() keeps the same order.
    std::unique_ptr<StationSim> sim_;
    std::unique_ptr<CardsRecord> record_;
    // Stays null in tests that start no VPN service, so cleanup() asks before it kills.
    std::unique_ptr<QProcess> vpn_;
    std::unique_ptr<Dashboard> dashboard_;

    // Null while another page is current. open() waits for it, and the helpers below use it
    // unchecked after that.
    Administration* page() const { return qobject_cast<Administration*>(dashboard_->currentPage()); }
    DashboardLink* link() const { return dashboard_->link(); }
    ServerConsole* api() const { return dashboard_->console(); }

    template <typename T = QWidget>
    T* child(const char* name) const {
        // Null when no child of that name and type exists. Callers use the result directly, so a
        // renamed widget has to be renamed here as well.
        return page()->findChild<T*>(QString::fromLatin1(name));
    }

    void startVpnService(const QStringList& arguments = {}) {
        // A socket file left behind would satisfy the wait below before the new process is
        // listening.
        QFile::remove(socket_);
        vpn_ = startChild(buildPath(QStringLiteral("tools/vpn-sim/vpn-sim")),
                          QStringList{QStringLiteral("--socket"), socket_} + arguments);
        QVERIFY(waitUntil([this] { return QFile::exists(socket_); }));
    }

    // One line to the stand-in VPN service, as a test control.
    Json vpnService(const Json& request) {
        // A fresh connection for each request, one line of JSON out and one back. A failed
        // connection or no full line within five seconds gives a null Json.
        QLocalSocket socket;
        socket.connectToServer(socket_);
        if (!socket.waitForConnected(3000))
            return Json();
        socket.write(dumpJson(request) + '\n');
        socket.waitForBytesWritten(3000);
        // The wait on the socket inside the condition lets it take in data between the checks. A
        // reply may come in pieces, so a whole line is asked for.
        if (!waitUntil([&] { socket.waitForReadyRead(50); return socket.canReadLine(); }, 5s))
            return Json();
        // Parsed without exceptions: a malformed reply gives a discarded value, which is not an
        // object either.
        return Json::parse(socket.readLine().toStdString(), nullptr, false);
    }

    void open(bool signIn) {
        Preferences preferences;
        preferences.setServerUrl(sim_->httpUrl());
        preferences.sync();
        dashboard_ = std::make_unique<Dashboard>(3, std::nullopt, false);
        dashboard_->resize(1280, 800);
        dashboard_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dashboard_.get()));
        // Both are needed before a test can act: the client id that requests carry and the
        // administration page itself.
        QVERIFY(waitUntil([&] { return !api()->clientId().isEmpty() && page(); }));
        if (signIn) {
            finish(api()->login(sim_->httpUrl(), "admin", kFirst));
            // The server's box appears when the signed-in state has arrived, so its visibility
            // marks the point from which both sides can be used.
            QVERIFY(waitUntil([&] { return child("server-vpn-box")->isVisible(); }));
        }
    }

    // Gives the second password in advance. After it a save goes straight through, while tests
    // that skip it have to answer the second-level form.
    void unlock() { unlockSecond(*api(), kSecond); }

    void pressButton(const QString& label) { pressUsable(page(), label); }

    // How the page's last action ended: kDone, or a text that begins with "Exception: ".
    QString finished() { return actionMessage(page()); }

    FactBox* box(const char* name) const { return child<FactBox>(name); }

private slots:
    // Runs once, before any dashboard exists. HOME points into a temporary directory, so that
    // files kept below it stay out of the user's own, and the service's socket is placed there
    // too.
    void initTestCase() {
        QVERIFY(home_.isValid());
        QDir(home_.path()).mkpath(QStringLiteral("Data"));
        qputenv("HOME", (home_.path() + QStringLiteral("/Data")).toUtf8());
        socket_ = home_.path() + QStringLiteral("/Data/vpn.sock");
    }

    // A new station for each test and data row, so changes applied by one are not seen by the
    // next. The second password can be set only once the station answers, and setting it takes the
    // first.
    void init() {
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        record_ = std::make_unique<CardsRecord>(*sim_);
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
    }

    // Also runs after a failed test. The dashboard goes first, so that it does not meet a service
    // or station that has just vanished.
    void cleanup() {
        dashboard_.reset();
        if (vpn_) {
            vpn_->kill();
            vpn_->waitForFinished();
            vpn_.reset();
        }
        // A killed process has no chance to remove its socket file, so it is removed here.
        QFile::remove(socket_);
        record_.reset();
        sim_.reset();
    }

    void signedOutShowsOnlyThisComputer() {
        // The age and the byte counts are given at the start, so the first status already has them
        // and the texts below can be exact.
        startVpnService({QStringLiteral("--running"), QStringLiteral("--state"),
                         QStringLiteral("{\"handshake_age\": 3.5, \"received\": 4096, \"sent\": 1024}")});
        open(false);
        FactBox* local = box("local-vpn-box");
        // The first status comes in after the page is shown, so this line is polled. The others
        // come from the same status and are read at once.
        QTRY_COMPARE(local->stateLine()->text(), QString("VPS отвечает • handshake 3.5 с назад"));
        QCOMPARE(local->hostLine()->text(), QString("vpn-sim • 10.77.0.2"));
        QCOMPARE(local->endpointLine()->text(),
                 QString("VPS: vps.example.invalid:51820 • 4096 Б ↓ / 1024 Б ↑"));
        QVERIFY(local->keyLine()->text().startsWith("Открытый ключ узла: SIMULATEDNODEKEY"));
        QVERIFY(!local->errorLine()->isVisible());
        // Without a sign-in nothing about the server is shown: its box, its switches and its
        // buttons are missing, while those of this computer work.
        QVERIFY(!box("server-vpn-box")->isVisible());
        QVERIFY(child("vpn-channel-switch")->isVisible());
        QVERIFY(!child("vpn-https")->isVisible());
        QVERIFY(!child("vpn-server-switch")->isVisible());
        QVERIFY(!child("vpn-expose-switch")->isVisible());
        for (const char* label : {"VPN-профиль этого компьютера", "Проверить фактический статус",
                                  "Подключиться к управлению ГЭС через VPS"})
            QVERIFY2(buttonNamed(page(), label), label);
        for (const char* label : {"VPN-профиль Linux-сервера", "TLS и адрес брокера в VPN",
                                  "Подготовить проверку MQTT через VPS", "Проверить MQTT и архив через VPS"})
            QVERIFY2(!buttonNamed(page(), label), label);

        // The service reports an error: it shows in the box, small and amber.
        vpnService(Json{{"action", "sim_set"}, {"error", "wg: нет ответа VPS"}});
        // The error was set in the service after the first status, so the page has to ask again
        // before it can show it.
        pressButton("Проверить фактический статус");
        QCOMPARE(finished(), kDone);
        QCOMPARE(visibleText(local->errorLine()), QString("wg: нет ответа VPS"));
    }

    // One rule for the handshake age in both boxes: a missing one (absent or
    // null) reads "—", as every missing value does.
    void handshakeAgeReadsAlikeInBothBoxes_data() {
        // A missing key and a null value are different inputs, and a Json column cannot tell them
        // apart by itself, hence this flag.
        QTest::addColumn<bool>("present");
        QTest::addColumn<Json>("age");
        QTest::addColumn<QString>("shown");
        QTest::newRow("absent") << false << Json() << "—";
        QTest::newRow("null") << true << Json(nullptr) << "—";
        // The fraction is kept as it is, and the whole number in the next row comes without a
        // trailing ".0".
        QTest::newRow("3.5 s") << true << Json(3.5) << "3.5";
        QTest::newRow("12 s") << true << Json(12) << "12";
    }
    void handshakeAgeReadsAlikeInBothBoxes() {
        QFETCH(bool, present);
        QFETCH(Json, age);
        QFETCH(QString, shown);
        startVpnService({QStringLiteral("--running")});
        // The tunnel is described as recently heard from in all rows, so only the age differs and
        // the rest of the line stays the same.
        Json tunnel = Json{{"installed", true}, {"running", true}, {"channel", "handshake_recent"}};
        if (present) {
            tunnel["handshake_age"] = age;
            QVERIFY(vpnService(Json{{"action", "sim_set"}, {"handshake_age", age}}).is_object());
        } else {
            // The service reports an age of its own, so for the first row the key has to be taken
            // out of its status.
            QVERIFY(
                vpnService(Json{{"action", "sim_set"}, {"remove", Json::array({"handshake_age"})}})
                    .is_object());
            // The station's status holds a null age: taken out of the state it sends.
            record_->setState(Json{{"vpn", {{"handshake_age", nullptr}}}});
        }
        // Set before the page opens, so that the first state fetched from the station already
        // holds it.
        record_->setTunnel(tunnel);
        open(true);
        pressButton("Проверить фактический статус");
        QCOMPARE(finished(), kDone);
        // What both sides reported.
        const Json& local = link()->vpn.status();
        const Json& server = (*api()->state())["vpn"];
        // Checked before the texts, to make sure that both sides really sent the case under test.
        // Otherwise a dash could come from a status that had not arrived.
        QCOMPARE(local.contains("handshake_age"), present);
        QCOMPARE(server.contains("handshake_age"), present);
        if (present) {
            QCOMPARE_JSON(local["handshake_age"], age);
            QCOMPARE_JSON(server["handshake_age"], age);
        }
        const QString line =
            QStringLiteral("VPS отвечает • handshake ") + shown + QStringLiteral(" с назад");
        // One expected string for both boxes, so a difference in wording or number format fails
        // here.
        QCOMPARE(box("local-vpn-box")->stateLine()->text(), line);
        QCOMPARE(box("server-vpn-box")->stateLine()->text(), line);
    }

    // Two states one after the other: a running tunnel with a failed control channel, then a
    // server without the component and without VPN settings.
    void serverBoxAndSwitchesFollowTheState() {
        startVpnService();
        record_->setTunnel(Json{{"running", true}, {"channel", "handshake_recent"}, {"handshake_age", 4},
                                {"endpoint", "203.0.113.7:51820"}, {"received", 18240}, {"sent", 9312}});
        record_->setState(Json{{"control", {{"error", "HTTPS-канал не поднят"}}}});
        open(true);
        FactBox* server = box("server-vpn-box");
        QCOMPARE(server->titleLabel()->text(), QString("Linux-сервер • ST1"));
        QCOMPARE(server->stateLine()->text(), QString("VPS отвечает • handshake 4 с назад"));
        QCOMPARE(server->endpointLine()->text(), QString("VPS: 203.0.113.7:51820 • 18240 Б ↓ / 9312 Б ↑"));
        QCOMPARE(visibleText(child<QLabel>("vpn-control-error")), QString("HTTPS-канал не поднят"));
        QCOMPARE(child<QLabel>("vpn-https")->text(), QString("HTTPS API ГЭС: ожидает подключения • не запущен"));

        record_->setTunnel(Json{{"installed", false}});
        // A null config entry stands for settings that were never made, so the page has to fall
        // back to its own defaults.
        record_->setState(Json{{"config", {{"vpn", nullptr}}}});
        // The state is fetched on demand and not waited for, so the texts can be compared directly
        // afterwards.
        finish(api()->refresh());
        QCOMPARE(server->stateLine()->text(), QString("Системный компонент на сервере недоступен"));
        QVERIFY(!child("vpn-control-error")->isVisible());
        // Without server VPN-side settings: both off, the default address.
        QVERIFY(!child<SwitchTile>("vpn-server-switch")->isChecked());
        QVERIFY(!child<SwitchTile>("vpn-expose-switch")->isChecked());
        QCOMPARE(child<SwitchTile>("vpn-expose-switch")->subtitle(),
                 QString("192.0.2.2:8883 • дополнительно к основному listener"));
        // And the server's profile cannot be edited without its component.
        pressButton("VPN-профиль Linux-сервера");
        // The button can still be pressed. The refusal comes from the action, as a message and
        // without a form.
        QCOMPARE(finished(),
                 QString("Exception: Сначала установите системный сетевой компонент на выбранном компьютере"));
        QVERIFY(noDialog());
    }

    // Allowed addresses with an empty part and a trailing comma give exactly
    // the two addresses; the plan is the service's and applying it changes its state.
    void localProfileIsPlannedAndApplied() {
        startVpnService();
        open(true);
        unlock();
        // The local status arrives by itself some time after opening. Pressed sooner, the button
        // would answer that the component is not installed.
        QTRY_VERIFY(link()->vpn.status().value("installed", false));
        pressButton("VPN-профиль этого компьютера");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        QCOMPARE(form->title(), kLocalTitle);
        // The form starts from what the service reports, so fields that are not answered keep
        // their present values.
        QCOMPARE(fieldText(form->field("Адрес этого узла VPN")), QString("10.77.0.2"));
        QCOMPARE(fieldText(form->field(kAllowed)), QString("10.77.0.1/32, 10.77.0.10/32"));
        // Split at the commas, the list gives two addresses, one blank part and one empty part.
        // Blank and empty parts are dropped and the spaces around the addresses trimmed.
        QVERIFY(answerForm(kLocalTitle, {{"Адрес этого узла VPN", "10.77.0.3"},
                                          {kAllowed, " 10.77.0.1/32, ,10.77.0.10/32 ,"}}));
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        // The plan lists a change as the old and new JSON values, hence the quotes around the
        // strings.
        QVERIFY(planTexts(plan).contains("address: \"10.77.0.2\" → \"10.77.0.3\""));
        QVERIFY(plan->saveButton()->isEnabled());
        press(plan->saveButton());
        QCOMPARE(finished(), kDone);
        // Asked from the service directly, so it is the applied profile that is compared and not
        // what the page believes.
        const Json status = vpnService(Json{{"action", "status"}});
        QCOMPARE_JSON(status["address"], Json("10.77.0.3"));
        QCOMPARE_JSON(status["allowed_ips"], Json::array({"10.77.0.1/32", "10.77.0.10/32"}));
    }

    void planWithAConflictCannotBeSaved() {
        startVpnService();
        open(true);
        unlock();
        QTRY_VERIFY(link()->vpn.status().value("installed", false));
        pressButton("VPN-профиль этого компьютера");
        // The form takes the text as it is. It is the plan that names the conflict and blocks
        // saving.
        QVERIFY(answerForm(kLocalTitle, {{"Адрес этого узла VPN", "узел-без-адреса"}}));
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        QVERIFY(planTexts(plan).contains("Нужно исправить: Адрес этого узла VPN должен быть IPv4-адресом"));
        QVERIFY(!plan->saveButton()->isEnabled());
        // Pressing the disabled button must neither apply the plan nor close the dialog.
        press(plan->saveButton());
        QVERIFY(plan->isVisible());
        press(plan->cancelButton());
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(vpnService(Json{{"action", "status"}})["address"], Json("10.77.0.2"));
    }

    // A running server tunnel: the station's network plan needs a stop, which
    // the dialog explains as maintenance that cuts the transport.
    void serverPlanThatNeedsAStop() {
        // Running is what makes the plan ask for a stop. The allowed address given here is the one
        // that the form is expected to show below.
        record_->setTunnel(Json{{"running", true}, {"channel", "handshake_recent"}, {"handshake_age", 2},
                                {"endpoint", "203.0.113.7:51820"}, {"hub_address", "10.77.0.1"},
                                {"allowed_ips", Json::array({"10.77.0.1/32"})}});
        open(true);
        pressButton("VPN-профиль Linux-сервера");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        QCOMPARE(fieldText(form->field(kAllowed)), QString("10.77.0.1/32"));
        QVERIFY(answerForm(kServerTitle, {{"VPS адрес:UDP-порт", "203.0.113.8:51820"}}));
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        QVERIFY(planTexts(plan).contains(
            "Системный VPN-профиль требует местного обслуживания с отключением транспорта. Стоп "
            "рабочих функций сохраняет канал управления."));
        QVERIFY(!plan->saveButton()->isEnabled());
        press(plan->cancelButton());
        QCOMPARE(finished(), kDone);
        // Counts the posts the station received: with the plan cancelled, the apply request was
        // never sent.
        QCOMPARE(record_->posts("/vpn/network/apply"), 0);

        // Stopped, the same change goes through, after the second password.
        record_->setTunnel(Json{{"running", false}});
        // The form is opened a second time, because a plan belongs to the state it was made in and
        // the earlier one still asks for a stop.
        pressButton("VPN-профиль Linux-сервера");
        QVERIFY(answerForm(kServerTitle, {{"VPS адрес:UDP-порт", "203.0.113.8:51820"}}));
        plan = openDialog<PlanDialog>();
        QVERIFY(plan && plan->saveButton()->isEnabled());
        press(plan->saveButton());
        // This test did not call unlock(), so the second password is asked for between the save
        // and the apply.
        QVERIFY(answerForm(kSecondTitle, {{"Второй пароль", kSecond}}));
        QCOMPARE(finished(), kDone);
        // The fetched state already shows the new endpoint when the action ends, with no refresh
        // of the test's own.
        QCOMPARE_JSON((*api()->state())["vpn"]["endpoint"], Json("203.0.113.8:51820"));
    }

    void localApplyWhileStartedIsRefused() {
        startVpnService();
        open(true);
        QTRY_VERIFY(link()->vpn.status().value("installed", false));
        // A started copy, as the station knows it too (otherwise the page host stops it).
        finish(api()->request("/run", Json{{"action", "start"}, {"client_id", utf8(link()->clientId())},
                                           {"scope", "client"}, {"username", "admin"},
                                           {"password", utf8(kSecond)}}));
        // The fetched state must know the started copy before the intent is set below. In the
        // other order the page host would find an intent without a started copy.
        finish(api()->refresh());
        finish(link()->setIntent(true));
        pressButton("VPN-профиль этого компьютера");
        QVERIFY(answerForm(kLocalTitle, {{"Адрес этого узла VPN", "10.77.0.4"}}));
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        press(plan->saveButton());
        // The authorisation comes first; only then the refusal.
        QVERIFY(answerForm(kSecondTitle, {{"Второй пароль", kSecond}}));
        // The plan could be made and confirmed, so the refusal comes at the apply step and the
        // address checked below is still the old one.
        QCOMPARE(finished(), QString("Exception: Сначала выполните Стоп этой копии"));
        QCOMPARE(record_->posts("/settings/authorize"), 2);
        QCOMPARE_JSON(vpnService(Json{{"action", "status"}})["address"], Json("10.77.0.2"));
        // Takes the intent back, so that the copy is not left started when the dashboard is torn
        // down.
        finish(link()->setIntent(false));
    }

    // Without the system component, or without the service at all, the local
    // profile fails before any dialog.
    void missingComponentRefusesBeforeAnyDialog_data() {
        // Two causes with one outcome: a service that answers without its component, and no
        // service listening at all.
        QTest::addColumn<bool>("serviceRuns");
        QTest::newRow("component not installed") << true;
        QTest::newRow("no VPN service") << false;
    }
    void missingComponentRefusesBeforeAnyDialog() {
        QFETCH(bool, serviceRuns);
        if (serviceRuns)
            startVpnService({QStringLiteral("--not-installed")});
        open(false);
        // Waits for the key and not for its value, since it is false in both rows. Once it is
        // there, the refusal below rests on a status that has really come in.
        QTRY_VERIFY(link()->vpn.status().contains("installed"));
        pressButton("VPN-профиль этого компьютера");
        QCOMPARE(finished(),
                 QString("Exception: Сначала установите системный сетевой компонент на выбранном компьютере"));
        QVERIFY(noDialog());
    }

    // A plan answer that is not an object ends the action before anything changes.
    void planAnswerThatIsNotAnObject() {
        startVpnService();
        open(true);
        QTRY_VERIFY(link()->vpn.status().value("installed", false));
        // The reply is valid JSON but an array, so a check for parse errors alone would let it
        // through.
        vpnService(Json{{"action", "sim_set"}, {"plan_reply", "[1,2]"}});
        pressButton("VPN-профиль этого компьютера");
        // The form comes before the plan is requested, so it still has to be answered. The failure
        // then comes before any plan dialog or second password.
        QVERIFY(answerForm(kLocalTitle, {{"Адрес этого узла VPN", "10.77.0.9"}}));
        QCOMPARE(finished(), QString("Exception: Ответ службы VPN не является объектом JSON в UTF-8"));
        QVERIFY(noDialog());
        QCOMPARE_JSON(vpnService(Json{{"action", "status"}})["address"], Json("10.77.0.2"));
        // The page stays usable.
        pressButton("Проверить фактический статус");
        // An action that failed must release the page, so that the next one runs to its normal
        // end.
        QCOMPARE(finished(), kDone);
    }

    void serverVpnSwitchesAndListener() {
        open(true);
        unlock();
        auto* expose = child<SwitchTile>("vpn-expose-switch");
        // The station has VPN settings here, and the subtitle takes its address from them, unlike
        // the default shown when the config entry is null.
        QCOMPARE(expose->subtitle(), QString("127.0.0.1:8883 • дополнительно к основному listener"));
        press(expose->toggle());
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        QVERIFY(planTexts(plan).contains("expose_broker: false → true"));
        // Said in the plan, yet it does not block saving: the switch can be turned on first and
        // the certificate given afterwards, as the next steps do.
        QVERIFY(planTexts(plan).contains("Для MQTT TLS в VPN нужны сертификат и ключ на ГЭС"));
        press(plan->saveButton());
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON((*api()->state())["config"]["vpn"]["expose_broker"], Json(true));
        // The switch shows the setting fetched after the apply, not just the press.
        QVERIFY(expose->isChecked());

        pressButton("TLS и адрес брокера в VPN");
        // Two fields are answered and the others left alone. The checks below make sure that
        // saving them does not turn the listener off again.
        QVERIFY(answerForm("MQTT ГЭС в защищённой сети", {{"VPN-адрес ГЭС", "10.77.0.10"},
                                                          {"Сертификат на ГЭС", "/etc/talvero/vpn.crt"}}));
        plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        press(plan->saveButton());
        QCOMPARE(finished(), kDone);
        const Json& vpn = (*api()->state())["config"]["vpn"];
        QCOMPARE_JSON(vpn["address"], Json("10.77.0.10"));
        QCOMPARE_JSON(vpn["certfile"], Json("/etc/talvero/vpn.crt"));
        QCOMPARE_JSON(vpn["expose_broker"], Json(true));
        QCOMPARE(expose->subtitle(), QString("10.77.0.10:8883 • дополнительно к основному listener"));

        // A plan that is not confirmed changes nothing.
        press(child<SwitchTile>("vpn-server-switch")->toggle());
        plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        press(plan->cancelButton());
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON((*api()->state())["config"]["vpn"]["enabled"], Json(false));
        // Pressing the toggle asks for a plan and does not set the switch. After the cancel it
        // still shows the station's value.
        QVERIFY(!child<SwitchTile>("vpn-server-switch")->isChecked());
    }

    // The channel switch is a setting of this computer's link. It needs no sign-in, no plan and no
    // second password, and so works with open(false).
    void channelSwitchChangesTheLinkProfile() {
        open(false);
        auto* channel = child<SwitchTile>("vpn-channel-switch");
        QVERIFY(!channel->isChecked());
        press(channel->toggle());
        QCOMPARE(finished(), kDone);
        QVERIFY(link()->vpnEnabled());
        QVERIFY(channel->isChecked());
        finish(link()->setIntent(true));
        press(channel->toggle());
        // While the copy is meant to run, its link profile is locked. The switch has to show the
        // kept setting again and not the position that was pressed.
        QCOMPARE(finished(), QString("Exception: Перед изменением клиента выполните Стоп"));
        QVERIFY(link()->vpnEnabled());
        QVERIFY(channel->isChecked());
        finish(link()->setIntent(false));
    }
};

// Builds main() around a QApplication. The moc output is included after it, as the test class
// lives in this source file.
QTEST_MAIN(TestVpnCard)
#include "test_vpn_card.moc"
