// The stand-in station server as a peer: its demo frames pass the receiver's
// parser, its test command handler answers, its archive records test telemetry,
// and its second-password rules hold.

#include "common/failures.h"
#include "common/json.h"
#include "model/linux_demo.h"
#include "services/console.h"
#include "support/station_sim_fixture.h"

#include <QDateTime>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <mosquitto.h>
#include <mutex>
#include <vector>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// The receipt time is kept because LinuxDemoFrame::parse takes it along with the payload and
// topic.
struct Message {
    QString topic;
    QByteArray payload;
    QDateTime received;
};

// A plain MQTT subscriber on the stand-in's broker.
class Subscriber {
public:
    // The callbacks are set before connecting, so none of the early events is lost. The library is
    // a C interface: the lambdas capture nothing and get this object back through the user pointer
    // given to mosquitto_new. They run on the network thread that mosquitto_loop_start creates.
    Subscriber(quint16 port, const QStringList& filters) : filters_(filters) {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        // Subscribing here rather than after mosquitto_connect means the broker has accepted the
        // session first, and a reconnect subscribes again. The 1 is the quality of service.
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
            if (rc != 0)
                return;
            auto* subscriber = static_cast<Subscriber*>(self);
            for (const QString& filter : subscriber->filters_)
                mosquitto_subscribe(m, nullptr, filter.toUtf8().constData(), 1);
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Subscriber*>(self)->subscribed_ = true;
        });
        // The library frees the message after the callback, so topic and payload are copied into
        // the entry. The lock is needed because the test thread reads the vector at the same time.
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* subscriber = static_cast<Subscriber*>(self);
            std::lock_guard lock(subscriber->mutex_);
            subscriber->messages_.push_back(
                {QString::fromUtf8(m->topic),
                 QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                 QDateTime::currentDateTime()});
        });
        // This blocks until the connection is made or fails; the accepted session is handled
        // later, on the thread started next. The 30 is the keepalive in seconds.
        mosquitto_connect(client_, "127.0.0.1", port, 30);
        mosquitto_loop_start(client_);
    }
    // Disconnecting first lets the network thread end by itself, since loop_stop without force
    // waits for it. Only then can the client be destroyed without a callback still using it or
    // this object.
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    bool waitSubscribed() { return waitUntil([this] { return subscribed_.load(); }); }
    // Sent with quality of service 1 and not retained, so a subscriber that comes later does not
    // get it.
    void publish(const QString& topic, const QByteArray& payload) {
        mosquitto_publish(client_, nullptr, topic.toUtf8().constData(), int(payload.size()),
                          payload.constData(), 1, false);
    }
    // Returns copies, in order of arrival, so the caller can go on using them after the lock is
    // released while the network thread adds more. The scan compares whole topics, without MQTT
    // wildcards.
    std::vector<Message> messages(const QString& topic) {
        std::lock_guard lock(mutex_);
        std::vector<Message> found;
        for (const Message& m : messages_)
            if (m.topic == topic)
                found.push_back(m);
        return found;
    }

private:
    QStringList filters_;
    mosquitto* client_ = nullptr;
    // Written on the network thread and read by waitSubscribed on the test thread, hence atomic.
    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// The second password that secondPasswordGuardsChanges sets on the shared station. Later tests
// unlock with it, so they depend on that test having run.
const QString kSecond = QStringLiteral("второй-пароль-10");

// Builds an object explicitly, because the JSON library would otherwise guess between array and
// object from a nested brace list. A key given twice keeps its last value.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json result = Json::object();
    for (const auto& [key, value] : members)
        result[key] = value;
    return result;
}

// Runs the request and returns the text of its failure. An empty string means it succeeded, so a
// check such as contains("HTTP 400") also fails when a request that should be refused goes
// through.
QString failureOf(QCoro::Task<Json> task) {
    try {
        finish(std::move(task));
    } catch (const std::exception& error) {
        return textForm(error);
    }
    return QString();
}

// Status 0 stands for no usable answer: no connection, or a reply without an HTTP/1.1 start and a
// complete head.
struct RawReply {
    int status = 0;
    QByteArray body;
};

// One HTTP/1.1 request written as raw bytes, so that bodies no JSON library would
// write can be sent; the connection closes after the answer.
RawReply rawPost(quint16 port, const QString& path, const QByteArray& body) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    // With Connection: close the server's closing of the socket marks the end of the answer, so
    // the reply needs no length or chunk parsing.
    socket.write("POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    // Reads until the peer closes or 60 seconds pass. After a timeout the bytes that did arrive
    // are still examined.
    waitUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 60s);
    // Bytes can arrive between the last read in the loop and the disconnect, so the buffer is
    // emptied once more.
    answer += socket.readAll();
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 ") || headEnd < 0)
        return {};
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 413 ..." the three characters from index 9
    // are the status 413. The body starts 4 bytes after headEnd, past the blank line.
    return {answer.mid(9, 3).toInt(), answer.mid(headEnd + 4)};
}

// nested(3) gives [[[]]]: valid JSON whose depth is the argument and whose size is twice that in
// bytes.
QByteArray nested(int levels) { return QByteArray(levels, '[') + QByteArray(levels, ']'); }

} // namespace

class TestStationSim : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order declared here, after initTestCase. Most of them share
    // one station and one login, and the second password set by secondPasswordGuardsChanges is
    // used further down, so moving a slot can break others.
    void initTestCase();
    void demoFramesPassTheParser();
    void secondPasswordGuardsChanges();
    void runChecksSecondPasswordEveryTime();
    void echoHandlerAnswersAndRejectsExpired();
    void deepJsonIsRefusedNeverACrash();
    void requestBodiesAreCapped();
    void testTelemetryIsArchived();
    void badConfigurationIsRefusedAndLosesNothing();
    void vpnPlansMustBeCurrent_data();
    void vpnPlansMustBeCurrent();
    void serverProfileRoundTrip();
    void demoPrepareAndJoin();
    void passwordsSurviveRestartWithDataDirectory();
    void initialPasswordStateSurvivesRestart();
    void failedSaveChangesNothing();
    void damagedDataFileStopsTheStart_data();
    void damagedDataFileStopsTheStart();
    void usesAGivenBroker();
    void journalFiltersOfAddedRows_data();
    void journalFiltersOfAddedRows();
    void malformedJournalRowsAddNothing();
    void stateOverridesMergeIntoEveryStateDocument();

private:
    // Declared before console_, so it is destroyed after it and the station process outlives the
    // client that talks to it.
    std::unique_ptr<StationSim> sim_;
    ServerConsole console_;
};

void TestStationSim::initTestCase() {
    StationSim::Setup setup;
    setup.demo = true;
    sim_ = std::make_unique<StationSim>(setup);
    QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
    // The same id goes into later request bodies as client_id through console_.clientId().
    console_.setClientId(QStringLiteral("0123456789abcdef0123456789abcdef"));
    finish(console_.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    // These two flags are the starting point for the next tests: the initial password is in use
    // and there is no second one yet.
    QVERIFY((*console_.state())["default_password"] == true);
    QVERIFY((*console_.state())["secondary_configured"] == false);
}

void TestStationSim::demoFramesPassTheParser() {
    const QString topic = QStringLiteral("demo/ST1/snapshot");
    Subscriber subscriber(sim_->mqttPort(), {topic});
    QVERIFY(subscriber.waitSubscribed());
    // Three frames give at least two neighbouring pairs to compare below.
    QVERIFY(waitUntil([&] { return subscriber.messages(topic).size() >= 3; }, 15s));
    std::vector<LinuxDemoFrame> frames;
    for (const Message& message : subscriber.messages(topic)) {
        try {
            frames.push_back(LinuxDemoFrame::parse(message.payload, topic, message.received));
        } catch (const std::exception& error) {
            QFAIL(qPrintable(textForm(error) + "\n" + QString::fromUtf8(message.payload)));
        }
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const LinuxDemoFrame& a = frames[i - 1];
        const LinuxDemoFrame& b = frames[i];
        // Consecutive numbers within one stream id show that no frame was lost, repeated or
        // reordered, which the differences below rely on.
        QCOMPARE(b.sequence, a.sequence + 1);
        QCOMPARE(b.streamId, a.streamId);
        QCOMPARE(b.tag("generator_rpm"), 5 * b.tag("turbine_rpm"));
        // 0.2 turns per second at 480 rpm, in proportion to the speed.
        const double dt = b.tag("model_seconds") - a.tag("model_seconds");
        // The mean of both speeds stands for the whole interval. Going from 470 to 490 rpm in 2
        // model seconds gives a mean of 480, so the phase must grow by 0.2 * 480 / 480 * 2 = 0.4
        // turns, within 0.001.
        const double rpm = (a.tag("turbine_rpm") + b.tag("turbine_rpm")) / 2;
        QVERIFY(std::abs(b.tag("phase") - a.tag("phase") - 0.2 * rpm / 480 * dt) < 1e-3);
        for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "stator_temp"}) {
            QVERIFY(b.tag(key) > 20 && b.tag(key) < 90);
            // Temperatures may drift but not jump: with frames one model second apart the limit is
            // 0.5 * 1 + 0.1 = 0.6 degrees.
            QVERIFY(std::abs(b.tag(key) - a.tag(key)) < 0.5 * dt + 0.1);
        }
    }
}

void TestStationSim::secondPasswordGuardsChanges() {
    // One change request is tried in three states: with no second password set, with it set but
    // not entered, and after unlocking. Only the last may succeed.
    const Json services = object({{"service", "archive"}, {"enabled", true}});
    QVERIFY(failureOf(console_.request(QStringLiteral("/services"), services))
                .contains(QStringLiteral("второй пароль")));
    finish(console_.action(QStringLiteral("/setup-secondary"),
                           object({{"admin_password", "kerbo"}, {"password", utf8(kSecond)}})));
    QVERIFY((*console_.state())["secondary_configured"] == true);
    // Setting the second password does not unlock the session that set it.
    QVERIFY(failureOf(console_.request(QStringLiteral("/services"), services))
                .contains(QStringLiteral("второй пароль")));
    // The first password is not tried here; a wrong second one must be refused with a message that
    // names the second password.
    QVERIFY(failureOf(console_.request(QStringLiteral("/unlock"),
                                       object({{"username", "admin"}, {"password", "wrong"}})))
                .contains(QStringLiteral("второй пароль")));
    finish(console_.action(QStringLiteral("/unlock"),
                           object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    finish(console_.action(QStringLiteral("/services"), services));
    // Has no check of its own: finish() rethrows a refusal, which would fail the test.
    finish(console_.request(QStringLiteral("/settings/authorize"), Json::object()));
}

void TestStationSim::runChecksSecondPasswordEveryTime() {
    // The password travels in the body of each call. The session is still unlocked from the test
    // before, so the refusal of "wrong" below shows that /run does not rely on the unlock.
    auto run = [&](const char* action, const char* scope, const QString& password) {
        return console_.request(QStringLiteral("/run"),
                                object({{"action", action},
                                        {"client_id", utf8(console_.clientId())},
                                        {"scope", scope},
                                        {"username", "admin"},
                                        {"password", utf8(password)}}));
    };
    QVERIFY(failureOf(run("start", "client", QStringLiteral("wrong"))).contains("второй пароль"));
    const Json started = finish(run("start", "client", kSecond));
    // An absent client_password and an empty one both end up as an empty string and fail here.
    QVERIFY(!stringMember(started, "client_password").value_or(QString()).isEmpty());
    // The 4 s refresh may have a /state in flight here, asked before the Start:
    // refresh() waits for it and then asks again.
    finish(console_.refresh());
    // The "(none)" default makes an absent member visible in the failure message instead of
    // comparing as an empty string.
    QCOMPARE(stringMember(*console_.state(), "client_operation").value_or("(none)"),
             QStringLiteral("running"));
    // Starting with scope "client" must leave the station's own operation alone.
    QCOMPARE(stringMember(*console_.state(), "operation").value_or("(none)"),
             QStringLiteral("stopped"));
    // Stops what was started, so the shared station is left as it was found.
    finish(run("stop", "client", kSecond));
    finish(console_.refresh());
    QCOMPARE(stringMember(*console_.state(), "client_operation").value_or("(none)"),
             QStringLiteral("stopped"));
}

void TestStationSim::echoHandlerAnswersAndRejectsExpired() {
    const QString results = QStringLiteral("scada/ST1/results/test/echo");
    const QString rejected = QStringLiteral("scada/ST1/results/test/rejected");
    Subscriber subscriber(sim_->mqttPort(), {results, rejected});
    QVERIFY(subscriber.waitSubscribed());
    // Command times are seconds since the epoch with a fraction, so the milliseconds are divided
    // by 1000.0 and not by an integer.
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // The value is a string of digits, and the answer is compared as a string as well, so an echo
    // that turned it into a number would be noticed.
    auto command = [](const char* id, double issued, double expires) {
        Json c = Json::object();
        c["id"] = id;
        c["action"] = "test.echo";
        c["issued_at"] = issued;
        c["expires_at"] = expires;
        c["value"] = "1765000000000";
        return dumpJson(c);
    };
    // The first command is valid for another 30 seconds. The second was issued 120 seconds ago and
    // ran out 60 seconds ago, so its time limits are well formed but past.
    subscriber.publish(QStringLiteral("scada/ST1/commands/test/echo"), command("ok-1", now, now + 30));
    subscriber.publish(QStringLiteral("scada/ST1/commands/test/echo"),
                       command("old-1", now - 120, now - 60));
    // Answers and refusals come on separate topics, so it does not matter which of the two arrives
    // first.
    QVERIFY(waitUntil([&] {
        return !subscriber.messages(results).empty() && !subscriber.messages(rejected).empty();
    }));
    const Json answer = *parseJsonObject(subscriber.messages(results).front().payload);
    QCOMPARE(stringMember(answer, "status"), QStringLiteral("ok"));
    QCOMPARE(stringMember(answer, "value"), QStringLiteral("1765000000000"));
    // The ids tie each reply to its command: the fresh one was answered and the old one refused,
    // not the other way round.
    QCOMPARE(stringMember(answer, "id"), QStringLiteral("ok-1"));
    const Json refusal = *parseJsonObject(subscriber.messages(rejected).front().payload);
    QCOMPARE(stringMember(refusal, "reason"), QStringLiteral("expired_or_invalid_ttl"));
    QCOMPARE(stringMember(refusal, "id"), QStringLiteral("old-1"));
}

void TestStationSim::deepJsonIsRefusedNeverACrash() {
    // Request bodies, before any login and after.
    for (const QString& path : {QStringLiteral("/login"), QStringLiteral("/config")}) {
        // 100,000 levels make about 200,000 bytes, far below the 4 MiB body limit tested in
        // requestBodiesAreCapped. The refusal must therefore come from the depth, as status 400
        // and not 413.
        const RawReply reply =
            rawPost(sim_->httpPort(), path, R"({"username":"admin","password":)" + nested(100'000) + "}");
        QCOMPARE(reply.status, 400);
        QCOMPARE(stringMember(parseJsonObject(reply.body).value_or(Json::object()), "error"),
                 QStringLiteral("Тело запроса должно быть JSON-объектом"));
    }
    // The counterpart that must pass: 62 arrays inside the outer object make 63 levels, and the
    // login still succeeds. A depth limit set too low would show here.
    QCOMPARE(rawPost(sim_->httpPort(), QStringLiteral("/login"),
                     R"({"username":"admin","password":"kerbo","x":)" + nested(62) + "}")
                 .status,
             200);

    // A command whose value the echo would send back.
    const QString results = QStringLiteral("scada/ST1/results/test/echo");
    const QString rejected = QStringLiteral("scada/ST1/results/test/rejected");
    Subscriber subscriber(sim_->mqttPort(), {results, rejected});
    QVERIFY(subscriber.waitSubscribed());
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // The times are written with fixed notation and three decimals. The default format keeps six
    // significant digits and would turn the current time into a rounded value with an exponent.
    const QByteArray head = QStringLiteral(R"({"action":"test.echo","issued_at":%1,"expires_at":%2,)")
                                .arg(now, 0, 'f', 3)
                                .arg(now + 30, 0, 'f', 3)
                                .toUtf8();
    // The deep command goes first and a harmless one follows on the same topic, so the answer to
    // the second shows that the handler survived the first.
    subscriber.publish(QStringLiteral("scada/ST1/commands/test/echo"),
                       head + R"("id":"deep-1","value":)" + nested(100'000) + "}");
    subscriber.publish(QStringLiteral("scada/ST1/commands/test/echo"),
                       head + R"("id":"after-1","value":)" + nested(3) + "}");
    QVERIFY(waitUntil([&] {
        return !subscriber.messages(results).empty() && !subscriber.messages(rejected).empty();
    }));
    // The refusal carries invalid_json as its reason; its id is not checked, unlike in the expiry
    // test.
    const Json refusal = *parseJsonObject(subscriber.messages(rejected).front().payload);
    QCOMPARE(stringMember(refusal, "reason"), QStringLiteral("invalid_json"));
    const Json answer = *parseJsonObject(subscriber.messages(results).front().payload);
    QCOMPARE(stringMember(answer, "id"), QStringLiteral("after-1"));
    // The nested value must come back as the same structure, not as text.
    QVERIFY(answer["value"] == Json::parse("[[[]]]"));
    // A refresh without an error shows that the HTTP side still works after both kinds of deep
    // input.
    finish(console_.refresh());
    QVERIFY(console_.lastError().isEmpty());
}

// The highest resident memory of a process so far, in bytes.
qint64 peakMemory(qint64 pid) {
    // Linux keeps the peak in the VmHWM line, in kB: "VmHWM:  12345 kB" becomes 12345 * 1024 =
    // 12641280. If the process has gone or the line is absent the result is -1.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The whole file is read at once because entries under /proc report a size of zero.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

void TestStationSim::requestBodiesAreCapped() {
    const qint64 limit = 4 * 1024 * 1024;
    // Makes a valid login body of exactly the given size. The head has 46 bytes and the closing
    // quote and brace 2, so a size of 4194304 needs 4194256 filler characters.
    auto padded = [](qint64 size) {
        const QByteArray head = R"({"username":"admin","password":"kerbo","pad":")";
        return head + QByteArray(size - head.size() - 2, 'x') + "\"}";
    };
    // One byte over the limit is refused, while the exact limit passes below, which pins the
    // boundary as inclusive.
    RawReply reply = rawPost(sim_->httpPort(), QStringLiteral("/login"), padded(limit + 1));
    QCOMPARE(reply.status, 413);
    QCOMPARE(stringMember(*parseJsonObject(reply.body), "error"),
             QStringLiteral("Тело запроса больше 4194304 байт"));
    QCOMPARE(rawPost(sim_->httpPort(), QStringLiteral("/login"), padded(limit)).status, 200);

    // A server profile of 8 MiB, the most the client's import reads, gets through to the call.
    const QByteArray profile = R"({"profile":{"format":"talvero-profile","pad":")" +
                               QByteArray(8 * 1024 * 1024, 'p') + R"("},"password":"","mode":"clone"})";
    // rawPost sends no session, so the expected answer is the 403 of the login check. Getting that
    // and not 413 shows that the body, slightly over 8 MiB with its wrapper, passed the size
    // check.
    reply = rawPost(sim_->httpPort(), QStringLiteral("/profile/preview"), profile);
    QCOMPARE(reply.status, 403);
    QCOMPARE(stringMember(*parseJsonObject(reply.body), "error"),
             QStringLiteral("Требуется вход администратора"));
    // The same body sent to /config is too large: the higher allowance belongs to the profile path
    // and is not general.
    QCOMPARE(rawPost(sim_->httpPort(), QStringLiteral("/config"), profile).status, 413);

    // A huge body is refused without being kept: the stand-in's peak memory hardly moves.
    const qint64 before = peakMemory(sim_->processId());
    reply = rawPost(sim_->httpPort(), QStringLiteral("/login"), padded(96 * 1024 * 1024));
    QCOMPARE(reply.status, 413);
    const qint64 grown = peakMemory(sim_->processId()) - before;
    // The kernel's peak value does not go down again, so even a short-lived copy of the 96 MiB
    // body would show as growth beyond 16 MiB. The before > 0 part rejects a failed first reading,
    // which is -1.
    QVERIFY2(before > 0 && grown < 16 * 1024 * 1024, qPrintable(QString::number(grown)));
    finish(console_.refresh());
    QVERIFY(console_.lastError().isEmpty());
}

void TestStationSim::testTelemetryIsArchived() {
    // Unlocks again instead of counting on an earlier test's unlock, though the second password
    // itself must already be set.
    finish(console_.action(QStringLiteral("/unlock"),
                           object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    const Json description = finish(console_.request(QStringLiteral("/test-client"), Json::object()));
    const QString topic = stringMember(description, "topic").value_or(QString());
    QCOMPARE(topic, QStringLiteral("scada/ST1/telemetry/test/value"));
    // Checking key by key lets the failure message name the one that is absent.
    for (const char* key : {"tls", "username", "password", "host", "vpn_port", "ca_pem",
                            "result_topic", "expired_result_topic", "command_topic", "command_id",
                            "expired_id"})
        QVERIFY2(description.contains(key), key);

    // The connect is made before the constructor returns; the loop below repeats
    // its publication until the archive shows it.
    Subscriber publisher(sim_->mqttPort(), {});
    // The current time in milliseconds makes the payload unique, so a row archived earlier cannot
    // be taken for this one.
    const QByteArray marker = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    bool archived = false;
    // Up to 50 rounds with a pause of 100 ms give the archive at least 5 seconds. The value is
    // published in rounds 0, 10, 20, 30 and 40, because the first publication can come before the
    // connection is up.
    for (int attempt = 0; attempt < 50 && !archived; ++attempt) {
        if (attempt % 10 == 0)
            publisher.publish(topic, marker);
        // qWait keeps the event loop running during the pause.
        QTest::qWait(100);
        finish(console_.archive());
        for (const Json& row : console_.archiveRows())
            archived = archived || (stringMember(row, "topic") == topic &&
                                    stringMember(row, "payload") == QString::fromLatin1(marker) &&
                                    stringMember(row, "path").has_value());
    }
    QVERIFY(archived);
}

void TestStationSim::badConfigurationIsRefusedAndLosesNothing() {
    finish(console_.action(QStringLiteral("/unlock"),
                           object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    finish(console_.refresh());
    // An independent copy, so the later comparison is not made against the refreshed state itself.
    const Json before = (*console_.state())["config"];
    Json damaged = before;
    // Two members get a wrong type: text where a boolean belongs, and text in place of the archive
    // section.
    damaged["archive_enabled"] = "yes";
    damaged["archive"] = "none";
    const QString failure = failureOf(console_.request(
        QStringLiteral("/config"), object({{"config", damaged}, {"bridge_password", ""}})));
    QVERIFY2(failure.contains(QStringLiteral("HTTP 400")), qPrintable(failure));
    // The message has to name the offending member, so an operator can find it.
    QVERIFY(failure.contains(QStringLiteral("archive_enabled")));
    finish(console_.refresh());
    QVERIFY2(console_.lastError().isEmpty(), qPrintable(console_.lastError()));
    // The whole configuration is compared, so a change applied in part before the refusal would be
    // caught.
    QVERIFY((*console_.state())["config"] == before);

    // A valid change goes through whole, and user passwords never come back.
    Json changed = before;
    // The user is sent with a password, and the state read back must list the same user without
    // one.
    changed["broker"]["users"] = Json::array(
        {object({{"name", "plc"}, {"password", "secret-1"}, {"acl", Json::array()}})});
    finish(console_.action(QStringLiteral("/config"),
                           object({{"config", changed}, {"bridge_password", ""}})));
    const Json& users = (*console_.state())["config"]["broker"]["users"];
    QCOMPARE(users.size(), std::size_t(1));
    QVERIFY(!users[0].contains("password"));
}

void TestStationSim::vpnPlansMustBeCurrent_data() {
    QTest::addColumn<QString>("kind");
    // The text is the path prefix; the test appends /plan and /apply to it.
    QTest::newRow("server VPN side") << "/vpn";
    QTest::newRow("tunnel profile") << "/vpn/network";
}

void TestStationSim::vpnPlansMustBeCurrent() {
    QFETCH(QString, kind);
    finish(console_.action(QStringLiteral("/unlock"),
                           object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    // The two kinds take different profiles. Both use loopback addresses throughout.
    const Json profile =
        kind == "/vpn"
            ? object({{"enabled", true}, {"expose_broker", false}, {"address", "127.0.0.1"},
                      {"port", 8883}, {"cafile", ""}, {"certfile", ""}, {"keyfile", ""}})
            : object({{"endpoint", "127.0.0.1:51820"}, {"peer_public_key", "key"},
                      {"address", "127.0.0.1"}, {"station_address", "127.0.0.1"},
                      {"hub_address", "127.0.0.1"}, {"allowed_ips", Json::array({"127.0.0.1/32"})}});
    // The order is plan, then apply with the plan's id. A plan only describes the changes, and the
    // apply must quote it to prove that it is still the current one.
    const Json plan = finish(console_.request(kind + "/plan", object({{"profile", profile}})));
    for (const char* key : {"plan_id", "changes", "conflicts", "requires_stop", "warnings", "note"})
        QVERIFY2(plan.contains(key), key);
    QVERIFY(plan["conflicts"].empty());
    // An id that no plan returned is refused as a conflict, although the profile is the one just
    // planned.
    QVERIFY(failureOf(console_.request(kind + "/apply",
                                       object({{"profile", profile}, {"plan_id", "stale"}})))
                .contains(QStringLiteral("HTTP 409")));
    finish(console_.action(kind + "/apply", object({{"profile", profile}, {"plan_id", plan["plan_id"]}})));
    // The results live in different places: the server side under config.vpn, the tunnel profile
    // in a vpn member at the top level of the state.
    const Json& applied = kind == "/vpn" ? (*console_.state())["config"]["vpn"] : (*console_.state())["vpn"];
    QVERIFY(applied["address"] == "127.0.0.1");
    const Json again = finish(console_.request(kind + "/plan", object({{"profile", profile}})));
    // Planning the applied profile again must find nothing to change, so plans are worked out
    // against the present settings.
    QVERIFY(again["changes"].empty());
}

void TestStationSim::serverProfileRoundTrip() {
    finish(console_.action(QStringLiteral("/unlock"),
                           object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    // The management_url is put in on purpose: the check after /profile/apply expects it to be
    // gone.
    const Json client = object({{"host", "127.0.0.1"}, {"port", 1883}, {"management_url", "x"}});
    const Json exported = finish(console_.request(
        QStringLiteral("/profile/export"),
        object({{"client", client}, {"full", true}, {"password", "пакет-пароль-1"},
                {"include_private", false}, {"client_password", "mqtt-secret"},
                {"client_id", utf8(console_.clientId())}})));
    const Json profile = exported["profile"];
    QVERIFY(profile["format"] == "talvero-encrypted-profile");
    // Searches the whole dumped profile, so the client password may not appear in clear in any
    // member.
    QVERIFY(!QByteArray::fromStdString(profile.dump()).contains("mqtt-secret"));

    auto preview = [&](const char* password) {
        return console_.request(QStringLiteral("/profile/preview"),
                                object({{"profile", profile}, {"password", password},
                                        {"mode", "clone"}, {"include_server", false},
                                        {"client_id", utf8(console_.clientId())},
                                        {"allow_private", false}}));
    };
    // A wrong package password must give an error and not a preview of garbage or an empty
    // profile.
    QVERIFY(failureOf(preview("wrong")).contains(QStringLiteral("HTTP 400")));
    const Json shown = finish(preview("пакет-пароль-1"));
    QCOMPARE(stringMember(shown, "source_station"), QStringLiteral("ST1"));
    // In clone mode the preview proposes a new station id derived from the source, starting with
    // "ST1-", so that the copy does not share the original's id.
    QVERIFY(stringMember(shown, "station").value_or(QString()).startsWith(QLatin1String("ST1-")));
    for (const char* key : {"broker", "archive", "bridge", "client", "warnings"})
        QVERIFY2(shown.contains(key), key);
    QVERIFY(shown["client"]["host"] == "127.0.0.1");

    // Applying keeps the station id: the rest of this test program runs against ST1.
    const Json applied = finish(console_.request(
        QStringLiteral("/profile/apply"),
        object({{"profile", profile}, {"password", "пакет-пароль-1"}, {"mode", "restore"},
                {"include_server", false}, {"client_id", utf8(console_.clientId())},
                {"allow_private", false}, {"clone_id", "ST1"}})));
    // Values from the exported client section return through the encrypted package: the port
    // unchanged, the client password as given at export.
    QVERIFY(applied["client"]["port"] == 1883);
    QVERIFY(!applied["client"].contains("management_url"));
    QCOMPARE(stringMember(applied, "client_password"), QStringLiteral("mqtt-secret"));
}

void TestStationSim::demoPrepareAndJoin() {
    finish(console_.action(QStringLiteral("/unlock"),
                           object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    // Without a TLS listener there is nothing the prepared client could connect to
    // (preparation with TLS: test_station_sim_remote).
    QVERIFY(failureOf(console_.request(QStringLiteral("/demo/prepare"), Json::object()))
                .contains(QStringLiteral("TLS-listener MQTT")));
    // The request carries the second password itself, as /run does, and is refused with a wrong
    // one even though the session was unlocked above.
    auto join = [&](const QString& password) {
        return console_.request(QStringLiteral("/demo/join"),
                                object({{"client_id", utf8(console_.clientId())},
                                        {"username", "admin"},
                                        {"password", utf8(password)}}));
    };
    QVERIFY(failureOf(join(QStringLiteral("wrong"))).contains(QStringLiteral("второй пароль")));
    const Json joined = finish(join(kSecond));
    QVERIFY(joined["client"].is_object());
    // The station name is part of the topic, the same one that demoFramesPassTheParser subscribes
    // to.
    QVERIFY(joined["client"]["demo_topic"] == "demo/ST1/snapshot");
    QCOMPARE(joined["client"]["bindings"].size(), std::size_t(30));
    QVERIFY(joined["client_password"].is_string());
}

void TestStationSim::passwordsSurviveRestartWithDataDirectory() {
    // A directory and stations of its own, so changing the first password does not lock the shared
    // console out.
    QTemporaryDir data;
    StationSim::Setup setup;
    setup.dataDir = data.path();
    const QString newFirst = QStringLiteral("первый-пароль-10");
    {
        // The inner block ends the first process before the second one starts on the same data
        // directory.
        StationSim sim(setup);
        QVERIFY2(sim.ready(), qPrintable(sim.output()));
        ServerConsole console;
        finish(console.login(sim.httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
        finish(console.action(QStringLiteral("/change-password"),
                              object({{"old", "kerbo"}, {"password", utf8(newFirst)}})));
        QVERIFY((*console.state())["default_password"] == false);
        finish(console.logout());
    }
    StationSim restarted(setup);
    QVERIFY2(restarted.ready(), qPrintable(restarted.output()));
    ServerConsole console;
    // failureOf takes a task that yields Json and login's result is not used, so a small coroutine
    // wraps it. Its lambda captures by reference; the temporary lives until the full expression
    // ends, by which time failureOf has run the task to its end.
    QVERIFY(failureOf([&]() -> QCoro::Task<Json> {
                co_await console.login(restarted.httpUrl(), QStringLiteral("admin"),
                                       QStringLiteral("kerbo"));
                co_return Json::object();
            }())
                .contains(QStringLiteral("HTTP 401")));
    // The old password must fail and the new one work, which together show that the change was
    // stored and not merely forgotten.
    finish(console.login(restarted.httpUrl(), QStringLiteral("admin"), newFirst));
    QVERIFY((*console.state())["default_password"] == false);
    // Only hashes are stored: no password in clear in the data directory.
    QFile stored(data.filePath(QStringLiteral("station.json")));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    // Searched as UTF-8 bytes, since the password is Cyrillic text.
    QVERIFY(!stored.readAll().contains(newFirst.toUtf8()));
    finish(console.logout());
}

void TestStationSim::initialPasswordStateSurvivesRestart() {
    QTemporaryDir data;
    StationSim::Setup setup;
    setup.dataDir = data.path();
    // The first round writes the data file and the second starts from it. Without that write the
    // second start would be just another fresh one and prove nothing.
    for (int start = 0; start < 2; ++start) {
        StationSim sim(setup);
        QVERIFY2(sim.ready(), qPrintable(sim.output()));
        ServerConsole console;
        finish(console.login(sim.httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
        // The initial password is still in use after the write, so a stored copy of it must not be
        // reported as a changed one.
        QVERIFY2((*console.state())["default_password"] == true, start ? "after a restart" : "fresh");
        if (start == 0) // anything that writes the data file
            finish(console.action(QStringLiteral("/setup-secondary"),
                                  object({{"admin_password", "kerbo"}, {"password", utf8(kSecond)}})));
        finish(console.logout());
    }
}

void TestStationSim::failedSaveChangesNothing() {
    QTemporaryDir data;
    StationSim::Setup setup;
    setup.dataDir = data.path();
    // A separate station, because switching on failing saves would disturb the tests that share
    // sim_.
    StationSim sim(setup);
    QVERIFY2(sim.ready(), qPrintable(sim.output()));
    ServerConsole console;
    finish(console.login(sim.httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(console.action(QStringLiteral("/setup-secondary"),
                          object({{"admin_password", "kerbo"}, {"password", utf8(kSecond)}})));
    finish(console.action(QStringLiteral("/unlock"),
                          object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    // Copied before saves start to fail; each refused change is measured against it.
    const Json before = *console.state();
    // The switch can be turned on and off while the station runs, so failing and working saves are
    // tested in one session.
    auto failSaves = [&](bool on) {
        finish(console.requestAt(sim.httpUrl(), QStringLiteral("/sim/options"),
                                 object({{"fail_saves", on}}), false));
    };
    failSaves(true);

    Json config = before["config"];
    config["archive"]["days"] = 7;
    const QString newFirst = QStringLiteral("первый-пароль-10");
    const std::vector<std::pair<QString, Json>> changes{
        {QStringLiteral("/services"), object({{"service", "archive"}, {"enabled", false}})},
        {QStringLiteral("/config"), object({{"config", config}})},
        {QStringLiteral("/identity"), object({{"station", "ST9"}})},
        {QStringLiteral("/change-password"), object({{"old", "kerbo"}, {"password", utf8(newFirst)}})},
        {QStringLiteral("/test-client"), object({{"transport", "direct"}})}};
    // Each change must report a failed save with HTTP 500 and leave memory as it was. The refresh
    // matters: it reads what the station now holds, not what the client had before.
    for (const auto& [path, body] : changes) {
        const QString failure = failureOf(console.request(path, body));
        QVERIFY2(failure.contains(QStringLiteral("Не удалось сохранить")) &&
                     failure.contains(QStringLiteral("(HTTP 500)")),
                 qPrintable(path + ": " + failure));
        finish(console.refresh());
        QVERIFY2((*console.state())["config"] == before["config"], qPrintable(path));
        QVERIFY((*console.state())["default_password"] == true);
    }
    finish(console.logout());
    // Logging in with the old first password shows that the refused /change-password did not take
    // effect in memory either.
    finish(console.login(sim.httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));

    failSaves(false);
    // The new login starts locked, so the second password is entered again before the change.
    finish(console.action(QStringLiteral("/unlock"),
                          object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    // The same configuration that was refused above is now accepted, so the earlier failure came
    // from saving and not from its content.
    finish(console.action(QStringLiteral("/config"), object({{"config", config}})));
    QVERIFY((*console.state())["config"]["archive"]["days"] == 7);
}

void TestStationSim::damagedDataFileStopsTheStart_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("why");
    // The second column is the reason expected in brackets in the station's message. The rows tell
    // apart text that is not JSON, JSON of the wrong kind, an object without its main section, and
    // excessive depth.
    QTest::newRow("cut off") << QByteArray("{\"config\": {\"station\": \"ST1\"") << "not JSON";
    QTest::newRow("a list") << QByteArray("[]") << "not a JSON object";
    QTest::newRow("empty") << QByteArray() << "not JSON";
    QTest::newRow("no configuration")
        << QByteArray("{\"first\": {\"salt\": \"00\", \"hash\": \"11\"}}") << "no \"config\" object";
    // These brackets are never closed, so the text is also invalid JSON; the depth has to be
    // reported first.
    QTest::newRow("nested too deep") << QByteArray(100'000, '[') << "nested too deep";
}

void TestStationSim::damagedDataFileStopsTheStart() {
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    QTemporaryDir data;
    const QString path = data.filePath(QStringLiteral("station.json"));
    {
        // The block closes the file, so its content is on disk before the station reads it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    StationSim::Setup setup;
    setup.dataDir = data.path();
    StationSim sim(setup);
    // The constructor returns soon, because its wait also ends when the process exits. There is no
    // second attempt, as the output does not speak of a taken port.
    QVERIFY(!sim.ready());
    QCOMPARE(sim.exitCode(), 1);
    QVERIFY2(sim.output().contains(QStringLiteral("the data file %1 is damaged (%2)").arg(path, why)),
             qPrintable(sim.output()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The damaged file must stay byte for byte as it was, so that its content can still be
    // rescued.
    QCOMPARE(file.readAll(), content);
}

void TestStationSim::usesAGivenBroker() {
    // A second stand-in publishes through the first one's broker.
    auto process = startChild(buildPath(QStringLiteral("tools/station-sim/station-sim")),
                              {QStringLiteral("--port"), QString::number(freeLoopbackPort()),
                               QStringLiteral("--broker"),
                               QStringLiteral("127.0.0.1:%1").arg(sim_->mqttPort()),
                               QStringLiteral("--station"), QStringLiteral("ST2"),
                               QStringLiteral("--demo")});
    const QString topic = QStringLiteral("demo/ST2/snapshot");
    // Listens on the first station's broker, so a frame with ST2 in its topic can only have come
    // through the given broker.
    Subscriber subscriber(sim_->mqttPort(), {topic});
    QVERIFY(subscriber.waitSubscribed());
    // The second process is not waited for separately; these 15 seconds also cover its start.
    QVERIFY(waitUntil([&] { return !subscriber.messages(topic).empty(); }, 15s));
    const Message first = subscriber.messages(topic).front();
    // The station is checked inside the payload too, not only in the topic.
    QCOMPARE(LinuxDemoFrame::parse(first.payload, topic, first.received).station,
             QStringLiteral("ST2"));
    // Ends the publisher so that it does not go on sending into the shared broker. If a check
    // above fails, destroying the QProcess ends it instead.
    process->terminate();
    QVERIFY(process->waitForFinished(5000));
}


namespace {

// n shifts the time stamp by seconds, so rows with a higher n are newer. Origin and direction are
// the same for each row, as no filter here uses them.
Json journalRow(int n, const char* category, const char* severity, const char* topic,
                const Json& payload) {
    return object({{"ts", 1767225600 + n}, {"origin", "ST1"}, {"category", category},
                   {"severity", severity}, {"direction", "in"}, {"topic", topic},
                   {"payload", payload}});
}

} // namespace

void TestStationSim::journalFiltersOfAddedRows_data() {
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("severity");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("payloads"); // newest first
    const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
    // Lists the four payloads in reverse order of insertion. The one that is an object appears as
    // its compact JSON text.
    QTest::newRow("everything") << QString() << QString() << QString()
                                << QStringList{text("насос"), text("{\"t\":3}"), text("T3 выше 85"),
                                               text("вход")};
    QTest::newRow("category") << text("alarm") << QString() << QString()
                              << QStringList{text("T3 выше 85")};
    // Severity is an exact match and not a minimum: "info" leaves out the warning and the error.
    QTest::newRow("severity") << QString() << text("info") << QString()
                              << QStringList{text("насос"), text("вход")};
    QTest::newRow("text in the payload, Cyrillic with a space")
        << QString() << QString() << text("выше 85") << QStringList{text("T3 выше 85")};
    // The searched text stands only in the topic of that row; its payload {"t":3} does not contain
    // it.
    QTest::newRow("text in the topic") << QString() << QString() << text("telemetry/t3")
                                       << QStringList{text("{\"t\":3}")};
    // The filters are combined with "and": each of the three is met by the pump row. The search
    // needs just a part of a word.
    QTest::newRow("all three") << text("worker") << text("info") << text("нас")
                               << QStringList{text("насос")};
    QTest::newRow("nothing matches") << text("bridge") << QString() << QString() << QStringList{};
}

// Rows added through /sim/events come back from /events filtered by category,
// severity and free text, newest first; the raw request target is reported.
void TestStationSim::journalFiltersOfAddedRows() {
    QFETCH(QString, category);
    QFETCH(QString, severity);
    QFETCH(QString, search);
    QFETCH(QStringList, payloads);
    // Between them the four rows have four categories and three severities, and two have an empty
    // topic, so each filter selects a different set.
    const Json rows = Json::array(
        {journalRow(0, "admin", "info", "", "вход"),
         journalRow(1, "alarm", "error", "scada/ST1/alarms/t3", "T3 выше 85"),
         journalRow(2, "mqtt", "warning", "scada/ST1/telemetry/t3", object({{"t", 3}})),
         journalRow(3, "worker", "info", "", "насос")});
    // clear empties the journal first, so each data row of the test starts from the same four
    // entries whatever ran before.
    const Json added = finish(console_.request(QStringLiteral("/sim/events"),
                                               object({{"clear", true}, {"rows", rows}})));
    QCOMPARE(added["added"].get<int>(), 4);
    // The search text is the second argument and the severity the third, unlike the order of the
    // columns above.
    finish(console_.journal(category, search, severity));
    QStringList shown;
    for (const Json& row : console_.events())
        shown << jsonText(row["payload"]);
    QCOMPARE(shown, payloads);
    const Json stats = finish(console_.request(QStringLiteral("/sim/stats")));
    // rfind with position 0 is a test for a prefix. It holds for the rows without a category as
    // well, so the parameter is sent even when empty.
    QVERIFY(stats["last_events_target"].get<std::string>().rfind("/events?category=", 0) == 0);
}

// One bad row refuses the whole call and adds nothing; the journal keeps its
// newest 1000 rows and answers with the last 200.
void TestStationSim::malformedJournalRowsAddNothing() {
    const Json good = journalRow(0, "server", "info", "", "ok");
    finish(console_.request(QStringLiteral("/sim/events"),
                            object({{"clear", true}, {"rows", Json::array({good})}})));
    // Each variant breaks one thing in a row that is otherwise good: no time stamp, a time stamp
    // as text, a number as topic, no payload. The last case in the loop is not an object at all.
    Json missingTs = good;
    missingTs.erase("ts");
    Json textTs = good;
    textTs["ts"] = "0";
    Json numberTopic = good;
    numberTopic["topic"] = 5;
    Json noPayload = good;
    noPayload.erase("payload");
    // The good row comes first in the call, so a station that added rows while still checking them
    // would already have taken it when it meets the bad one.
    for (const Json& bad : {missingTs, textTs, numberTopic, noPayload, Json("row")}) {
        const QString failure = failureOf(console_.request(
            QStringLiteral("/sim/events"), object({{"clear", true}, {"rows", Json::array({good, bad})}})));
        QVERIFY2(failure.contains(QStringLiteral("HTTP 400")), qPrintable(failure));
    }
    finish(console_.journal(QString(), QString(), QString()));
    QCOMPARE(console_.events().size(), std::size_t(1));

    Json many = Json::array();
    // The index is the payload, which lets the checks below tell exactly which rows came back.
    for (int i = 0; i < 1000; ++i)
        many.push_back(journalRow(i, "database", "info", "", i));
    // Sent without clear, so these 1000 rows come on top of the one already there: 1001 in all,
    // one more than the journal keeps.
    finish(console_.request(QStringLiteral("/sim/events"), object({{"rows", many}})));
    finish(console_.journal(QString(), QString(), QString()));
    QCOMPARE(console_.events().size(), std::size_t(200));
    // The newest row has payload 999 and 200 rows are returned, so the oldest of them is 999 - 199
    // = 800.
    QCOMPARE(console_.events().front()["payload"].get<int>(), 999);
    QCOMPARE(console_.events().back()["payload"].get<int>(), 800);
    // The "server" category belonged to the first row alone, so the filter finds it if it is still
    // kept beyond the 200 returned.
    finish(console_.journal(QStringLiteral("server"), QString(), QString()));
    QVERIFY(console_.events().empty()); // the first row was pushed out of the 1000
}

void TestStationSim::stateOverridesMergeIntoEveryStateDocument() {
    const QString url = sim_->httpUrl();
    // Sends the overrides, fetches the state again and returns a copy, which stays valid when a
    // later call refreshes the console.
    auto set = [&](const Json& overrides) {
        finish(console_.requestAt(url, QStringLiteral("/sim/state"), overrides, false));
        finish(console_.refresh());
        return *console_.state();
    };
    // Covers the kinds of override: a plain value, members inside two nested objects, and a null.
    Json state = set(Json{{"error", "Архив недоступен"},
                          {"control", {{"error", "HTTPS не поднят"}}},
                          {"observer", {{"buffer_full", true}}},
                          {"operation", nullptr}});
    QVERIFY(state["error"] == "Архив недоступен");
    QVERIFY(state["control"]["error"] == "HTTPS не поднят");
    QVERIFY(state["control"].contains("https")); // merged, not replaced
    QVERIFY(state["observer"]["buffer_full"] == true);
    QVERIFY(state["observer"].contains("mqtt_connected"));
    QVERIFY(!state.contains("operation")); // null removes the member
    // Each call replaces the previous overrides; {} returns to the real state.
    state = set(Json{{"pending_history", 7}});
    // The error is empty and the operation is back although this call mentions neither, so
    // overrides do not add up from call to call.
    QVERIFY(state["error"] == "" && state["operation"] == "stopped" && state["pending_history"] == 7);
    state = set(Json::object());
    QVERIFY(state["pending_history"] == 0);
    // A body that is not an object is refused and changes nothing.
    try {
        // Called directly and not through set. If no exception comes, QFAIL ends the test; another
        // kind of exception is not caught here and fails it too.
        finish(console_.requestAt(url, QStringLiteral("/sim/state"), Json::array({1}), false));
        QFAIL("a list was taken for overrides");
    } catch (const ApiFailure& failure) {
        QVERIFY(failure.message().endsWith(QStringLiteral("(HTTP 400)")));
    }
}

// Needs no display: this main creates a QCoreApplication, which supplies the event loop that
// waitUntil and the sockets rely on.
QTEST_GUILESS_MAIN(TestStationSim)
#include "test_station_sim.moc"
