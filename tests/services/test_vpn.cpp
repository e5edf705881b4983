// VpnLink against the stand-in VPN service and against scripted peers on real
// Unix-domain sockets.

#include "common/json.h"
#include "services/vpn.h"
#include "services/test_link_await.h"
#include "support/test_support.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// A peer that answers every request line with fixed bytes (or never).
class ScriptedService {
public:
    // The service listens as soon as it is constructed, so build it before the first request.
    // Removing the old name first matters because a leftover socket file would make listen() fail.
    // The handlers capture this, so the object must stay where it was built.
    explicit ScriptedService(const QString& path) {
        QLocalServer::removeServer(path);
        server.listen(path);
        QObject::connect(&server, &QLocalServer::newConnection, &server, [this] {
            while (QLocalSocket* socket = server.nextPendingConnection()) {
                ++connections;
                held.append(socket);
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                    // A request may arrive in pieces; nothing is recorded or answered until its
                    // line end is in.
                    if (!socket->canReadLine())
                        return;
                    requests.append(socket->readLine());
                    // An empty but set answer differs from nullopt in intent, yet neither puts any
                    // bytes on the wire.
                    if (answer)
                        socket->write(*answer);
                });
            }
        });
    }
    QLocalServer server;
    std::optional<QByteArray> answer; // nullopt: never answer
    // Counts accepted connections, which lets a test prove that a call returned without opening
    // one.
    int connections = 0;
    QByteArrayList requests;
    // The server owns these sockets as their parent, so the list must not delete them and is valid
    // only while the server lives.
    QList<QLocalSocket*> held;
};

} // namespace

// QTest runs the private slots as tests and pairs each one with its _data function, running it
// once per row. init() comes before every row, so no row sees the directory or socket of the one
// before.
class TestVpn : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> base_;
    QString socketPath_;

    // Runs vpn-sim as a child under the HOME that init() set, so that it and the VpnLink in this
    // process meet at the same socket. Keep the returned pointer for the whole test: destroying a
    // QProcess kills its process.
    std::unique_ptr<QProcess> startSimulator(const QStringList& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), qEnvironmentVariable("HOME"));
        auto process = startChild(buildPath(QStringLiteral("tools/vpn-sim/vpn-sim")), extra, environment);
        // The socket file is the sign that the simulator has come up; a request sent earlier would
        // fail with the missing socket error.
        waitUntil([this] { return QFile::exists(socketPath_); });
        return process;
    }

private slots:
    // Replacing base_ deletes the previous temporary directory along with any socket in it. HOME
    // ends in /Data, so the socket is expected directly inside it, as in the "inside the
    // container" row below, and not under a further Library/Containers path.
    void init() {
        base_ = std::make_unique<QTemporaryDir>();
        QDir(base_->path()).mkpath(QStringLiteral("Data"));
        qputenv("HOME", (base_->path() + QStringLiteral("/Data")).toUtf8());
        socketPath_ = base_->path() + QStringLiteral("/Data/vpn.sock");
    }

    void socketPathFromHome_data() {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("path");
        QTest::newRow("inside the container")
            << "/Users/a/Library/Containers/x/Data" << "/Users/a/Library/Containers/x/Data/vpn.sock";
        // A home that is not itself a container's Data directory gets the container path appended,
        // using the identifier VpnLink declares.
        QTest::newRow("plain home") << "/Users/a"
                                    << QStringLiteral("/Users/a/Library/Containers/%1/Data/vpn.sock")
                                           .arg(QLatin1String(VpnLink::kContainerIdentifier));
        // An empty HOME acts as an empty prefix, so the result begins at the file system root.
        QTest::newRow("no home") << ""
                                 << QStringLiteral("/Library/Containers/%1/Data/vpn.sock")
                                        .arg(QLatin1String(VpnLink::kContainerIdentifier));
    }
    void socketPathFromHome() {
        QFETCH(QString, home);
        QFETCH(QString, path);
        // This overrides the HOME from init(), which sets it again before the next test.
        qputenv("HOME", home.toUtf8());
        QCOMPARE(VpnLink::socketPath(), path);
    }

    void statusAndDescription_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("description");
        QTest::newRow("not installed") << R"({"installed": false})" << "Системный компонент недоступен";
        QTest::newRow("stopped") << R"({"running": false})" << "Туннель остановлен";
        // Together with the next row this fixes the number format: 3.5 keeps its fraction, while
        // 12 appears without a trailing ".0".
        QTest::newRow("handshake") << R"({"running": true, "channel": "handshake_recent", "handshake_age": 3.5})"
                                   << "VPS отвечает • handshake 3.5 с назад";
        QTest::newRow("whole seconds") << R"({"running": true, "channel": "handshake_recent", "handshake_age": 12})"
                                       << "VPS отвечает • handshake 12 с назад";
        QTest::newRow("waiting") << R"({"running": true, "channel": "none"})"
                                 << "Интерфейс включён • ожидается handshake VPS";
    }
    void statusAndDescription() {
        QFETCH(QString, state);
        QFETCH(QString, description);
        auto simulator = startSimulator({QStringLiteral("--state"), state});
        VpnLink vpn;
        QSignalSpy changed(&vpn, &VpnLink::changed);
        awaitTask(vpn.refresh());
        // One refresh must announce itself exactly once.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(vpn.description(), description);
        QCOMPARE(stringMember(vpn.status(), "hub_address"), QStringLiteral("10.77.0.1"));
        vpn.dispose();
    }

    void upPlanAndApply() {
        auto simulator = startSimulator();
        VpnLink vpn;
        awaitTask(vpn.load());
        QCOMPARE(vpn.description(), QStringLiteral("Туннель остановлен"));

        const Json up = awaitTask(vpn.request(QStringLiteral("up")));
        // The answer to "up" also becomes the link's status, so running() is true with no refresh
        // in between.
        QVERIFY(up["running"] == Json(true));
        QVERIFY(vpn.running());

        // The address must differ from the one the simulator starts with, or the checks after the
        // refused and the accepted apply could not tell the two outcomes apart.
        const Json profile = {{"address", "10.77.0.5"},
                              {"endpoint", "203.0.113.1:51820"},
                              {"allowed_ips", Json::array({"10.77.0.1/32"})}};
        Json plan = awaitTask(vpn.request(QStringLiteral("plan"), Json{{"profile", profile}}));
        QVERIFY(plan["plan_id"].is_string());
        // A plan answer never replaces the status.
        QVERIFY(!vpn.status().contains("plan_id"));
        QVERIFY(vpn.description().startsWith(QStringLiteral("VPS отвечает")));

        // The running tunnel would be cut: the service refuses to apply.
        QVERIFY(plan["requires_stop"] == Json(true));
        QCOMPARE(failureText(vpn.request(QStringLiteral("apply"),
                                         Json{{"profile", profile}, {"plan_id", plan["plan_id"]}})),
                 QStringLiteral("Exception: План не может быть применён: есть конфликты или нужен Стоп"));
        // The refused apply must leave the old address in place. A status without any address also
        // passes, since an empty optional is unequal to the string.
        QCOMPARE(stringMember(vpn.status(), "address") == QStringLiteral("10.77.0.5"), false);

        // Stops the tunnel through the simulator's own action. The plan is then requested again,
        // because requires_stop reflects the state at planning time, and the second apply passes
        // the new plan's id.
        awaitTask(vpn.request(QStringLiteral("sim_set"), Json{{"running", false}}));
        plan = awaitTask(vpn.request(QStringLiteral("plan"), Json{{"profile", profile}}));
        QVERIFY(plan["requires_stop"] == Json(false));
        awaitTask(vpn.request(QStringLiteral("apply"), Json{{"profile", profile}, {"plan_id", plan["plan_id"]}}));
        // The answer to apply has already updated the status, again without a refresh.
        QCOMPARE(stringMember(vpn.status(), "address"), QStringLiteral("10.77.0.5"));
        vpn.dispose();
    }

    void badAnswersFailCleanly_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("text");
        // The line end sits in a separate ordinary literal because a raw string would send a
        // backslash and an n.
        QTest::newRow("ok false") << QByteArray(R"({"ok": false, "error": "нет прав"})" "\n")
                                  << "Exception: нет прав";
        QTest::newRow("ok missing") << QByteArray(R"({"running": true})" "\n")
                                    << "Exception: Служба VPN отказала без пояснения";
        // The number 1 does not count as true, so the request fails with the answer's own error
        // text. The row also covers a CRLF line end.
        QTest::newRow("ok not a boolean") << QByteArray(R"({"ok": 1, "error": "x"})" "\r\n")
                                          << "Exception: x";
        QTest::newRow("not JSON") << QByteArray("hello\n")
                                  << "Exception: Ответ службы VPN не является объектом JSON в UTF-8";
        // Valid JSON, but not an object. A lone carriage return must end the answer too, since the
        // peer keeps this connection open.
        QTest::newRow("a list") << QByteArray("[1,2]\r")
                                << "Exception: Ответ службы VPN не является объектом JSON в UTF-8";
        QTest::newRow("not UTF-8") << QByteArray("{\"ok\": true, \"hostname\": \"\xff\xfe\"}\n")
                                   << "Exception: Ответ службы VPN не является объектом JSON в UTF-8";
        // The brackets balance, yet the answer must fail like malformed text. Code that recursed
        // once per level could exhaust the stack here instead of returning an error.
        QTest::newRow("nested 200 000 levels deep")
            << QByteArray(R"({"ok": true, "hostname": )") + QByteArray(200'000, '[') +
                   QByteArray(200'000, ']') + "}\n"
            << "Exception: Ответ службы VPN не является объектом JSON в UTF-8";
        // Some bytes before the close are treated as a complete, broken answer; the next row sends
        // none and gets a different message.
        QTest::newRow("closed in the middle of an answer")
            << QByteArray("{\"ok\": true") << "Exception: Ответ службы VPN не является объектом JSON в UTF-8";
        QTest::newRow("closed without a word") << QByteArray()
                                               << "Exception: Служба VPN закрыла соединение без ответа";
    }
    void badAnswersFailCleanly() {
        QFETCH(QByteArray, answer);
        QFETCH(QString, text);
        ScriptedService service(socketPath_);
        service.answer = answer;
        // Without a line end only a close can finish the answer, so these rows hang up 50 ms after
        // each connection. That leaves time for the request to be read and the bytes written. The
        // constructor's handler was connected first, so held already contains the new socket.
        if (!answer.endsWith('\n') && !answer.endsWith('\r'))
            QObject::connect(&service.server, &QLocalServer::newConnection, &service.server, [&] {
                QTimer::singleShot(50, &service.server, [&] {
                    for (QLocalSocket* socket : service.held)
                        socket->disconnectFromServer();
                });
            });
        VpnLink vpn;
        QCOMPARE(failureText(vpn.request(QStringLiteral("up"))), text);

        // A status refresh turns the same answer into the local failure record.
        awaitTask(vpn.refresh());
        // Unlike request(), refresh() does not throw: it stores a record with both flags false,
        // this machine's host name and the same error text.
        QVERIFY(vpn.status()["installed"] == Json(false));
        QVERIFY(vpn.status()["running"] == Json(false));
        QCOMPARE(stringMember(vpn.status(), "hostname"), QSysInfo::machineHostName());
        QCOMPARE(stringMember(vpn.status(), "error"), text);
        QCOMPARE(vpn.description(), QStringLiteral("Системный компонент недоступен"));
        // The exact bytes on the wire: compact JSON, one object per line. The refresh came second,
        // so the first entry belongs to "up".
        QCOMPARE(service.requests.first(), QByteArray(R"({"action":"up"})" "\n"));
        vpn.dispose();
    }

    // An answer the service ends by closing the connection instead of a line end.
    void answerEndedByClose() {
        // The answer member stays unset, so only the handler below writes. It loops over every
        // held socket, which suits this test's single connection; a second one would attach
        // another handler to the first socket.
        ScriptedService service(socketPath_);
        QObject::connect(&service.server, &QLocalServer::newConnection, &service.server, [&] {
            for (QLocalSocket* socket : service.held)
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                    socket->write(R"({"ok": true, "installed": true, "running": true})");
                    // Pending bytes are still sent before the socket closes, so the answer arrives
                    // whole.
                    socket->disconnectFromServer();
                });
        });
        VpnLink vpn;
        const Json answer = awaitTask(vpn.request(QStringLiteral("status")));
        QVERIFY(answer["running"] == Json(true));
        QVERIFY(vpn.running());
        vpn.dispose();
    }

    // Nothing listens here, because init() makes only the directory. The failure still counts as a
    // status change, and the message names the path that was tried.
    void missingServiceGivesFailureRecord() {
        VpnLink vpn;
        QSignalSpy changed(&vpn, &VpnLink::changed);
        awaitTask(vpn.refresh());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(stringMember(vpn.status(), "error").value_or(QString()),
                 QStringLiteral("Exception: Служба VPN недоступна: сокет службы не найден (%1)")
                     .arg(socketPath_));
        QCOMPARE(vpn.description(), QStringLiteral("Системный компонент недоступен"));
    }

    void silentServiceTimesOutAndHoldsRefreshes() {
        ScriptedService service(socketPath_);
        VpnLink vpn;
        vpn.answerLimit = 1500ms; // the default is 35 s
        bool refreshDone = false;
        // Coroutine lambdas take what they use as parameters: captures would dangle.
        auto refresh = [](VpnLink& link, bool& done) -> QCoro::Task<> {
            co_await link.refresh();
            done = true;
        }(vpn, refreshDone);
        // The request having arrived proves that the first refresh is under way before the others
        // are tried.
        QVERIFY(waitUntil([&] { return service.requests.size() == 1; }));
        // While that refresh waits, others return at once without a connection.
        awaitTask(vpn.refresh());
        awaitTask(vpn.refresh());
        QCOMPARE(service.connections, 1);
        // A direct request is not held back by the waiting refresh: it opens the second connection
        // and runs into its own limit, shown in seconds as 1.5 for 1500 ms.
        QCOMPARE(failureText(vpn.request(QStringLiteral("up"))),
                 QStringLiteral("Exception: Служба VPN не ответила за 1.5 с"));
        QVERIFY(waitUntil([&] { return refreshDone; }));
        QCOMPARE(stringMember(vpn.status(), "error"), QStringLiteral("Exception: Служба VPN не ответила за 1.5 с"));
        awaitTask(vpn.refresh());
        // The finished refresh no longer blocks new ones: the first refresh, "up" and this last
        // refresh make three connections.
        QCOMPARE(service.connections, 3);
        QCOMPARE(vpn.answerLimit, 1500ms);
        QCOMPARE(VpnLink().answerLimit, 35000ms);
    }

    void disposeFailsPendingRequests() {
        ScriptedService service(socketPath_);
        VpnLink vpn;
        QSignalSpy changed(&vpn, &VpnLink::changed);
        // Stays empty while the request is pending; an empty string would mean it succeeded, any
        // other text is the failure.
        std::optional<QString> text;
        auto pending = [](VpnLink& link, std::optional<QString>& out) -> QCoro::Task<> {
            try {
                co_await link.request(QStringLiteral("up"));
                out = QString();
            } catch (const std::exception& error) {
                out = textForm(error);
            }
        }(vpn, text);
        QVERIFY(waitUntil([&] { return service.requests.size() == 1; }));
        vpn.dispose();
        // The 1000 ms allowed here is far below the default answer limit of 35 s, so a pass means
        // dispose() ended the request and not the timeout.
        QVERIFY(waitUntil([&] { return text.has_value(); }, 1000ms));
        QCOMPARE(*text, QStringLiteral("Exception: VPN controller disposed"));
        QCOMPARE(failureText(vpn.request(QStringLiteral("status"))),
                 QStringLiteral("Exception: VPN controller disposed"));
        // After dispose() a refresh still completes, but it must not emit changed, nor may the
        // request that was cut off.
        awaitTask(vpn.refresh());
        QCOMPARE(changed.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestVpn)
#include "test_vpn.moc"
