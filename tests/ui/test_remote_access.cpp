// The remote-access parts of the administration page on the real page host,
// against the stand-in station (HTTPS and a TLS Mosquitto listener signed by
// a test CA), the stand-in VPN service over its Unix socket and the stand-in
// enrolment gateway reached through a loopback proxy: the VPS test path, the
// Linux demo card, the portable client access file and the server profiles.

#include "common/json.h"
#include "model/linux_demo.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/portable_client.h"
#include "services/preferences.h"
#include "support/gateway_sim_fixture.h"
#include "support/hidden_text.h"
#include "support/vpn_control.h"
#include "ui/admin/administration.h"
#include "ui/admin/transfer_dialogs.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/plan_dialog.h"

#include "cards_driver.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLocalSocket>
#include <QNetworkProxyFactory>
#include <QScopeGuard>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// kFirst is the password open() signs in with. startSim() hands both values to
// setSecondPassword(), so the station already has its second password before any test opens the
// dashboard, and unlock() and the start form can answer with kSecond.
const QString kFirst = QStringLiteral("kerbo");
const QString kSecond = QStringLiteral("второй-пароль-10");
// Dialogs are found by their exact title, so these two strings must match the page's wording to
// the character, bullet included. answerForm() and cancelForm() fail to find the form otherwise.
const QString kSecondTitle = QStringLiteral("Управление службами • второй уровень");
const QString kStartTitle = QStringLiteral("Старт • обязательная проверка");
// With 14 characters this is above the minimum of 10 that the export demands, so a test using it
// gets past the length check and fails or passes on what it really examines.
const QString kFilePassword = QStringLiteral("файл-пароль-12");

// The station API on loopback is reached directly; every other address (the
// enrolment gateway inside the tunnel) only through the stand-in gateway, so
// that nothing leaves loopback.
class GatewayOnly : public QNetworkProxyFactory {
public:
    explicit GatewayOnly(QNetworkProxy proxy) : proxy_(std::move(proxy)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (QHostAddress(query.peerHostName()).isLoopback())
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return {proxy_};
    }

private:
    QNetworkProxy proxy_;
};

// The outgoing journal entries on `topic`, oldest first, as JSON objects.
QList<Json> sentOn(const DashboardLink& link, const QString& topic) {
    // Prepending reverses the journal's order, which is how the result becomes oldest first: index
    // 0 is the first message sent. Payloads that do not parse as a JSON object are skipped, so a
    // size taken from this list counts only the ones that parsed.
    QList<Json> sent;
    for (const JournalEntry& entry : link.messages())
        if (entry.direction == QLatin1String("out") && entry.topic == topic)
            if (auto payload = parseJsonObject(entry.payload.toUtf8()))
                sent.prepend(*payload);
    return sent;
}

// A file that cannot be opened gives the same empty array as an empty file. Callers pass the bytes
// on to a parser, and that is where a missing file shows up.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // QVERIFY and QCOMPARE in a helper record the failure but return only from the helper, by
    // default. The same holds for startSim(), open() and the other void helpers of the fixture.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Save dialogs that look for a hidden text in memory at the moment they are
// asked, and then answer with a path.
class ScanningSaveDialogs : public FileDialogs {
public:
    ScanningSaveDialogs(const HiddenText& text, QString path)
        : text_(text), path_(std::move(path)) {}
    // Stays without a value until saveFile() has run. Comparing it with std::optional(false)
    // therefore proves two things at once: the dialog was asked, and the text was not in memory at
    // that moment.
    std::optional<bool> foundWhenAsked;

    QCoro::Task<std::optional<QString>> openFile(QWidget*, OpenFileRequest) override {
        // Answers as a cancelled dialog does; the export that uses this class asks only for a path
        // to save to.
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> saveFile(QWidget*, SaveFileRequest) override {
        // The scan must come before the answer. At this point the export is suspended waiting for
        // a path, which is the state the test wants to look at; after co_return it would go on and
        // write the file.
        foundWhenAsked = text_.inMemory();
        co_return path_;
    }

private:
    // Held by reference, since a copy would be one more object in memory carrying the text's data.
    // The HiddenText has to outlive the dialogs, so the test declares it before it creates and
    // installs them.
    const HiddenText& text_;
    QString path_;
};

} // namespace

// The temporary home, the certificates and the scripted file dialogs are made once in
// initTestCase() and shared by all tests. The station, its record, the VPN service and the
// dashboard are built anew by each test that needs them and torn down in cleanup(). The usual
// order is startSim(), startVpnService(), open(), unlock(), then the buttons of the page; the
// dashboard needs the station's address, and the preparation needs the unlocked session.
class TestRemoteAccess : public QObject {
    Q_OBJECT

    QTemporaryDir home_;
    // One path for the whole run, inside the temporary HOME. Both the child process and
    // vpnControl() use it, and the socket file is removed between tests.
    QString socket_;
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<StationSim> sim_;
    std::unique_ptr<CardsRecord> record_;
    std::unique_ptr<QProcess> vpn_;
    std::unique_ptr<Dashboard> dashboard_;
    // Not owned: installFileDialogs() took the object over. A test that installs other dialogs
    // must keep the returned ones and put them back, or this pointer dangles in the next init().
    ScriptedFileDialogs* files_ = nullptr;

    // Null while another page, or none, is current. open() waits until it is not, so that the
    // tests can use the result without a check.
    Administration* page() const { return qobject_cast<Administration*>(dashboard_->currentPage()); }
    DashboardLink* link() const { return dashboard_->link(); }
    ServerConsole* api() const { return dashboard_->console(); }

    void startSim(bool demo = false) {
        StationSim::Setup setup;
        setup.tls = certificates_.get();
        setup.demo = demo;
        sim_ = std::make_unique<StationSim>(setup);
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        // The record is built on the running station, so it comes after the readiness check, and
        // cleanup() drops it before the station.
        record_ = std::make_unique<CardsRecord>(*sim_);
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
    }

    void startVpnService() {
        // The wait below only looks for the file's existence. A socket file left by a killed
        // service would satisfy it at once, before the new process listens.
        QFile::remove(socket_);
        vpn_ = startChild(buildPath(QStringLiteral("tools/vpn-sim/vpn-sim")),
                          QStringList{QStringLiteral("--socket"), socket_});
        QVERIFY(waitUntil([this] { return QFile::exists(socket_); }));
    }

    // The qualification is needed: inside the class the plain name finds this one-argument member
    // and hides the namespace function.
    Json vpnControl(const Json& request) { return testing::vpnControl(socket_, request); }

    // A client on the VPS network, connected to the stand-in's broker, whose
    // tunnel the link has seen up with the hub at 10.77.0.1.
    void connectVpsClient() {
        // Works on a copy of the current settings so that the other members survive configure().
        // The order matters: the network choice is stored first, then the tunnel is brought up,
        // and only then does the link connect. Call it after startVpnService() and open(); it uses
        // the broker's plain port, not the TLS one.
        Json settings = link()->settings();
        settings["host"] = "127.0.0.1";
        settings["port"] = sim_->mqttPort();
        settings["vpn_enabled"] = true;
        finish(link()->configure(settings, std::nullopt));
        finish(link()->vpn.request("up"));
        finish(link()->connect(link()->settings(), QString()));
    }

    void open() {
        Preferences preferences;
        preferences.setServerUrl(sim_->httpUrl());
        preferences.sync();
        dashboard_ = std::make_unique<Dashboard>(3, std::nullopt, false);
        dashboard_->resize(1280, 800);
        dashboard_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dashboard_.get()));
        // Both conditions become true through the event loop, some time after the window is shown.
        // A login before the client has its id, or a button press before the page exists, would
        // have nothing to work with.
        QVERIFY(waitUntil([&] { return !api()->clientId().isEmpty() && page(); }));
        link()->attemptLimit = 3000ms;
        finish(api()->login(sim_->httpUrl(), "admin", kFirst));
        // A finished login does not yet mean that the station's state has arrived. Later steps
        // read the state, so its arrival is awaited separately.
        QVERIFY(waitUntil([&] { return api()->state() != nullptr; }));
    }

    void unlock() { unlockSecond(*api(), kSecond); }

    void pressButton(const QString& label) { pressUsable(page(), label); }

    // The profile buttons sit in the collapsed "Резервная копия сервера" group.
    void openBackupGroup() {
        auto* group = page()->findChild<ExpandableGroup*>("backup-group");
        QVERIFY(group);
        // The press toggles the group, so it is sent only when the group is collapsed; an
        // unconditional press would close a group that is already open and hide its buttons.
        if (!group->isExpanded())
            press(group->header());
        QVERIFY(group->isExpanded());
    }

    QString finished(std::chrono::milliseconds limit = 30s) {
        // The result of the wait is dropped on purpose: after a timeout the message shown at that
        // moment is returned and the caller's comparison reports it. The wait ends at once when
        // the page is not busy, so call this only after the press that begins an action and after
        // its dialogs have been answered.
        waitUntil([&] { return !page()->busy(); }, limit);
        return page()->message();
    }

    // Start through the page: the station starts this client (and the node
    // when the scope says so), then the link connects.
    void startThroughPage() {
        press(page()->findChild<QPushButton*>("global-start"));
        QVERIFY(answerForm(kStartTitle, {{"Отдельный второй пароль", kSecond}}));
        QCOMPARE(finished(), QString("Старт выполнен для выбранных функций."));
        // The page's message tells that the start was carried out, while the link's connection may
        // still be under way. Tests that publish right afterwards rely on this second wait; on
        // failure the link's own status text is printed.
        QVERIFY2(waitUntil([&] { return link()->connected(); }, 15s), qPrintable(link()->statusText()));
    }

    void prepareVps() {
        pressButton("Подготовить проверку MQTT через VPS");
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        // An enabled save button means that the plan has no obstacle left. Saving only stores the
        // preparation, nothing runs yet, so a test that wants to verify calls startThroughPage()
        // next. It presupposes unlock(), because the second password is not answered here.
        QVERIFY(plan->saveButton()->isEnabled());
        press(plan->saveButton());
        QCOMPARE(finished(), QString("Проверка VPS подготовлена без запуска. Теперь нажмите Старт и "
                                     "подтвердите второй пароль заново."));
    }

private slots:
    void initTestCase() {
        QVERIFY(home_.isValid());
        QDir(home_.path()).mkpath(QStringLiteral("Data"));
        // HOME is redirected before init() opens the stored settings for the first time, so paths
        // derived from it lie in the temporary directory from here on.
        qputenv("HOME", (home_.path() + QStringLiteral("/Data")).toUtf8());
        socket_ = home_.path() + QStringLiteral("/Data/vpn.sock");
        certificates_ = std::make_unique<TestCertificates>();
        QVERIFY(certificates_->valid());
        auto files = std::make_unique<ScriptedFileDialogs>();
        // The raw pointer is taken before the move hands the object over; afterwards the local
        // unique_ptr is empty.
        files_ = files.get();
        installFileDialogs(std::move(files));
    }

    void init() {
        // Runs before each test and each data row. Without it a server address or client setting
        // stored by one test would reach the next, whose station listens elsewhere.
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        files_->answers.clear();
        files_->saved.clear();
        files_->opened.clear();
    }

    void cleanup() {
        // Runs after failed tests too, so every object may be missing. The stop goes first because
        // it still needs the dashboard's link and the running station; then the dashboard goes
        // before the services it talks to, so that it does not react to their disappearance.
        if (dashboard_ && link()->runIntent())
            finish(link()->stopSelected());
        dashboard_.reset();
        if (vpn_) {
            vpn_->kill();
            vpn_->waitForFinished();
            vpn_.reset();
        }
        QFile::remove(socket_);
        // The record was constructed on the station and therefore goes first.
        record_.reset();
        sim_.reset();
        // Qt owns an installed proxy factory and deletes it when it is replaced. Passing null
        // removes what a test has set, so that the next test starts without a proxy.
        QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    }

    // Prepared, started over TLS, verified end to end; then refused as completed.
    void vpsVerificationPassesOnce() {
        startSim();
        startVpnService();
        open();
        unlock();
        prepareVps();
        QVERIFY(link()->vpsTest);
        QCOMPARE_JSON(link()->settings()["tls"], Json(true));
        QCOMPARE_JSON(link()->settings()["port"], Json(sim_->mqttTlsPort()));
        QVERIFY(api()->controlServer());
        startThroughPage();
        QVERIFY(link()->usesVps());

        pressButton("Проверить MQTT и архив через VPS");
        const QString verified = finished(40s);
        // Only the beginning is compared, because the rest of the message varies from run to run.
        // The topic is then looked for separately, taken from the preparation's own description.
        QVERIFY2(verified.startsWith("ПРОВЕРЕНО через VPS: MQTT TLS к ГЭС, публикация и входящий приём "),
                 qPrintable(verified));
        QVERIFY(verified.contains("Топик: " + qstr((*link()->vpsTest)["topic"].get<std::string>())));
        QCOMPARE_JSON((*link()->vpsTest)["completed"], Json(true));
        // The expired command: issued 120 s and expiring 60 s before the echo's moment.
        const QList<Json> commands = sentOn(*link(), qstr((*link()->vpsTest)["command_topic"].get<std::string>()));
        // The valid echo is sent first and the expired command second. With t as the echo's
        // moment, the second is issued at t - 120 and expires at t - 60, while the echo expires at
        // t + 30, which gives the differences 120 and 90 below. They are compared for equality, so
        // both commands have to be computed from one reading of the clock.
        QCOMPARE(commands.size(), 2);
        QCOMPARE_JSON(Json(commands[0]["issued_at"].get<double>() - commands[1]["issued_at"].get<double>()),
                      Json(120.0));
        QCOMPARE_JSON(Json(commands[0]["expires_at"].get<double>() - commands[1]["expires_at"].get<double>()),
                      Json(90.0));

        // The first run set "completed" in the description, and the page refuses a second run
        // because of it. A new verification needs a new preparation.
        pressButton("Проверить MQTT и архив через VPS");
        QCOMPARE(finished(), QString("Exception: Этот тест уже завершён; для новой проверки подготовьте "
                                     "новый профиль"));
    }

    // A station that never reports the expired command: about 12 s, the step
    // named; the next run sends the same command ids and, once reported, passes.
    void silentExpiryFailsNamingTheStep() {
        startSim();
        startVpnService();
        open();
        unlock();
        prepareVps();
        startThroughPage();
        // The option is changed only after the start, so that preparation and start run against a
        // normal station and the failure can come from the verification alone.
        finish(api()->requestAt(sim_->httpUrl(), "/sim/options", Json{{"report_expired", false}}, false));
        QElapsedTimer clock;
        clock.start();
        pressButton("Проверить MQTT и архив через VPS");
        QCOMPARE(finished(40s), QString("Exception: Нет подтверждения: отклонение просроченной команды"));
        const qint64 waited = clock.elapsed();
        // The lower bound sits just under the 12 s wait and shows that the step was really waited
        // for rather than given up early. The clock also covers the steps before it, so the upper
        // bound leaves plenty of room for a slow machine.
        QVERIFY2(waited > 11500 && waited < 25000, qPrintable(QString::number(waited)));
        // The member may be absent as well as false after a failure; value() with a default
        // accepts both.
        QVERIFY(!(*link()->vpsTest).value("completed", false));

        const QString commandTopic = qstr((*link()->vpsTest)["command_topic"].get<std::string>());
        const QList<Json> first = sentOn(*link(), commandTopic);
        QCOMPARE(first.size(), 2);
        finish(api()->requestAt(sim_->httpUrl(), "/sim/options", Json{{"report_expired", true}}, false));
        pressButton("Проверить MQTT и архив через VPS");
        QVERIFY(finished(40s).startsWith("ПРОВЕРЕНО через VPS"));
        const QList<Json> all = sentOn(*link(), commandTopic);
        // Two commands per run, oldest first, so indexes 2 and 3 belong to the second run. Their
        // ids equal those at 0 and 1 because the ids are part of the preparation and not made anew
        // for each run, while the two ids of one run must differ for their answers to be told
        // apart.
        QCOMPARE(all.size(), 4);
        QCOMPARE_JSON(all[2]["id"], first[0]["id"]);
        QCOMPARE_JSON(all[3]["id"], first[1]["id"]);
        QVERIFY(first[0]["id"] != first[1]["id"]);
    }

    // An archive that records the test message only after 5 s is still confirmed.
    void lateArchiveRowIsConfirmed() {
        startSim();
        startVpnService();
        open();
        unlock();
        prepareVps();
        startThroughPage();
        // Together with the 30000 ms of archiveThatNeverConfirmsIsNotVerified() this brackets the
        // archive wait: 5 s must still be tolerated, 30 s must not.
        finish(api()->requestAt(sim_->httpUrl(), "/sim/options", Json{{"archive_delay_ms", 5000}}, false));
        pressButton("Проверить MQTT и архив через VPS");
        const QString verified = finished(40s);
        QVERIFY2(verified.startsWith("ПРОВЕРЕНО через VPS"), qPrintable(verified));
    }

    // A preparation whose second password is cancelled prepares nothing and
    // says so, though the description of an earlier preparation is still held.
    void cancelledPreparationReportsNoSuccess() {
        startSim();
        open();
        unlock();
        prepareVps();
        // Description and settings are copied by value. References would show whatever the second
        // attempt wrote, and the comparisons at the end would hold in any case.
        const Json earlier = *link()->vpsTest;
        const Json settings = link()->settings();
        // A new session: the station asks for the second password again.
        finish(api()->logout());
        finish(api()->login(sim_->httpUrl(), "admin", kFirst));
        QVERIFY(waitUntil([&] { return api()->state() != nullptr; }));
        pressButton("Подготовить проверку MQTT через VPS");
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        press(plan->saveButton());
        // The plan itself is accepted; only the second password is cancelled. The page must then
        // end with the neutral "Готово" and not with the preparation's success text, which a mere
        // check for an existing description would produce.
        QVERIFY(cancelForm(kSecondTitle));
        QCOMPARE(finished(), QString("Готово"));
        QCOMPARE_JSON(*link()->vpsTest, earlier);
        QCOMPARE_JSON(link()->settings(), settings);
    }

    // The journal still holds the station's rejection of an expired command
    // sent before; a station that no longer reports them does not verify on it.
    void staleRejectionDoesNotVerify() {
        startSim();
        startVpnService();
        open();
        unlock();
        prepareVps();
        startThroughPage();
        const Json test = *link()->vpsTest;
        const QString rejectedTopic = qstr(test["expired_result_topic"].get<std::string>());
        // Builds by hand the command the verification would send later: the same prepared id,
        // issued at now - 120 and expired since now - 60. The station's rejection therefore
        // carries everything the verification looks for, except that it came too early.
        const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        Json expired = Json::object();
        expired["id"] = test["expired_id"];
        expired["action"] = "test.echo";
        expired["issued_at"] = now - 120.0;
        expired["expires_at"] = now - 60.0;
        expired["value"] = "earlier";
        link()->publishTest(qstr(test["command_topic"].get<std::string>()),
                            QString::fromUtf8(dumpJson(expired)));
        // The rejection has to be in the journal before reporting is switched off. Otherwise the
        // test could pass simply because no stale entry was there to mislead the verification.
        QVERIFY(waitUntil([&] {
            for (const JournalEntry& entry : link()->messages())
                if (entry.direction == "in" && entry.topic == rejectedTopic &&
                    entry.payload.contains("expired_or_invalid_ttl"))
                    return true;
            return false;
        }));
        finish(api()->requestAt(sim_->httpUrl(), "/sim/options", Json{{"report_expired", false}},
                                false));
        pressButton("Проверить MQTT и архив через VPS");
        // Only a rejection that arrives after the run's own expired command may count, so the run
        // must end like silentExpiryFailsNamingTheStep(), in spite of the matching older entry.
        QCOMPARE(finished(40s),
                 QString("Exception: Нет подтверждения: отклонение просроченной команды"));
        QVERIFY(!(*link()->vpsTest).value("completed", false));
    }

    // An empty station address from the VPN service is refused in so many
    // words; the login, the management address and the client stay as they were.
    void emptyStationAddressIsRefused_data() {
        // The second row shows that an address made of blanks counts as empty; a plain test for
        // length zero would let it through.
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << "";
        QTest::newRow("blanks") << "  ";
    }
    void emptyStationAddressIsRefused() {
        QFETCH(QString, address);
        // Whatever the action makes of it, nothing leaves loopback: any other
        // address meets a closed loopback port.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 nowhere = closed.serverPort();
        closed.close();
        QNetworkProxyFactory::setApplicationProxyFactory(new GatewayOnly(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), nowhere)));
        startSim();
        QFile::remove(socket_);
        // The address is given on the command line, so it is empty from the service's first
        // answer. startVpnService() passes no state, which is why the child is started here
        // directly.
        Json state = Json::object();
        state["station_address"] = utf8(address);
        vpn_ =
            startChild(buildPath(QStringLiteral("tools/vpn-sim/vpn-sim")),
                       QStringList{QStringLiteral("--socket"), socket_, QStringLiteral("--state"),
                                   QString::fromUtf8(dumpJson(state))});
        QVERIFY(waitUntil([this] { return QFile::exists(socket_); }));
        open();
        Json settings = link()->settings();
        // Without a CA the action would stop earlier, with the message
        // vpsVerificationNeedsAPreparedStart() expects, and never reach the station address.
        settings["ca_pem"] = utf8(certificates_->caPem());
        finish(link()->configure(settings, std::nullopt));
        const QString token = api()->token();
        // Guards the comparison further down: two empty tokens would also be equal, without
        // showing that the login survived.
        QVERIFY(!token.isEmpty());
        pressButton("Подключиться к управлению ГЭС через VPS");
        QCOMPARE(finished(),
                 QString("Exception: Служба VPN сообщила пустой адрес ГЭС; укажите «Адрес ГЭС "
                         "VPN» в профиле туннеля этого компьютера"));
        QCOMPARE(api()->token(), token);
        QCOMPARE(api()->managementUrl(), sim_->httpUrl());
        QCOMPARE(Preferences().serverUrl(), sim_->httpUrl());
        QCOMPARE_JSON(link()->settings(), settings);
    }

    // An archive that never records the test message within the verification: the
    // path is not reported verified, and nothing after the archive step is sent.
    void archiveThatNeverConfirmsIsNotVerified() {
        startSim();
        startVpnService();
        open();
        unlock();
        prepareVps();
        startThroughPage();
        // The delay outlasts the verification's archive wait but the run still ends within the 40
        // s given to finished(), so the outcome compared is the verification's own and not a
        // timeout of the test.
        finish(api()->requestAt(sim_->httpUrl(), "/sim/options", Json{{"archive_delay_ms", 30000}},
                                false));
        pressButton("Проверить MQTT и архив через VPS");
        const QString outcome = finished(40s);
        QCOMPARE(outcome,
                 QString("Exception: Телеметрия получена, но запись архива не подтверждена"));
        QVERIFY(!(*link()->vpsTest).value("completed", false));
        const QString commandTopic = qstr((*link()->vpsTest)["command_topic"].get<std::string>());
        // The commands follow the archive step. An empty list shows that the run stopped there and
        // did not merely report the failure at its end.
        QVERIFY(sentOn(*link(), commandTopic).isEmpty());
    }

    void vpsVerificationNeedsAPreparedStart() {
        // Neither the VPN service nor unlock() is used: both actions must refuse on their own
        // preconditions, the first for want of a prepared start and the second for want of a CA.
        startSim();
        open();
        pressButton("Проверить MQTT и архив через VPS");
        QCOMPARE(finished(), QString("Exception: Подготовьте тест VPS и выполните защищённый Старт"));
        pressButton("Подключиться к управлению ГЭС через VPS");
        QCOMPARE(finished(), QString("Exception: Сначала выберите доверенный CA ГЭС в настройках клиента "
                                     "или импортируйте профиль"));
    }

    // The demo preparation: 30 bindings demo topic + "#" + key, local demo off;
    // the period takes a point decimal only.
    void demoPreparationAndPeriod() {
        startSim();
        open();
        unlock();
        // Switches the demo on first, so that the check that the local demo is off afterwards can
        // only succeed through the preparation.
        link()->setDemo(true);
        QCOMPARE(page()->findChild<QLabel*>("demo-publisher")->text(),
                 QString("Publisher: остановлен • Linux-сервер • seq —"));
        QCOMPARE(page()->findChild<QLabel*>("demo-topic")->text(),
                 QString("Топик: demo/ST1/snapshot • период 1.0 с"));
        pressButton("Подготовить Linux-имитацию для этого клиента");
        auto* plan = openDialog<PlanDialog>();
        QVERIFY(plan);
        press(plan->saveButton());
        QCOMPARE(finished(), QString("Linux-имитация подготовлена. Нажмите Старт и подтвердите отдельный "
                                     "второй пароль."));
        const Json& settings = link()->settings();
        const std::string topic = settings["demo_topic"].get<std::string>();
        QCOMPARE(qstr(topic), QString("demo/ST1/snapshot"));
        QCOMPARE(settings["bindings"].size(), std::size_t(30));
        int index = 0;
        // The size was checked just before, which keeps the index inside demoTags. The bindings
        // must come in the order of that table, and each is the topic, "#" and its own key: a key
        // K is bound to "demo/ST1/snapshot#K".
        for (const auto& [key, value] : settings["bindings"].items()) {
            QCOMPARE(qstr(key), QString::fromLatin1(demoTags[std::size_t(index++)]));
            QCOMPARE(qstr(value.get<std::string>()), qstr(topic + "#" + key));
        }
        QVERIFY(!link()->localDemo());
        QVERIFY(link()->networkDemo());
        QVERIFY(api()->controlServer());
    }

    void periodTakesAPointDecimal_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        QTest::addColumn<double>("stored");
        // Refused rows expect the stored period to remain 1.0. "inf" is a case of its own because
        // number parsers commonly accept it, although no timer can run at such a period; blanks
        // around a valid number are trimmed instead of refused.
        QTest::newRow("comma") << "0,5" << "FormatException: Ожидалось число с точкой: «0,5»" << 1.0;
        QTest::newRow("point") << "0.5" << "Готово" << 0.5;
        QTest::newRow("blanks around") << " 2.5 " << "Готово" << 2.5;
        QTest::newRow("not finite") << "inf" << "FormatException: Ожидалось число с точкой: «inf»" << 1.0;
    }
    void periodTakesAPointDecimal() {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        QFETCH(double, stored);
        startSim();
        open();
        unlock();
        pressButton("Период публикации Linux");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        QCOMPARE(fieldText(form->field("Период, секунды")), QString("1.0"));
        QVERIFY(answerForm("Частота источника имитации", {{"Период, секунды", typed}}));
        QCOMPARE(finished(), message);
        // The local state may predate the change, so it is fetched again. An absent interval
        // counts as 1.0, which fits the refused rows; the accepted rows store 0.5 or 2.5 and
        // cannot pass through that default.
        finish(api()->refresh());
        QCOMPARE((*api()->state())["config"]["demo"].value("interval", 1.0), stored);
    }

    // Export of a direct client: the save dialog offers the suggested name, the
    // file decrypts to exactly the access document; a cancelled save writes nothing.
    void portableExportOfADirectClient() {
        startSim();
        open();
        unlock();
        Json settings = link()->settings();
        settings["host"] = "127.0.0.1";
        settings["port"] = sim_->mqttPort();
        settings["source"] = "lan";
        // A planted address that must not reach the file: further down the document has to name
        // the station really used, and the client section must not contain this member at all.
        settings["management_url"] = "http://elsewhere.invalid";
        finish(link()->configure(settings, std::nullopt));
        finish(link()->connect(link()->settings(), QString()));
        QVERIFY(link()->connected());

        QTemporaryDir out;
        const QString path = out.filePath("chosen.talvero");
        // One answer is used for each dialog: the first attempt is cancelled, the second receives
        // the path. The same path serves both, so the check after the first attempt really shows
        // that nothing was written.
        files_->answers = {std::nullopt, path};
        for (int attempt = 0; attempt < 2; ++attempt) {
            press(page()->findChild<QPushButton*>("export-client-file"));
            QVERIFY(answerForm("Один защищённый файл клиентского доступа",
                               {{"Пароль файла", kFilePassword}, {"Повтор пароля файла", kFilePassword}}));
            const QString message = finished(60s);
            QCOMPARE(files_->saved.size(), attempt + 1);
            QCOMPARE(files_->saved.last().suggestedName, QString("talvero-client.talvero"));
            if (attempt == 0) {
                QCOMPARE(message, QString("Готово"));
                QVERIFY(!QFile::exists(path));
            } else {
                QVERIFY(message.startsWith("Сохранён один защищённый файл."));
            }
        }
        const Json document =
            PortableClientFile::decrypt(PortableClientFile::parseEncryptedFile(readAll(path)), kFilePassword);
        QStringList members;
        for (const auto& [key, value] : document.items())
            members << qstr(key);
        // Compares the exact list in its order, so that an additional member fails as well as a
        // missing one. Anything newly added to the access document has to be entered here
        // deliberately.
        QCOMPARE(members, QStringList({"format", "version", "role", "client", "mqtt_password", "network",
                                       "source_management_url", "management_ca"}));
        const Json direct = Json{{"kind", "direct"}};
        QCOMPARE_JSON(document["network"], direct);
        QCOMPARE_JSON(document["source_management_url"], Json(utf8(sim_->httpUrl())));
        QVERIFY(!document["client"].contains("management_url"));
        // Empty because the client was connected with an empty password above; the member itself
        // is still present.
        QCOMPARE_JSON(document["mqtt_password"], Json(""));
    }

    void portableExportBadInput_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("message");
        // Nine characters, one below the minimum. Together with the next row this shows that
        // length and repetition lead to the same message.
        QTest::newRow("short password") << "123456789" << "123456789" << "grant"
                                        << "Exception: Пароль файла: минимум 10 символов и совпадающий повтор.";
        QTest::newRow("different repeat") << kFilePassword << kFilePassword + "x" << "grant"
                                          << "Exception: Пароль файла: минимум 10 символов и совпадающий повтор.";
        // Characters outside the BMP are two UTF-16 units each; they count once,
        // as encrypt() counts them, and are refused before anything is spent.
        const QString outside = QString::fromUtf8("😀");
        // Five characters make ten UTF-16 units, so a check on QString::size() would accept
        // exactly this password.
        QTest::newRow("5 characters outside the BMP")
            << outside.repeated(5) << outside.repeated(5) << "grant"
            << "Exception: Пароль файла: минимум 10 символов и совпадающий повтор.";
        QTest::newRow("9 characters outside the BMP")
            << outside.repeated(9) << outside.repeated(9) << "grant"
            << "Exception: Пароль файла: минимум 10 символов и совпадающий повтор.";
        // Ten characters, 20 units, are enough. The gateway is set to refuse, so its message
        // proves that the password check was passed while the test still expects no file, like the
        // other rows.
        QTest::newRow("10 characters outside the BMP")
            << outside.repeated(10) << outside.repeated(10) << "refuse"
            << "Exception: Шлюз не разрешил создать переносимый доступ. Исходный клиент не "
               "изменён.";
        QTest::newRow("gateway refuses") << kFilePassword << kFilePassword << "refuse"
                                         << "Exception: Шлюз не разрешил создать переносимый доступ. Исходный "
                                            "клиент не изменён.";
        QTest::newRow("gateway garbage") << kFilePassword << kFilePassword << "garbage"
                                         << "Exception: Не подтверждено ограниченное право регистрации.";
        QTest::newRow("another kind") << kFilePassword << kFilePassword << "other-kind"
                                      << "Exception: Не подтверждено ограниченное право регистрации.";
    }
    // A client on the VPS network asks the gateway (through the loopback
    // proxy) before anything is built: a refusal leaves no file.
    void portableExportBadInput() {
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(QString, gateway);
        QFETCH(QString, message);
        GatewaySim gatewaySim;
        QVERIFY2(gatewaySim.ready(), qPrintable(gatewaySim.output()));
        gatewaySim.setAnswer(gateway);
        QNetworkProxyFactory::setApplicationProxyFactory(new GatewayOnly(gatewaySim.proxy()));
        startSim();
        startVpnService();
        open();
        unlock();
        connectVpsClient();
        QTemporaryDir out;
        const QString path = out.filePath("chosen.talvero");
        files_->answers = {path};
        press(page()->findChild<QPushButton*>("export-client-file"));
        QVERIFY(answerForm("Один защищённый файл клиентского доступа",
                           {{"Пароль файла", password}, {"Повтор пароля файла", repeat}}));
        QCOMPARE(finished(30s), message);
        QVERIFY(files_->saved.isEmpty());
        QVERIFY(!QFile::exists(path));
        // Repeats the rule of the export to predict its traffic. For "123456789" nothing may be
        // sent at all; for ten characters outside the BMP one authorisation and one gateway
        // request are due, even though the gateway then refuses. A wrong password must not use up
        // either of them.
        const bool asked = password == repeat && PortableClientFile::characterCount(password) >= 10;
        QCOMPARE(record_->posts("/settings/authorize"), asked ? 1 : 0);
        QCOMPARE(gatewaySim.requests().size(), std::size_t(asked ? 1 : 0));
    }

    // Step 6 while the periodic status refresh is on its way: the export waits
    // for that answer and asks the gateway at the hub it names, not at the one
    // of the status before.
    void portableExportWaitsForTheRefreshInFlight() {
        GatewaySim gatewaySim;
        QVERIFY2(gatewaySim.ready(), qPrintable(gatewaySim.output()));
        gatewaySim.setAnswer("grant");
        QNetworkProxyFactory::setApplicationProxyFactory(new GatewayOnly(gatewaySim.proxy()));
        startSim();
        startVpnService();
        open();
        unlock();
        connectVpsClient();
        QCOMPARE(stringMember(link()->vpn.status(), "hub_address"), QString("10.77.0.1"));

        // The hub moves; the next status request is held in flight.
        QVERIFY(
            vpnControl(
                Json{{"action", "sim_set"}, {"hub_address", "10.77.0.9"}, {"hold_status", true}})
                .is_object());
        QVERIFY(waitUntil(
            [&] {
                // A sim_set without further members changes nothing and serves to read the state.
                // The test goes on only once a status request is actually being held.
                const Json state = vpnControl(Json{{"action", "sim_set"}});
                return state.is_object() && state.value("held_status", 0) > 0;
            },
            15s));
        // The link still knows the old hub since the answer is held back. This is the moment at
        // which a hasty export would use the wrong address.
        QCOMPARE(stringMember(link()->vpn.status(), "hub_address"), QString("10.77.0.1"));

        QTemporaryDir out;
        const QString path = out.filePath("chosen.talvero");
        files_->answers = {path};
        press(page()->findChild<QPushButton*>("export-client-file"));
        QVERIFY(
            answerForm("Один защищённый файл клиентского доступа",
                       {{"Пароль файла", kFilePassword}, {"Повтор пароля файла", kFilePassword}}));
        // The authorisation comes before the gateway is asked. Seeing it proves that the export
        // has reached the step at which it must wait for the status.
        QVERIFY(waitUntil([&] { return record_->posts("/settings/authorize") == 1; }, 15s));
        // An export that does not wait asks the gateway now, at the old hub.
        waitUntil([&] { return !gatewaySim.requests().empty(); }, 2s);
        QVERIFY(vpnControl(Json{{"action", "sim_set"}, {"hold_status", false}}).is_object());

        QVERIFY(finished(30s).startsWith("Сохранён один защищённый файл."));
        const Json seen = gatewaySim.requests();
        // Exactly one request: an additional one at the old hub during the two seconds above would
        // show up here, and the target below tells which hub was asked.
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(qstr(seen[0]["target"]), QString("http://10.77.0.9:8790/grant"));
        const Json document = PortableClientFile::decrypt(
            PortableClientFile::parseEncryptedFile(readAll(path)), kFilePassword);
        QCOMPARE_JSON(document["network"]["hub_address"], Json("10.77.0.9"));
    }

    // The typed file password is gone from memory once the file is sealed,
    // while the save dialog is still open, and stays gone: typed key by key from
    // a text the test holds only hidden.
    void portableExportLeavesNoFilePasswordBehind() {
        startSim();
        open();
        unlock();
        Json settings = link()->settings();
        settings["host"] = "127.0.0.1";
        settings["port"] = sim_->mqttPort();
        finish(link()->configure(settings, std::nullopt));
        finish(link()->connect(link()->settings(), QString()));
        QVERIFY(link()->connected());

        const HiddenText password;
        QTemporaryDir out;
        const QString path = out.filePath("chosen.talvero");
        // The raw pointer is kept because ownership passes to installFileDialogs() while the
        // result is read later. The scripted dialogs it returns are held here so that files_ stays
        // valid.
        auto scanning = std::make_unique<ScanningSaveDialogs>(password, path);
        ScanningSaveDialogs* dialogs = scanning.get();
        std::unique_ptr<FileDialogs> scripted = installFileDialogs(std::move(scanning));
        // A failing check returns from the middle of the test, so the scripted dialogs are put
        // back by a guard. It runs before the HiddenText is destroyed, to which the scanning
        // dialogs hold a reference.
        const auto restore = qScopeGuard([&] { installFileDialogs(std::move(scripted)); });

        press(page()->findChild<QPushButton*>("export-client-file"));
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        for (const char* label : {"Пароль файла", "Повтор пароля файла"}) {
            auto* field = qobject_cast<QLineEdit*>(form->field(label));
            QVERIFY(field);
            field->setFocus();
            // Each character is typed singly. Setting the field's text would need a complete
            // readable string in the test itself, and the scan would then find the test's own
            // copy.
            for (qsizetype i = 0; i < password.size(); ++i)
                QTest::keyClick(field, password.at(i));
        }
        // Checks the scan itself: with both fields filled the text must be found. Without this, a
        // search that never finds anything would satisfy the two negative checks that follow.
        QVERIFY(password.inMemory());
        press(form->applyButton());
        QVERIFY(finished(60s).startsWith("Сохранён один защищённый файл."));
        QCOMPARE(dialogs->foundWhenAsked, std::optional(false));
        // This last scan has to precede the call of text() below, which puts the password into
        // memory in readable form again.
        QVERIFY(!password.inMemory());
        // It was the file's password.
        const Json document = PortableClientFile::decrypt(
            PortableClientFile::parseEncryptedFile(readAll(path)), password.text());
        QVERIFY(document.is_object());
    }

    void portableImportKeepsTheConnection() {
        startSim();
        open();
        const QString token = api()->token();
        press(page()->findChild<QPushButton*>("import-client-file"));
#if defined(Q_OS_MACOS)
        QCOMPARE(finished(), QString("Exception: Автоматическая регистрация из единого клиентского файла "
                                     "сейчас поддержана на Linux. Экспорт настроенного клиента доступен на "
                                     "этом устройстве."));
#else
        // The open dialog is cancelled: nothing happens.
        QCOMPARE(finished(), QString("Готово"));
        // No answer was scripted, which the dialogs treat as a cancel; the count shows that the
        // dialog was nevertheless opened once.
        QCOMPARE(files_->opened.size(), 1);
        QCOMPARE(files_->opened.first().nameFilters, QStringList("Файл доступа TALVERO (*.talvero)"));
#endif
        // Whatever the platform's outcome, the session must be untouched: the same token, the same
        // station and no client stop left on hold.
        QCOMPARE(api()->token(), token);
        QCOMPARE(api()->managementUrl(), sim_->httpUrl());
        QVERIFY(!api()->holdClientStop());
    }

    // Plain and protected export; import of the protected package with a wrong
    // and the right password, the preview, applied without start.
    void profileExportAndImport() {
        startSim();
        open();
        unlock();
        QTemporaryDir out;
        const QString plainPath = out.filePath("plain.json");
        const QString packagePath = out.filePath("package.talvero");

        openBackupGroup();
        files_->answers = {plainPath};
        pressButton("Сохранить серверный профиль");
        auto* kind = openDialog<ProfileKindDialog>();
        QVERIFY(kind);
        press(kind->plainButton());
        QCOMPARE(finished(), "Конфигурационный файл сохранён: " + plainPath);
        QCOMPARE(files_->saved.last().suggestedName, QString("talvero-profile.json"));
        const QByteArray plain = readAll(plainPath);
        // The file is indented by two spaces, a form meant to be readable, as opposed to the
        // protected package.
        QVERIFY(plain.startsWith("{\n  \""));

        pressButton("Сохранить серверный профиль");
        kind = openDialog<ProfileKindDialog>();
        press(kind->protectedButton());
        // The repeat differs in its last digit only. No file answer is scripted for this attempt,
        // since the mismatch must end it before a path matters.
        QVERIFY(answerForm("Защита переносимого пакета",
                           {{"Пароль пакета", "пакет-пароль-1"}, {"Повтор пароля", "пакет-пароль-2"}}));
        QCOMPARE(finished(), QString("Exception: Пароли пакета не совпадают"));

        files_->answers = {packagePath};
        pressButton("Сохранить серверный профиль");
        kind = openDialog<ProfileKindDialog>();
        press(kind->protectedButton());
        QVERIFY(answerForm("Защита переносимого пакета",
                           {{"Пароль пакета", "пакет-пароль-1"}, {"Повтор пароля", "пакет-пароль-1"}}));
        QCOMPARE(finished(), "Конфигурационный файл сохранён: " + packagePath);
        QCOMPARE(files_->saved.last().suggestedName, QString("talvero-profile.talvero"));
        // The marker of the envelope shows that the package was written in protected form and not
        // as the plain profile under another suffix.
        QVERIFY(parseJsonObject(readAll(packagePath)).value()["format"] == "talvero-encrypted-profile");

        // A wrong package password: the server's refusal, nothing applied.
        files_->answers = {packagePath};
        pressButton("Восстановить серверный профиль");
        QVERIFY(answerForm("Предварительная проверка файла", {{"Пароль пакета", "неверный-пароль"}}));
        QVERIFY(finished().startsWith("Неверный пароль пакета или файл повреждён"));
        // The count covers the whole test so far, so nothing may have been applied yet; after the
        // right password it must be exactly one.
        QCOMPARE(record_->posts("/profile/apply"), 0);

        // The right one: the preview, then applied without start.
        files_->answers = {packagePath};
        pressButton("Восстановить серверный профиль");
        QVERIFY(answerForm("Предварительная проверка файла", {{"Пароль пакета", "пакет-пароль-1"}}));
        auto* preview = openDialog<ProfilePreviewDialog>();
        QVERIFY(preview);
        QStringList lines;
        // Other labels of the dialog are left out by their object names, so the positions checked
        // below count only preview lines and warnings. value() gives an empty string beyond the
        // end, which lets a shorter preview fail in a comparison instead of aborting the program.
        for (QLabel* label : preview->findChildren<QLabel*>())
            if (label->objectName() == "preview-line" || label->objectName() == "preview-warning")
                lines << label->text();
        QCOMPARE(lines.value(0), QString("Только клиент этой копии"));
        QVERIFY2(lines.value(1).startsWith("ID исходного узла: ST1\nID после импорта: "), qPrintable(lines.value(1)));
        QVERIFY(lines.value(2).startsWith("Брокер: "));
        QVERIFY(lines.value(3).startsWith("MQTT-пользователи: "));
        QVERIFY(lines.value(4).startsWith("Архив: "));
        QVERIFY(lines.value(7).startsWith("Импорт НЕ запускает работу."));
        QCOMPARE(lines.last(), QString("Адрес localhost относится к компьютеру, на котором запущена эта копия. "
                                       "Для удалённого брокера проверьте адрес или подготовленный туннель."));
        press(preview->applyButton());
        QCOMPARE(finished(), QString("Конфигурация импортирована. Работа остановлена. Проверьте "
                                     "предупреждения и нажмите Старт, когда будете готовы."));
        QCOMPARE(record_->posts("/profile/apply"), 1);
        // The import leaves everything at rest, seen from three sides: no connection, no intention
        // to run that would reconnect later, and no control of the server.
        QVERIFY(!link()->connected());
        QVERIFY(!link()->runIntent());
        QVERIFY(!api()->controlServer());
    }

    void profileImportBadFiles_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // Valid JSON whose top level is not an object, which needs a different message from text
        // that is no JSON at all.
        QTest::newRow("a list") << QByteArray("[1, 2]") << "FormatException: Файл профиля должен быть JSON-объектом";
        QTest::newRow("truncated") << QByteArray("{\"format\": \"talvero-encrypted-pro")
                                   << "FormatException: Файл профиля не является JSON";
        QTest::newRow("not UTF-8") << QByteArray("{\"a\": \"\xff\"}") << "FormatException: Файл профиля не в кодировке UTF-8";
        // Far beyond the limit of 64 levels. The depth has to be refused before a recursive parser
        // descends into it, since 200,000 nested calls could exhaust the stack.
        QTest::newRow("nested 200 000 levels deep")
            << QByteArray("{\"a\": ") + QByteArray(200'000, '[') + QByteArray(200'000, ']') + "}"
            << "FormatException: Файл профиля вложен глубже 64 уровней";
        // Braces at both ends with blanks between them make this a valid empty object of 8388609
        // bytes, so its size is the only thing that can be refused.
        QByteArray over(kMaxFile + 1, ' ');
        over[0] = '{';
        over[over.size() - 1] = '}';
        QTest::newRow("one byte over 8 MiB") << over << "Exception: Файл больше 8 МБ или недоступен";
    }
    void profileImportBadFiles() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        startSim();
        open();
        QTemporaryDir out;
        const QString path = out.filePath("profile.json");
        writeAll(path, bytes);
        openBackupGroup();
        files_->answers = {path};
        pressButton("Восстановить серверный профиль");
        QCOMPARE(finished(), message);
        QVERIFY(noDialog());
        // All these files are refused on the client's side: no form appears, and the server is
        // never asked for a preview.
        QCOMPARE(record_->posts("/profile/preview"), 0);
    }

    // Exactly 8 MiB is read: the form comes (a plain profile: no password field).
    void profileOfExactlyTheLimitIsRead() {
        startSim();
        open();
        QTemporaryDir out;
        const QString path = out.filePath("profile.json");
        // The same valid empty object as in the oversized row, one byte shorter, so the two tests
        // together pin the limit to the byte.
        QByteArray bytes(kMaxFile, ' ');
        bytes[0] = '{';
        bytes[bytes.size() - 1] = '}';
        writeAll(path, bytes);
        openBackupGroup();
        files_->answers = {path};
        pressButton("Восстановить серверный профиль");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        QCOMPARE(form->title(), QString("Предварительная проверка файла"));
        QVERIFY(!form->field("Пароль пакета"));
        // Reaching the form is the proof that the file was accepted; cancelling ends the action
        // without sending the profile on.
        QVERIFY(cancelForm("Предварительная проверка файла"));
        QCOMPARE(finished(), QString("Готово"));
    }

private:
    // 8 * 1024 * 1024 bytes, the largest size still accepted. The limit is written out here
    // instead of being taken from the page, so a change there makes these tests fail.
    static constexpr qsizetype kMaxFile = 8388608;
};

// Builds the application object and runs the private slots. The class with Q_OBJECT is defined in
// a source file and not a header, so its moc output has to be included after it.
QTEST_MAIN(TestRemoteAccess)
#include "test_remote_access.moc"
