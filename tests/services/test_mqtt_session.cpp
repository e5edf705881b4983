// The MQTT session of the telemetry link against a real Mosquitto broker: what the
// broker sees on CONNECT, TLS trust and name checks, credentials, loss and return
// of the broker, a requested stop, and how a flood reaches the UI thread.

#include "common/certificates.h"
#include "common/failures.h"
#include "common/json.h"
#include "services/dashboard_link.h"
#include "services/mqtt_client.h"
#include "services/test_link_await.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTest>
#include <cmath>
#include <map>
#include <thread>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// What a client sent in its CONNECT and SUBSCRIBE packets.
struct Captured {
    // Protocol level from CONNECT; MQTT 3.1.1 sends 4.
    int level = 0;
    // Stays -1 until a CONNECT has been parsed. As -1 has all bits set, masking it gives
    // misleading results, so tests wait for a later packet first.
    int flags = -1;
    // In seconds, as sent on the wire.
    int keepAlive = 0;
    QString clientId;
    QStringList subscriptions; // "filter qos"
    QList<int> publishFlags;   // first byte of every PUBLISH
    // Filled together with publishFlags, so the same index describes the same packet.
    QStringList publishTopics;
};

// Reads a big-endian 16-bit number, the form MQTT uses for lengths and keep alive: bytes 00 14
// give 20. The casts to quint8 stop a signed char above 0x7F from spreading its sign bit. Both
// bytes must be inside the data.
quint16 u16(const QByteArray& data, qsizetype at) {
    return quint16((quint8(data[at]) << 8) | quint8(data[at + 1]));
}

// Splits complete MQTT packets off the front of `buffer`.
QList<QByteArray> takePackets(QByteArray& buffer) {
    QList<QByteArray> packets;
    for (;;) {
        // A packet has at least a type byte and one length byte; anything shorter waits in the
        // buffer for more data.
        if (buffer.size() < 2)
            return packets;
        // Here at walks the length field, which begins right after the type byte, and ends up as
        // the size of the whole fixed header.
        qsizetype length = 0, at = 1;
        int shift = 0;
        while (true) {
            // The length field itself is cut off. The buffer has not been touched yet, so the next
            // call starts over from the type byte.
            if (at >= buffer.size())
                return packets;
            const quint8 byte = quint8(buffer[at++]);
            // Each byte carries seven bits, lowest group first: C1 02 gives 65 + (2 << 7) = 321.
            length |= qsizetype(byte & 0x7F) << shift;
            shift += 7;
            // A clear top bit marks the last byte of the length.
            if (!(byte & 0x80))
                break;
        }
        // The header is complete but the body is not; the packet stays in the buffer until the
        // rest arrives.
        if (buffer.size() < at + length)
            return packets;
        packets.append(buffer.left(at + length));
        // Removes exactly header plus body, so the next round starts at the type byte of the
        // following packet.
        buffer.remove(0, at + length);
    }
}

// Expects one whole packet, as takePackets() cuts them, and adds what it finds to captured. Packet
// types other than CONNECT, PUBLISH and SUBSCRIBE are passed over.
void parse(const QByteArray& packet, Captured& captured) {
    qsizetype at = 1;
    // Skips the length bytes that have their top bit set; the increment after the loop passes the
    // last one. For a length of C1 02, at goes from 1 to 2 and then to 3, the start of the body.
    while (quint8(packet[at]) & 0x80)
        ++at;
    ++at;
    if (quint8(packet[0]) == 0x10) {
        const quint16 nameLength = u16(packet, at);
        // Steps over the protocol name and its two-byte length prefix. The fields after it have a
        // fixed order: level, flags, keep alive, client id.
        at += 2 + nameLength;
        captured.level = quint8(packet[at++]);
        captured.flags = quint8(packet[at++]);
        captured.keepAlive = u16(packet, at);
        at += 2;
        const quint16 idLength = u16(packet, at);
        // The client id is the first payload field. User name and password would follow it and are
        // not read, as the flags already tell whether they were sent.
        captured.clientId = QString::fromUtf8(packet.mid(at + 2, idLength));
    } else if ((quint8(packet[0]) >> 4) == 3) {
        // The type is matched on the upper four bits only, because the lower four hold the
        // duplicate, QoS and retain flags that the tests want to see.
        captured.publishFlags.append(quint8(packet[0]));
        // The topic opens the body behind its own length; packet id and payload are left alone.
        captured.publishTopics.append(QString::fromUtf8(packet.mid(at + 2, u16(packet, at))));
    } else if (quint8(packet[0]) == 0x82) {
        at += 2; // packet id
        while (at < packet.size()) {
            // Each entry is a two-byte length, the filter and one QoS byte, hence the step of 3 +
            // length. The filter "7" at QoS 1 is 00 01 37 01, four bytes, recorded as "7 1".
            const quint16 length = u16(packet, at);
            captured.subscriptions.append(QStringLiteral("%1 %2")
                                              .arg(QString::fromUtf8(packet.mid(at + 2, length)))
                                              .arg(quint8(packet[at + 2 + length])));
            at += 3 + length;
        }
    }
}

// A minimal broker on a loopback port that accepts one client and records its packets.
class RecordingBroker {
public:
    RecordingBroker() {
        // Port 0 lets the system choose a free port; tests read it back through serverPort().
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket* socket = server.nextPendingConnection();
            // With the socket as context object, the handler goes away together with the socket.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A read may end in the middle of a packet or bring several, so the bytes collect
                // in buffer and takePackets() leaves an unfinished tail there. A second client
                // would mix its bytes into the same buffer.
                buffer += socket->readAll();
                for (const QByteArray& packet : takePackets(buffer)) {
                    parse(packet, captured);
                    // Only CONNECT gets an answer. SUBSCRIBE and PUBLISH are never acknowledged,
                    // so tests with this broker can rely on what was sent but not on any completed
                    // exchange.
                    if (quint8(packet[0]) == 0x10)
                        socket->write(QByteArray::fromHex("20020000")); // CONNACK accepted
                }
            });
        });
    }
    QTcpServer server;
    QByteArray buffer;
    Captured captured;
};

// `pem` rewritten by `openssl x509 -trustout` as a "TRUSTED CERTIFICATE" block,
// with the trust settings of `options`; empty when openssl failed.
QByteArray trustOut(const QByteArray& pem, const QStringList& options = {}) {
    QByteArray out;
    // The PEM text goes in as the tool's input and the converted block comes back in out, so no
    // temporary files are needed.
    if (!runTool(QStringLiteral("openssl"),
                 QStringList{QStringLiteral("x509"), QStringLiteral("-trustout")} + options, pem,
                 &out))
        return {};
    return out;
}

// Lines "<topic>:<n>" for n in [from, to], each padded to `padding` bytes with '.'.
QByteArray numberedLines(const QString& topic, int from, int to, int padding) {
    // Example: topic flood/a from 1 to 2 with padding 10 gives "flood/a:1." and "flood/a:2.", each
    // followed by a newline that the padding does not count.
    QByteArray lines;
    for (int n = from; n <= to; ++n) {
        QByteArray line = (topic + QLatin1Char(':') + QString::number(n)).toUtf8();
        // A line already as long as the padding stays whole; with padding 0 nothing is ever added.
        if (line.size() < padding)
            line.append(padding - line.size(), '.');
        lines += line + '\n';
    }
    return lines;
}

// The "<topic>:<n>" a numbered payload starts with.
std::pair<QByteArray, int> numberOf(const QByteArray& payload) {
    // Undoes numberedLines(): "flood/a:12..." gives {"flood/a", 12}. It works only for topics
    // without a dot or a colon, since the first of each is taken as the separator.
    const qsizetype dot = payload.indexOf('.');
    const QByteArray head = dot < 0 ? payload : payload.left(dot);
    const qsizetype colon = head.indexOf(':');
    return {head.left(colon), head.mid(colon + 1).toInt()};
}

// Everything an MqttClient hands on, with the pass of the event loop it came in:
// a zero-interval timer counts the passes.
struct Delivery {
    // Has to be created before the session opens, or early batches would be missed. Both
    // connections use the timer as context and end with it.
    explicit Delivery(MqttClient& client) {
        QObject::connect(&passes, &QTimer::timeout, &passes, [this] { ++pass; });
        // A zero-interval timer fires once per pass of the event loop, so pass changes whenever
        // the loop has had a turn.
        passes.start(0);
        QObject::connect(&client, &MqttClient::messagesArrived, &passes,
                         [this](const std::vector<MqttMessage>& batch) {
                             // Batches are measured one by one here, while perPass adds up all
                             // batches that arrive within the same pass; the two limits are tested
                             // separately.
                             largestBatch = std::max(largestBatch, batch.size());
                             for (const MqttMessage& message : batch) {
                                 messages.push_back(message);
                                 ++perPass[pass];
                             }
                         });
    }
    QTimer passes;
    int pass = 0;
    std::map<int, std::size_t> perPass;
    std::size_t largestBatch = 0;
    // In order of arrival, across all batches.
    std::vector<MqttMessage> messages;
};

// Waits without running the event loop, as a busy UI thread would, until the
// session has read `count` messages off the network.
bool readOffTheNetwork(const MqttClient& client, quint64 count) {
    // Gives up after 3000 waits of 10 ms, about 30 s. Sleeping keeps this thread from taking
    // anything out of the inbox, so the messages pile up there while the session's own thread goes
    // on reading.
    for (int i = 0; i < 3000 && client.inboxCounts().received < count; ++i)
        std::this_thread::sleep_for(10ms);
    // Tests for equality, not "at least", so an unexpected extra message fails as well.
    return client.inboxCounts().received == count;
}

// The filter flood/# covers both flood/a and flood/b, so one session receives all that the flood
// tests publish.
MqttOptions floodOptions(quint16 port) {
    MqttOptions options;
    options.clientId = QStringLiteral("flood-test");
    options.host = QStringLiteral("127.0.0.1");
    options.port = port;
    options.filters = QStringList{QStringLiteral("flood/#")};
    return options;
}

// Everything but host and port keeps its default: no TLS, no user name, no bindings and the single
// filter scada/+/telemetry/#.
Json settingsFor(const QString& host, int port) {
    Json settings = DashboardLink::defaultSettings();
    settings["host"] = utf8(host);
    settings["port"] = port;
    return settings;
}

} // namespace

class TestMqttSession : public QObject {
    Q_OBJECT

private:
    // Shared by all tests in this class, so a test that kills it must start it again before it
    // ends.
    MosquittoBroker broker_;

private slots:
    // Runs before any _data function, which lets the tables read the broker's certificates and
    // password. If it fails, Qt Test runs none of the tests.
    void initTestCase() { QVERIFY(broker_.start()); }

    // credentialFlags are the top two bits of the CONNECT flags: 0x80 for a user name and 0x40 for
    // a password. An empty password must be left out, not sent as an empty field, hence 0x80 alone
    // in the last row.
    void connectPacket_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("credentialFlags");
        QTest::newRow("no credentials") << "" << "" << 0x00;
        QTest::newRow("user and password") << "operator" << "pw" << 0xC0;
        QTest::newRow("user without password") << "operator" << "" << 0x80;
    }
    void connectPacket() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(int, credentialFlags);
        RecordingBroker recorder;
        DashboardLink link;
        Json settings = settingsFor(QStringLiteral("127.0.0.1"), recorder.server.serverPort());
        settings["username"] = utf8(username);
        // The last filter is a number instead of a string; it is expected on the wire as the text
        // "7".
        settings["filters"] = Json::array({"scada/+/telemetry/#", "demo/s1/snapshot", 7});
        awaitTask(link.connect(settings, password));
        QVERIFY(link.connected());
        QCOMPARE(link.statusText(), QStringLiteral("MQTT подключён"));
        // connect() may finish before the subscriptions have reached the recorder. Their arrival
        // also shows that the CONNECT packet has been parsed, so the fields below are filled.
        QVERIFY(waitUntil([&] { return recorder.captured.subscriptions.size() == 3; }));
        const Captured& seen = recorder.captured;
        QCOMPARE(seen.level, 4);
        QCOMPARE(seen.flags & 0xC0, credentialFlags);
        QCOMPARE(seen.flags & 0x02, 0x02); // clean session
        QCOMPARE(seen.flags & 0x04, 0x00); // no will
        // The keep alive the client asks for, in seconds.
        QCOMPARE(seen.keepAlive, 20);
        // The fixed prefix is followed by 16 digits and then by a number of one to four digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^talvero-dashboard-\\d{16}-\\d{1,4}$"))
                     .match(seen.clientId)
                     .hasMatch(),
                 qPrintable(seen.clientId));
        // Subscriptions go out in the order of the settings, each asking for QoS 1.
        QCOMPARE(seen.subscriptions,
                 QStringList({"scada/+/telemetry/# 1", "demo/s1/snapshot 1", "7 1"}));
        link.dispose();
    }

    // Filters the library would refuse to send are refused before any connection,
    // with a text that names them, never reported as a subscription that works.
    void badFiltersFailTheConnect_data() {
        // An empty failure means that the connection must go through. One bad filter refuses the
        // entire list: the first row has a valid filter ahead of the faulty one.
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<QString>("failure");
        const QString wildcard = QStringLiteral(
            "Exception: Недопустимый фильтр подписки MQTT «%1»: + и # занимают целый уровень, # — "
            "только последний");
        QTest::newRow("plus inside a level")
            << QStringList{"scada/+/telemetry/#", "scada/+x/telemetry"}
            << wildcard.arg("scada/+x/telemetry");
        QTest::newRow("hash before the end") << QStringList{"a/#/b"} << wildcard.arg("a/#/b");
        QTest::newRow("empty filter") << QStringList{"scada/#", ""}
                                      << "Exception: Пустой фильтр подписки MQTT";
        QTest::newRow("control character")
            << QStringList{"scada/\x01/x"}
            << "Exception: Недопустимый фильтр подписки MQTT «scada/\x01/x»: в нём недопустимый символ";
        // The permitted counterpart: # alone, + at either end, and # as the last level all fill a
        // whole level.
        QTest::newRow("wildcards filling their levels") << QStringList{"#", "+/x/+", "a/#"} << "";
    }
    void badFiltersFailTheConnect() {
        QFETCH(QStringList, filters);
        QFETCH(QString, failure);
        RecordingBroker recorder;
        int connections = 0;
        // A second listener beside the recorder's own, so that connections are counted even if no
        // packet is ever sent.
        QObject::connect(&recorder.server, &QTcpServer::newConnection, [&] { ++connections; });
        DashboardLink link;
        Json settings = settingsFor(QStringLiteral("127.0.0.1"), recorder.server.serverPort());
        // Replaces the default list; without this the row's filters would be added to
        // scada/+/telemetry/#.
        settings["filters"] = Json::array();
        for (const QString& filter : filters)
            settings["filters"].push_back(utf8(filter));
        // On success failureText() returns a null string, which compares equal to the empty text
        // in the row.
        QCOMPARE(failureText(link.connect(settings, QString())), failure);
        if (failure.isEmpty()) {
            QVERIFY(waitUntil([&] { return recorder.captured.subscriptions.size() == filters.size(); }));
            QCOMPARE(connections, 1);
        } else {
            QCOMPARE(link.statusText(), QStringLiteral("Ошибка MQTT: ") + failure);
            QVERIFY(!link.connected());
            // No TCP connection was made, so the refusal came before the network was touched.
            QCOMPARE(connections, 0);
        }
        link.dispose();
    }

    void testPublicationsAreQos1WithoutRetain() {
        RecordingBroker recorder;
        DashboardLink link;
        awaitTask(link.connect(settingsFor(QStringLiteral("127.0.0.1"), recorder.server.serverPort()), QString()));
        link.publishTest(QStringLiteral("scada/s1/test/x"), QStringLiteral("1"));
        // publishTest() offers nothing to await, so the test waits for the packet to show up at
        // the recorder.
        QVERIFY(waitUntil([&] { return !recorder.captured.publishFlags.isEmpty(); }));
        QCOMPARE(recorder.captured.publishTopics.first(), QStringLiteral("scada/s1/test/x"));
        // PUBLISH, no duplicate flag, QoS 1, retain clear.
        QCOMPARE(recorder.captured.publishFlags.first(), 0x32);
        link.dispose();
    }

    // A peer that accepts TCP and never acknowledges: three attempts, then the failure.
    void threeAttemptsThenFailure() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket*> held;
        QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
            // The loop drains all waiting connections. The sockets stay open, so the client sees
            // silence and not a closed connection.
            while (QTcpSocket* socket = silent.nextPendingConnection())
                held.append(socket);
        });
        DashboardLink link;
        // Shortens each wait for the acknowledgement; the same value appears in the failure text
        // as 0.3 s.
        link.attemptLimit = 300ms;
        const QString failure =
            failureText(link.connect(settingsFor(QStringLiteral("127.0.0.1"), silent.serverPort()), QString()));
        QCOMPARE(failure, QStringLiteral("Exception: Брокер не подтвердил подключение за 0.3 с"));
        QTest::qWait(200); // a fourth attempt would have begun by now
        QCOMPARE(held.size(), 3);
    }

    // Each attempt waits 5 s for the acknowledgement before the next one starts.
    void attemptWaitsFiveSeconds() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<qint64> connectedAt;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
            while (silent.nextPendingConnection())
                connectedAt.append(clock.elapsed());
        });
        DashboardLink link;
        // Checks the default itself, since other tests overwrite attemptLimit.
        QCOMPARE(link.attemptLimit, 5000ms);
        std::optional<QString> outcome;
        // The link and the outcome come in as parameters, not captures: captures would live in the
        // temporary lambda object, which is gone by the time the coroutine resumes. The settings
        // are passed by value, so the coroutine owns them.
        auto connecting = [](DashboardLink& l, Json s, std::optional<QString>& out) -> QCoro::Task<> {
            try {
                co_await l.connect(std::move(s), QString());
            } catch (const std::exception& error) {
                out = textForm(error);
            }
        }(link, settingsFor(QStringLiteral("127.0.0.1"), silent.serverPort()), outcome);
        // The second attempt is due after about 6 s, so a limit of 10 s leaves room on a slow
        // machine.
        QVERIFY(waitUntil([&] { return connectedAt.size() >= 2; }, 10s));
        const qint64 gap = connectedAt[1] - connectedAt[0];
        // 5 s of waiting, then the 1 s pause between attempts.
        QVERIFY2(gap >= 5900 && gap < 7500, qPrintable(QString::number(gap)));
        // Ends the connect that is still running. The wait after it matters, because the coroutine
        // writes to outcome and uses link, both local to this test.
        link.disconnect();
        QVERIFY(waitUntil([&] { return outcome.has_value(); }));
    }

    // The CA of the settings is trusted in addition to the system's roots, not instead.
    void caAddedToSystemRoots() {
        QTemporaryDir roots;
        const QString rootsFile = roots.filePath(QStringLiteral("roots.pem"));
        QFile file(rootsFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The broker's own CA plays the part of a system root here, while the settings carry an
        // unrelated one. If the settings replaced the roots, the connection would fail.
        file.write(broker_.caPem());
        file.close();
        // OpenSSL takes the system's roots from here when it is set.
        qputenv("SSL_CERT_FILE", rootsFile.toUtf8());
        // Runs on every way out, including a failed check. If the variable stayed set, the "system
        // roots only" row of tlsTrustAndName would find the broker's CA trusted.
        auto restore = qScopeGuard([] { qunsetenv("SSL_CERT_FILE"); });
        DashboardLink link;
        link.attemptLimit = 2s;
        Json settings = settingsFor(QStringLiteral("127.0.0.1"), broker_.tlsPort);
        settings["tls"] = true;
        settings["ca_pem"] = broker_.otherCaPem().toStdString();
        QCOMPARE(failureText(link.connect(settings, QString())), QString());
        QVERIFY(link.connected());
        link.dispose();
    }

    // The ca column is a keyword that the test turns into PEM text; empty means that the settings
    // bring no CA. Each refused row differs from the first accepted one in a single respect.
    void tlsTrustAndName_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ca");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("address in the certificate") << "127.0.0.1" << "right" << true;
        QTest::newRow("name in the certificate") << "localhost" << "right" << true;
        QTest::newRow("another CA") << "127.0.0.1" << "other" << false;
        QTest::newRow("system roots only") << "127.0.0.1" << "" << false;
        QTest::newRow("address not in the certificate") << "127.0.0.2" << "right" << false;
        QTest::newRow("CA text without a certificate") << "127.0.0.1" << "broken" << false;
    }
    void tlsTrustAndName() {
        QFETCH(QString, host);
        QFETCH(QString, ca);
        QFETCH(bool, accepted);
        DashboardLink link;
        // Keeps the refused rows short, as the default would wait up to 5 s per attempt.
        link.attemptLimit = 2s;
        Json settings = settingsFor(host, broker_.tlsPort);
        settings["tls"] = true;
        settings["ca_pem"] = ca == QLatin1String("right")   ? broker_.caPem().toStdString()
                             : ca == QLatin1String("other") ? broker_.otherCaPem().toStdString()
                             : ca == QLatin1String("broken") ? std::string("-----BEGIN CERTIFICATE-----\nxx\n")
                                                             : std::string();
        const QString failure = failureText(link.connect(settings, QString()));
        if (accepted) {
            QCOMPARE(failure, QString());
            QVERIFY(link.connected());
        } else {
            // Only the prefix is fixed, so the wording of the cause may differ from row to row.
            // The status text must still repeat it in full.
            QVERIFY(failure.startsWith(QStringLiteral("Exception: ")));
            QVERIFY(!link.connected());
            QCOMPARE(link.statusText(), QStringLiteral("Ошибка MQTT: ") + failure);
        }
        link.dispose();
    }

    // The client card's CA check and the connection read a CA text alike: the
    // "TRUSTED CERTIFICATE" form that `openssl x509 -trustout` writes counts in
    // both, alone and in a bundle beside the plain form, and what the check
    // refuses the connection refuses with the same sentence.
    void caCheckAndConnectionAgree_data() {
        QTest::addColumn<QByteArray>("ca");
        QTest::addColumn<int>("counted"); // by the check; 0: refused
        QTest::addColumn<bool>("connects");
        const QByteArray right = broker_.caPem();
        const QByteArray other = broker_.otherCaPem();
        QFile key(broker_.directory() + QStringLiteral("/ca.key"));
        const QByteArray keyPem =
            key.open(QIODevice::ReadOnly) ? key.readAll() : QByteArray("no key");
        QTest::newRow("trusted form of the broker's CA") << trustOut(right) << 1 << true;
        QTest::newRow("trusted for server authentication")
            << trustOut(right, {QStringLiteral("-addtrust"), QStringLiteral("serverAuth")}) << 1
            << true;
        // Both blocks are counted whatever their form, and the broker's CA is found although it
        // comes second.
        QTest::newRow("plain unrelated CA, trusted broker's CA")
            << other + trustOut(right) << 2 << true;
        QTest::newRow("trusted unrelated CA, plain broker's CA")
            << trustOut(other) + right << 2 << true;
        // Well-formed, so the check counts it, but it did not sign the broker's certificate: the
        // check passes and the connection fails.
        QTest::newRow("trusted unrelated CA only") << trustOut(other) << 1 << false;
        // A private key beside the certificate makes the check refuse the whole text, even though
        // the right CA is in it.
        QTest::newRow("broker's CA with its private key") << right + keyPem << 0 << false;
    }
    void caCheckAndConnectionAgree() {
        QFETCH(QByteArray, ca);
        QFETCH(int, counted);
        QFETCH(bool, connects);
        QString refusal;
        // Stays 0 when the check throws, which is the value the table uses for a refusal.
        int checked = 0;
        try {
            checked = loadTrustedCertificates(ca);
        } catch (const FormatFailure& failure) {
            refusal = failure.message();
        }
        QCOMPARE(checked, counted);
        DashboardLink link;
        link.attemptLimit = 2s;
        Json settings = settingsFor(QStringLiteral("127.0.0.1"), broker_.tlsPort);
        settings["tls"] = true;
        settings["ca_pem"] = ca.toStdString();
        const QString failure = failureText(link.connect(settings, QString()));
        // Three outcomes follow: connected without a failure, refused with exactly the sentence of
        // the check, or, for a readable CA that does not fit, some failure whose text is left
        // open.
        QCOMPARE(link.connected(), connects);
        if (connects)
            QCOMPARE(failure, QString());
        else if (!refusal.isEmpty())
            QCOMPARE(failure, QStringLiteral("Exception: ") + refusal);
        else
            QVERIFY(!failure.isEmpty());
        link.dispose();
    }

    // Reading broker_.password here works because initTestCase() has already started the broker.
    void credentials_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("failure");
        QTest::newRow("right password") << broker_.password << "";
        QTest::newRow("wrong password") << "wrong" << "Exception: Connection Refused: not authorised.";
    }
    void credentials() {
        QFETCH(QString, password);
        QFETCH(QString, failure);
        DashboardLink link;
        Json settings = settingsFor(QStringLiteral("127.0.0.1"), broker_.authPort);
        settings["username"] = utf8(broker_.user);
        QCOMPARE(failureText(link.connect(settings, password)), failure);
        // One column decides both results: no failure text means connected, any text means not
        // connected.
        QCOMPARE(link.connected(), failure.isEmpty());
        link.dispose();
    }

    void userNameWithoutPasswordInMemory() {
        DashboardLink link;
        Json settings = settingsFor(QStringLiteral("127.0.0.1"), broker_.authPort);
        settings["username"] = utf8(broker_.user);
        settings["enabled"] = true;
        // Without a password in memory, a user name in the settings makes the start refuse before
        // a client is created, so the status stays at its initial text instead of turning into an
        // MQTT error.
        awaitTask(link.configure(settings, std::nullopt));
        QCOMPARE(failureText(link.startSelected()),
                 QStringLiteral("Exception: Задайте пароль клиента в настройках или импортируйте "
                                "защищённый пакет"));
        QVERIFY(link.client() == nullptr);
        QCOMPARE(link.statusText(), QStringLiteral("Не подключён"));
        // With the password in memory the same start connects.
        awaitTask(link.configure(settings, broker_.password));
        // The refused start left nothing behind that would block the new configure() or this
        // second start.
        awaitTask(link.startSelected());
        QVERIFY(link.connected());
        link.dispose();
    }

    void brokerLostAndBack() {
        DashboardLink link;
        Json settings = settingsFor(QStringLiteral("127.0.0.1"), broker_.plainPort);
        settings["filters"] = Json::array({"site/a/#", "site/b/#"});
        // Each binding belongs to a different filter, so a value for both tags proves that both
        // subscriptions work. The topics have no #key part, so the payload itself is the number.
        settings["bindings"] = Json{{"t1", "site/a/t1"}, {"t2", "site/b/t2"}};
        awaitTask(link.connect(settings, QString()));
        auto publishBoth = [&](const char* number) {
            broker_.publish(QStringLiteral("site/a/t1"), number);
            broker_.publish(QStringLiteral("site/b/t2"), number);
        };
        publishBoth("1.5");
        // Exact comparison is fine here, since 1.5 and 2.5 have exact binary forms.
        QVERIFY(waitUntil([&] { return link.value(QStringLiteral("t1")) == 1.5 && link.value(QStringLiteral("t2")) == 1.5; }));

        QStringList statuses;
        bool valuesGoneAtOnce = false;
        // Looks at the link from inside the notification: by the time listeners hear of the lost
        // connection, the old values must already be gone and value() must give NaN. Checking
        // after the wait could miss a short moment with stale values.
        QObject::connect(&link, &DashboardLink::changed, &link, [&] {
            if (statuses.isEmpty() || statuses.last() != link.statusText()) {
                statuses.append(link.statusText());
                if (link.statusText() == QStringLiteral("MQTT: переподключение"))
                    valuesGoneAtOnce = link.values().isEmpty() && std::isnan(link.value(QStringLiteral("t1")));
            }
        });
        broker_.kill();
        QVERIFY(waitUntil([&] { return link.statusText() == QStringLiteral("MQTT: переподключение"); }));
        QVERIFY(valuesGoneAtOnce);
        QVERIFY(!link.connected());

        // The broker has to return on the same port, because the link keeps trying the address it
        // was given.
        QVERIFY(broker_.start());
        // Allows 20 s, as the broker must start first and the client finds it only at its next
        // attempt.
        QVERIFY(waitUntil([&] { return link.statusText() == QStringLiteral("MQTT: связь восстановлена"); }, 20s));
        QVERIFY(link.connected());
        QCOMPARE(statuses.mid(statuses.indexOf(QStringLiteral("MQTT: переподключение"))).last(),
                 QStringLiteral("MQTT: связь восстановлена"));
        // Both filters are subscribed again.
        QVERIFY(waitUntil([&] {
            // Publishes again on each poll: a message sent before the subscriptions are renewed
            // would not reach the link, and a single one could be lost that way.
            publishBoth("2.5");
            return link.value(QStringLiteral("t1")) == 2.5 && link.value(QStringLiteral("t2")) == 2.5;
        }));
        link.dispose();
    }

    void requestedStopDoesNotReconnect() {
        DashboardLink link;
        awaitTask(link.connect(settingsFor(QStringLiteral("127.0.0.1"), broker_.plainPort), QString()));
        QVERIFY(link.connected());
        link.disconnect();
        // The status changes within disconnect() itself, with no pass of the event loop in
        // between.
        QCOMPARE(link.statusText(), QStringLiteral("MQTT отключён"));
        QVERIFY(!link.connected());
        broker_.kill();
        QVERIFY(broker_.start());
        // With the broker back up, 2.5 s gives a reconnect that was wrongly left running the time
        // to show itself.
        QTest::qWait(2500);
        QCOMPARE(link.statusText(), QStringLiteral("MQTT отключён"));
        QVERIFY(!link.connected());
        // publishTest() throws directly instead of returning a task, so a small coroutine wraps it
        // for failureText().
        QCOMPARE(failureText([](DashboardLink& l) -> QCoro::Task<> {
                     l.publishTest(QStringLiteral("scada/s1/test/x"), QStringLiteral("1"));
                     co_return;
                 }(link)),
                 QStringLiteral("Exception: Клиент MQTT не подключён"));
    }

    void disconnectWhileConnecting() {
        // A peer that accepts the TCP connection and never acknowledges.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        DashboardLink link;
        // Empty while the connect is still running; success stores an empty string, so the two can
        // be told apart.
        std::optional<QString> outcome;
        auto connecting = [](DashboardLink& l, Json s, std::optional<QString>& out) -> QCoro::Task<> {
            try {
                co_await l.connect(std::move(s), QString());
                out = QString();
            } catch (const std::exception& error) {
                out = textForm(error);
            }
        }(link, settingsFor(QStringLiteral("127.0.0.1"), silent.serverPort()), outcome);
        // The connection is left in the queue on purpose: TCP is established, but nobody reads the
        // CONNECT or answers it.
        QVERIFY(waitUntil([&] { return silent.hasPendingConnections(); }));
        QCOMPARE(link.statusText(), QStringLiteral("Подключение…"));
        link.disconnect();
        // 2 s is well below the 5 s an attempt may take, so the outcome must come from the stop
        // and not from the timeout.
        QVERIFY(waitUntil([&] { return outcome.has_value(); }, 2s));
        QCOMPARE(*outcome, QStringLiteral("Exception: MQTT отключён"));
        // The stop wins: its status stays, no failure is reported over it.
        QCOMPARE(link.statusText(), QStringLiteral("MQTT отключён"));
        QVERIFY(!link.connected());
    }

    void floodIsHandedOnOverSeveralTurns() {
        MqttClient client;
        // Attached before open(), so no batch can slip past it.
        Delivery delivery(client);
        awaitTask(client.open(floodOptions(broker_.plainPort)));
        constexpr int kCount = 1500; // under the inbox's bound: nothing may be dropped
        // The UI thread is busy while the broker delivers the lot.
        QVERIFY(broker_.publishLines(QStringLiteral("flood/a"), numberedLines("flood/a", 1, kCount, 0)));
        // Nothing is handed on while this thread sleeps, so all 1500 messages are waiting when the
        // event loop runs again.
        QVERIFY(readOffTheNetwork(client, kCount));
        QVERIFY(waitUntil([&] { return delivery.messages.size() == std::size_t(kCount); }));

        // Every number from 1 to 1500 must be there once and in order; a gap or a repeat would
        // shift the ones after it.
        for (int i = 0; i < kCount; ++i)
            QCOMPARE(numberOf(delivery.messages[std::size_t(i)].payload).second, i + 1);
        QCOMPARE(client.inboxCounts().dropped, quint64(0));
        QVERIFY(delivery.largestBatch <= MqttClient::kMessagesPerBatch);
        // Between the turns the event loop ran (the timer ticked): no pass of it
        // handled more than one turn's share.
        for (const auto& [pass, count] : delivery.perPass)
            QVERIFY2(count <= MqttClient::kMessagesPerTurn,
                     qPrintable(QStringLiteral("%1 messages in one pass").arg(count)));
        // If no pass may exceed its share, the flood needs at least this many passes; the check
        // would catch deliveries that were counted under too few of them.
        QVERIFY(delivery.perPass.size() >= kCount / MqttClient::kMessagesPerTurn);
        client.close();
    }

    // The total sent is first + last. The first row sends 3000 + 3000 + 1000 = 7000 messages, the
    // second 150 + 150 + 70 = 370.
    void floodKeepsTheNewestPerTopic_data() {
        QTest::addColumn<int>("first");  // flood/a 1..first, flood/b 1..first, flood/a first+1..last
        QTest::addColumn<int>("last");
        QTest::addColumn<int>("padding");
        // Over the bound in messages, then in bytes (12 MiB in 370 messages).
        QTest::newRow("many small messages") << 3000 << 4000 << 0;
        QTest::newRow("few large messages") << 150 << 220 << 32 * 1024;
    }
    void floodKeepsTheNewestPerTopic() {
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(int, padding);
        MqttClient client;
        Delivery delivery(client);
        awaitTask(client.open(floodOptions(broker_.plainPort)));
        // flood/b is sent between the two parts of flood/a, so its newest value is older than the
        // tail of flood/a and must survive all the same.
        QVERIFY(broker_.publishLines(QStringLiteral("flood/a"), numberedLines("flood/a", 1, first, padding)));
        QVERIFY(broker_.publishLines(QStringLiteral("flood/b"), numberedLines("flood/b", 1, first, padding)));
        QVERIFY(broker_.publishLines(QStringLiteral("flood/a"),
                                     numberedLines("flood/a", first + 1, last, padding)));
        // The two runs of first plus the tail of last - first add up to first + last.
        const quint64 sent = quint64(first + last);
        QVERIFY(readOffTheNetwork(client, sent));
        const MqttInboxCounts counts = client.inboxCounts();
        // Makes sure that the flood really went over the bound; otherwise the checks below would
        // prove nothing about dropping.
        QVERIFY(counts.dropped > 0);
        // Each message is either handed on or counted as dropped, so the two must add up to what
        // was sent.
        QVERIFY(waitUntil([&] { return delivery.messages.size() + counts.dropped == sent; }));
        // Leaves time for a late extra delivery or drop, then compares again with a fresh count.
        QTest::qWait(50);
        QCOMPARE(delivery.messages.size() + client.inboxCounts().dropped, sent);

        // Each topic's values come in the order sent, and the last one is the newest.
        std::map<QByteArray, int> latest;
        for (const MqttMessage& message : delivery.messages) {
            const auto [topic, n] = numberOf(message.payload);
            QCOMPARE(message.topic, topic);
            // A topic not seen yet starts at 0, below the first number 1. Gaps are allowed,
            // because messages were dropped, but a repeat or a step backwards is not.
            QVERIFY2(n > latest[topic], qPrintable(QStringLiteral("%1 after %2").arg(n).arg(latest[topic])));
            latest[topic] = n;
        }
        QCOMPARE(latest[QByteArray("flood/a")], last);
        // flood/b ends at first, as only flood/a got the second part.
        QCOMPARE(latest[QByteArray("flood/b")], first);
        client.close();
    }

    // Quitting with a session still open (live, or stuck in a connect) gives
    // back what its thread holds. The probe leaves with its session open; in
    // the sanitizer build it runs with leak detection on, and a leak fails it.
    void sessionOpenAtExitLeavesNothingBehind() {
        QTemporaryDir folder;
        QFile ca(folder.filePath(QStringLiteral("ca.pem")));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.write(broker_.caPem());
        // Closed before the probe starts, so that the complete certificate is on disk when the
        // other process reads it.
        ca.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        // Added behind the options already set, with a colon between, so the caller's own settings
        // are kept. A build without the sanitizer ignores the variable.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           asan + (asan.isEmpty() ? QString() : QStringLiteral(":")) +
                               QStringLiteral("detect_leaks=1"));
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.start(buildPath(QStringLiteral("tests/mqtt-exit-probe")),
                    {QString::number(broker_.tlsPort), ca.fileName()});
        QVERIFY(probe.waitForFinished(60000));
        const QByteArray errors = probe.readAllStandardError();
        // A crash is told apart from a non-zero exit code, and what the probe wrote to standard
        // error becomes the failure message.
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, errors.constData());
        // Shows that the probe really had a session open; one that failed to connect and left
        // quietly would otherwise pass.
        QCOMPARE(probe.readAllStandardOutput(), QByteArray("connected\n"));
    }

    void refusedPortFailsAfterAttempts() {
        DashboardLink link;
        // A port on which nothing listens, so each attempt is refused by the system at once
        // instead of running into the time limit.
        const quint16 closed = freeLoopbackPort();
        const QString failure = failureText(link.connect(settingsFor(QStringLiteral("127.0.0.1"), closed), QString()));
        QCOMPARE(failure, QStringLiteral("Exception: Connection refused"));
        QCOMPARE(link.statusText(), QStringLiteral("Ошибка MQTT: Exception: Connection refused"));
        QVERIFY(!link.connected());
        // A connect that failed for good leaves no client object behind.
        QVERIFY(link.client() == nullptr);
    }
};

// The event loop comes from a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestMqttSession)
#include "test_mqtt_session.moc"
