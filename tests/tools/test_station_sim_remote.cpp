// The stand-in station server as the peer of the remote-access cards: the VPS
// test path over TLS (test description, archive, echo, expired-command report,
// and the faults that make them late or silent), the demo preparation, the
// access authorisation and protected server profiles. The client side is the
// real telemetry link and station API client.

#include "common/failures.h"
#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/test_link_await.h"
#include "support/station_sim_fixture.h"

#include <QDateTime>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// The second password. Each station here first gets it through /setup-secondary, and a session
// must then repeat it to /unlock before the station accepts the changes tested below.
const QString kSecond = QStringLiteral("второй-пароль-10");
// The shared console carries this id before it logs in, and the profile test sends the same value
// with export and with preview or apply.
const QString kClientId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Starts from an explicit JSON object, so an empty list gives {} and not null. Members are
// assigned in order, so a repeated key keeps its last value.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json result = Json::object();
    for (const auto& [key, value] : members)
        result[key] = value;
    return result;
}

// When stringMember finds nothing the result is an empty string, so a comparison with a real value
// simply fails. A test that needs the member to be present must also check isEmpty().
QString text(const Json& object, const char* key) {
    return stringMember(object, key).value_or(QString());
}

// An incoming journal entry on `topic` whose JSON payload has `member` == expected.
bool journalMatch(const DashboardLink& link, const QString& topic, const char* member,
                  const Json& expected) {
    for (const JournalEntry& entry : link.messages()) {
        if (entry.direction != QLatin1String("in") || entry.topic != topic)
            continue;
        // A payload that is not a JSON object is passed over, not treated as an error: the journal
        // also holds the bare number markers that the tests publish.
        const std::optional<Json> payload = parseJsonObject(entry.payload.toUtf8());
        if (payload && payload->contains(member) && (*payload)[member] == expected)
            return true;
    }
    return false;
}

// Compares the whole payload as text, for markers that are not JSON. The link publishes to a topic
// it also subscribes to, so requiring direction "in" means the broker really delivered the message
// back; our own outgoing entry does not count.
bool received(const DashboardLink& link, const QString& topic, const QString& payload) {
    for (const JournalEntry& entry : link.messages())
        if (entry.direction == QLatin1String("in") && entry.topic == topic && entry.payload == payload)
            return true;
    return false;
}

// Builds the JSON text of a station command. Both times are in seconds since the epoch, the unit
// nowSeconds() returns, and the caller picks them to make the command live or expired.
QString command(const QString& id, double issuedAt, double expiresAt, const QString& value,
                const char* action = "test.echo") {
    Json c = Json::object();
    c["id"] = utf8(id);
    c["action"] = action;
    c["issued_at"] = issuedAt;
    c["expires_at"] = expiresAt;
    c["value"] = utf8(value);
    return QString::fromUtf8(dumpJson(c));
}

// The division is done on integers before the conversion, so the result is a whole second, rounded
// down: 1700000000999 ms gives 1700000000.0.
double nowSeconds() { return double(QDateTime::currentMSecsSinceEpoch() / 1000); }

} // namespace

// Runs one TLS station, one logged-in console and one telemetry link through all tests. Qt Test
// calls the slots in the order declared here, and the journal, the archive and the station options
// carry over from one to the next, so tests use distinct markers and restore any option they
// change.
class TestStationSimRemote : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void changesNeedTheSecondPassword_data();
    void changesNeedTheSecondPassword();
    void vpsTestDescriptionNamesTheTlsListener();
    void vpsPathWorksEndToEndOverTls();
    void lateArchiveAndSilentExpiry();
    void demoPreparationNamesTheTlsListener();
    void protectedProfileNeedsItsPassword_data();
    void protectedProfileNeedsItsPassword();
    void plainBrokerRefusesTheVpsPath();

private:
    bool archived(const QString& topic, const QString& payload);
    void unlock();
    // The VPS test description and the link connected as the VPS test sets it up.
    void connectVpsClient();

    // The station setup gets a plain pointer to this object, so it is declared before sim_:
    // members are destroyed in reverse order and the certificates outlive the station.
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<StationSim> sim_;
    ServerConsole console_;
    std::unique_ptr<DashboardLink> link_;
    // The VPS test description, fetched once by connectVpsClient() and empty until then. Its
    // topics, command ids and credentials are shared by the tests that use the link.
    Json test_;
};

void TestStationSimRemote::initTestCase() {
    certificates_ = std::make_unique<TestCertificates>();
    // A failed check in initTestCase makes Qt Test skip every test function, so none of them runs
    // against a station that did not start.
    QVERIFY(certificates_->valid());
    StationSim::Setup setup;
    setup.tls = certificates_.get();
    sim_ = std::make_unique<StationSim>(setup);
    QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
    console_.setClientId(kClientId);
    finish(console_.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    // The second password has to exist before any unlock() call can succeed, so it is set here
    // once for the whole run.
    finish(console_.action(QStringLiteral("/setup-secondary"),
                           object({{"admin_password", "kerbo"}, {"password", utf8(kSecond)}})));
    link_ = std::make_unique<DashboardLink>();
    link_->attemptLimit = 3000ms;
}

void TestStationSimRemote::cleanupTestCase() {
    // The link is created last in initTestCase, so it is still null when a check there has
    // returned early.
    if (link_)
        link_->dispose();
}

// Confirms the second password for the shared console's session. Tests that need it call this
// themselves and do not rely on an earlier test having done so.
void TestStationSimRemote::unlock() {
    finish(console_.action(QStringLiteral("/unlock"),
                           object({{"username", "admin"}, {"password", utf8(kSecond)}})));
}

// Fetches the archive anew on every call and then looks for an exact topic and payload. Inside
// waitUntil this makes each poll a fresh request, so a row that is written late is still found.
bool TestStationSimRemote::archived(const QString& topic, const QString& payload) {
    finish(console_.archive());
    for (const Json& row : console_.archiveRows())
        if (text(row, "topic") == topic && text(row, "payload") == payload)
            return true;
    return false;
}

void TestStationSimRemote::changesNeedTheSecondPassword_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("settings/authorize") << "/settings/authorize" << QByteArray("{}");
    QTest::newRow("test-client") << "/test-client" << QByteArray(R"({"transport":"vps"})");
    QTest::newRow("demo/prepare") << "/demo/prepare" << QByteArray("{}");
}

void TestStationSimRemote::changesNeedTheSecondPassword() {
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    // A session of its own that has not confirmed the second password.
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    // The same path and body are sent before and after the unlock. The first must fail with a
    // message naming the second password and the second must succeed, which shows that the missing
    // confirmation was the only obstacle.
    const QString failure = failureText(console.request(path, *parseJsonObject(body)));
    QVERIFY2(failure.contains(QStringLiteral("второй пароль")), qPrintable(failure));
    finish(console.action(QStringLiteral("/unlock"),
                          object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    const Json answer = finish(console.request(path, *parseJsonObject(body)));
    QVERIFY(answer.is_object());
    finish(console.logout());
}

void TestStationSimRemote::vpsTestDescriptionNamesTheTlsListener() {
    unlock();
    const Json test =
        finish(console_.request(QStringLiteral("/test-client"), object({{"transport", "vps"}})));
    // Presence is checked before any value is read, and the key serves as the failure message, so
    // a missing member is reported by name.
    for (const char* key : {"host", "vpn_port", "ca_pem", "username", "password", "topic",
                            "result_topic", "expired_result_topic", "command_topic", "command_id",
                            "expired_id"})
        QVERIFY2(test.contains(key), key);
    QVERIFY(test["tls"] == true);
    // The stand-in's address inside the VPN is loopback: nothing leaves this machine.
    QCOMPARE(text(test, "host"), QStringLiteral("127.0.0.1"));
    QVERIFY(test["vpn_port"] == sim_->mqttTlsPort());
    QCOMPARE(text(test, "ca_pem"), certificates_->caPem());
    // text() turns a missing value into an empty string, so this rejects both absent and blank
    // credentials.
    QVERIFY(!text(test, "username").isEmpty() && !text(test, "password").isEmpty());
    // The live and the expired command are told apart by id, so the two must differ.
    QVERIFY(text(test, "command_id") != text(test, "expired_id"));
}

// Safe to call from every test that needs the link: the description is requested only while test_
// is empty, and an open connection is kept. Whichever test runs first, even alone, does the work.
void TestStationSimRemote::connectVpsClient() {
    if (test_.empty()) {
        unlock();
        test_ = finish(console_.request(QStringLiteral("/test-client"), object({{"transport", "vps"}})));
    }
    if (link_->connected())
        return;
    // The client as the VPS test configures it: TLS with the station CA, the test account.
    Json settings = DashboardLink::defaultSettings();
    settings["source"] = "vps";
    settings["host"] = test_["host"];
    settings["port"] = test_["vpn_port"];
    settings["tls"] = true;
    settings["ca_pem"] = test_["ca_pem"];
    settings["username"] = test_["username"];
    // The checks read incoming journal entries only, so each topic they wait on must be subscribed
    // here. The command topic is left out because the tests only publish to it.
    settings["filters"] = Json::array({test_["topic"], test_["result_topic"], test_["expired_result_topic"]});
    settings["bindings"] = object({{"test_value", test_["topic"]}});
    finish(link_->connect(settings, text(test_, "password")));
    QVERIFY2(link_->connected(), qPrintable(link_->statusText()));
}

void TestStationSimRemote::vpsPathWorksEndToEndOverTls() {
    connectVpsClient();
    // A QVERIFY that fails inside connectVpsClient() returns from that helper alone, so the
    // connection is checked again here to stop this test as well.
    QVERIFY(link_->connected());
    const QString topic = text(test_, "topic");
    // The current time in milliseconds sets this run's message apart from others in the journal
    // and archive. It is also sent as the command value below, so the echo can be traced to this
    // run.
    const QString marker = QString::number(QDateTime::currentMSecsSinceEpoch());
    link_->publishTest(topic, marker);
    QVERIFY(waitUntil([&] { return received(*link_, topic, marker); }));
    QVERIFY(waitUntil([&] { return archived(topic, marker); }));

    const double now = nowSeconds();
    const QString commands = text(test_, "command_topic");
    // Issued now and valid for 30 seconds, so the station should run it and return the marker on
    // the result topic.
    link_->publishTest(commands, command(text(test_, "command_id"), now, now + 30.0, marker));
    const QString results = text(test_, "result_topic");
    QVERIFY(waitUntil([&] {
        return journalMatch(*link_, results, "status", "ok") &&
               journalMatch(*link_, results, "value", utf8(marker));
    }));
    // With now = 1000 the command is issued at 880 and expires at 940. Its lifetime is a positive
    // 60 seconds, so the only thing wrong with it is that it ended a minute ago.
    link_->publishTest(commands, command(text(test_, "expired_id"), now - 120.0, now - 60.0, marker));
    QVERIFY(waitUntil([&] {
        return journalMatch(*link_, text(test_, "expired_result_topic"), "reason",
                            "expired_or_invalid_ttl");
    }));
}

void TestStationSimRemote::lateArchiveAndSilentExpiry() {
    connectVpsClient();
    QVERIFY(link_->connected());
    // These options act on the station shared by all tests, so they are put back at the end of
    // this one.
    finish(console_.requestAt(sim_->httpUrl(), QStringLiteral("/sim/options"),
                              object({{"archive_delay_ms", 1500}, {"report_expired", false}}),
                              false));
    const QString topic = text(test_, "topic");
    // The suffix keeps this marker distinct from the one in the end-to-end test, whose rows are
    // still in the same archive.
    const QString marker = QString::number(QDateTime::currentMSecsSinceEpoch()) + "-late";
    link_->publishTest(topic, marker);
    QVERIFY(waitUntil([&] { return received(*link_, topic, marker); }));
    // The station has the message as soon as we do, but its archive row comes later.
    QVERIFY(!archived(topic, marker));
    QVERIFY(waitUntil([&] { return archived(topic, marker); }));

    // An expired command goes unreported; a later one of another kind still is,
    // so the silence is the handler's choice and not a lost connection.
    const QString rejected = text(test_, "expired_result_topic");
    const double now = nowSeconds();
    const QString commands = text(test_, "command_topic");
    link_->publishTest(commands, command(QStringLiteral("late-expired"), now - 120.0, now - 60.0, marker));
    // Its times are valid and only the action is unknown, so its rejection does not depend on
    // report_expired. It is sent second, so its report shows that the station has already got past
    // the expired command.
    link_->publishTest(commands, command(QStringLiteral("late-other"), now, now + 30.0, marker, "test.other"));
    QVERIFY(waitUntil([&] { return journalMatch(*link_, rejected, "id", "late-other"); }));
    // Absence means something only after the wait above; checked earlier, it would pass merely
    // because no report had arrived yet.
    QVERIFY(!journalMatch(*link_, rejected, "id", "late-expired"));

    finish(console_.requestAt(sim_->httpUrl(), QStringLiteral("/sim/options"),
                              object({{"archive_delay_ms", 0}, {"report_expired", true}}), false));
    // Repeats the expired command under a new id, so the match can come only from a report made
    // after reporting was switched back on.
    link_->publishTest(commands, command(QStringLiteral("late-expired-2"), now - 120.0, now - 60.0, marker));
    QVERIFY(waitUntil([&] { return journalMatch(*link_, rejected, "id", "late-expired-2"); }));
}

void TestStationSimRemote::demoPreparationNamesTheTlsListener() {
    unlock();
    const Json demo = finish(console_.request(QStringLiteral("/demo/prepare"), Json::object()));
    QCOMPARE(text(demo, "host"), QStringLiteral("127.0.0.1"));
    QVERIFY(demo["port"] == sim_->mqttTlsPort());
    QCOMPARE(text(demo, "ca_pem"), certificates_->caPem());
    QVERIFY(!text(demo, "username").isEmpty() && !text(demo, "password").isEmpty());
    QCOMPARE(text(demo, "topic"), QStringLiteral("demo/ST1/snapshot"));
    QCOMPARE(text(demo, "status_topic"), QStringLiteral("demo/ST1/status"));
}

void TestStationSimRemote::protectedProfileNeedsItsPassword_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("tampered");
    // The first four rows must be refused and the last two accepted. The altered row has the right
    // password, so it shows that damaged data is refused even then.
    QTest::newRow("preview, wrong password") << "/profile/preview" << "другой-пароль" << false;
    QTest::newRow("apply, wrong password") << "/profile/apply" << "другой-пароль" << false;
    QTest::newRow("apply, no password") << "/profile/apply" << "" << false;
    QTest::newRow("apply, altered secrets") << "/profile/apply" << "пакет-пароль-1" << true;
    QTest::newRow("preview, right password") << "/profile/preview" << "пакет-пароль-1" << false;
    QTest::newRow("apply, right password") << "/profile/apply" << "пакет-пароль-1" << false;
}

void TestStationSimRemote::protectedProfileNeedsItsPassword() {
    QFETCH(QString, path);
    QFETCH(QString, password);
    QFETCH(bool, tampered);
    unlock();
    // Works on a local copy of the link's settings. The management address is added so that the
    // apply case can check that it does not come back.
    Json client = link_->settings();
    client["management_url"] = utf8(sim_->httpUrl());
    const Json exported = finish(console_.request(
        QStringLiteral("/profile/export"),
        object({{"client", client}, {"full", true}, {"password", "пакет-пароль-1"},
                {"include_private", false}, {"client_password", "mqtt-secret"},
                {"client_id", utf8(kClientId)}})));
    Json profile = exported["profile"];
    QVERIFY(profile["format"] == "talvero-encrypted-profile");
    // The client password went into the export request, so finding it in the profile text would
    // mean that it was stored unencrypted.
    QVERIFY(!dumpJson(profile).contains("mqtt-secret"));
    if (tampered) {
        std::string cipher = profile["secrets"]["ciphertext"].get<std::string>();
        // A leading '0' becomes '1' and any other character becomes '0', so the text always
        // changes while its length stays the same.
        cipher[0] = cipher[0] == '0' ? '1' : '0';
        profile["secrets"]["ciphertext"] = cipher;
    }
    Json request = object({{"profile", profile}, {"password", utf8(password)}, {"mode", "restore"},
                           {"include_server", false}, {"client_id", utf8(kClientId)},
                           {"allow_private", false}});
    // Both paths take the same body, except that apply also names the station.
    if (path.endsWith(QLatin1String("apply")))
        request["clone_id"] = "ST1";
    // Having the right password is not enough: the altered row passes the first half of this test
    // and fails the second.
    const bool right = password == QStringLiteral("пакет-пароль-1") && !tampered;
    Json answer;
    QString failure;
    try {
        // The failure is kept as text instead of ending the test, because for four of the six rows
        // it is the expected result.
        answer = finish(console_.request(path, request));
    } catch (const std::exception& error) {
        failure = textForm(error);
    }
    if (!right) {
        // A wrong password, a missing one and altered data must all give this same message, so the
        // answer does not reveal which it was. The text ends with the full request address, for
        // example the station URL followed by /profile/apply.
        QCOMPARE(failure, QStringLiteral("Неверный пароль пакета или файл повреждён (HTTP 400)\nAPI: ") +
                              sim_->httpUrl() + path);
        return;
    }
    QVERIFY2(failure.isNull(), qPrintable(failure));
    if (path.endsWith(QLatin1String("apply"))) {
        // This value was sent only at export and was not readable in the profile, so getting it
        // back shows that the secrets were really decrypted.
        QCOMPARE(text(answer, "client_password"), QStringLiteral("mqtt-secret"));
        QVERIFY(!answer["client"].contains("management_url"));
    } else {
        QCOMPARE(text(answer, "source_station"), QStringLiteral("ST1"));
    }
}

void TestStationSimRemote::plainBrokerRefusesTheVpsPath() {
    // A separate station with the default setup, which has no certificates. The shared one cannot
    // serve here because it was started with TLS.
    StationSim plain;
    QVERIFY2(plain.ready(), qPrintable(plain.output()));
    ServerConsole console;
    finish(console.login(plain.httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(console.action(QStringLiteral("/setup-secondary"),
                          object({{"admin_password", "kerbo"}, {"password", utf8(kSecond)}})));
    // Unlocking first rules out the second-password refusal, so the failures below can only
    // concern the missing TLS listener.
    finish(console.action(QStringLiteral("/unlock"),
                          object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    for (const char* path : {"/test-client", "/demo/prepare"}) {
        const QString failure = failureText(console.request(
            QString::fromLatin1(path), path == std::string_view("/test-client")
                                           ? object({{"transport", "vps"}})
                                           : Json::object()));
        // Only the beginning is compared, since the failure text goes on with the request address,
        // as the profile test shows.
        QVERIFY2(failure.startsWith(QStringLiteral(
                     "На ГЭС не настроен TLS-listener MQTT: клиент через VPS подключается только по TLS (HTTP 409)")),
                 qPrintable(failure));
    }
    // The safe test profile of a plain broker is still offered, without TLS.
    const Json safe = finish(console.request(QStringLiteral("/test-client"), Json::object()));
    QVERIFY(safe["tls"] == false);
    QVERIFY(safe["vpn_port"] == plain.mqttPort());
    finish(console.logout());
}

// Runs the tests under QCoreApplication, which gives the network code its event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestStationSimRemote)
#include "test_station_sim_remote.moc"
