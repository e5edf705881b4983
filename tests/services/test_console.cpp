// The station API client over real sockets against the stand-in station server.

#include "common/failures.h"
#include "common/json.h"
#include "services/console.h"
#include "services/preferences.h"
#include "support/station_sim_fixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

const QString kNoConnection = QStringLiteral(
    "Нет связи с сервером. Логин и пароль не проверены; проверьте адрес и доступность API.");
const QString kTimedOut = QStringLiteral(
    "Сервер не ответил вовремя. Логин и пароль не проверены; проверьте адрес и связь.");
const QString kTlsFailed = QStringLiteral(
    "Не удалось проверить защищённое соединение с сервером. Логин и пароль не проверены.");
const QString kExpired = QStringLiteral(
    "Сессия первого входа истекла. Войдите заново; службы продолжают работать.");
const QString kAddressForm = QStringLiteral("Адрес API: http(s)://адрес:порт, без пароля в адресе");
const QString kPlainRemote =
    QStringLiteral("Для удалённого API нужен HTTPS или SSH-туннель на localhost");
const QString kTooLarge =
    QStringLiteral("Ответ сервера больше 16 МБ и не принят: так не отвечает сервер TALVERO SCADA; "
                   "проверьте адрес API.");
const QString kSecond = QStringLiteral("второй-пароль-10");
constexpr qint64 kReplyBound = 16 * 1024 * 1024;

// The text form of whatever the task raised; empty when it succeeded.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
    try {
        finish(std::move(task));
    } catch (const std::exception& error) {
        return textForm(error);
    }
    return QString();
}

QString apiText(const QString& message, const QString& api) { return message + "\nAPI: " + api; }

Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json result = Json::object();
    for (const auto& [key, value] : members)
        result[key] = value;
    return result;
}

// A client id of our own for each use, so that one's Start is not another's.
QString clientIdFor(const QString& name) {
    return QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace

class TestConsole : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void tlsIsSetUpForTheFirstHttpsRequest();
    void addressRulesRefuseBeforeAnyConnection_data();
    void addressRulesRefuseBeforeAnyConnection();
    void loopbackHttpIsAccepted_data();
    void loopbackHttpIsAccepted();
    void exchangeFailures_data();
    void exchangeFailures();
    void socketFailuresAreNoConnection_data();
    void socketFailuresAreNoConnection();
    void tlsHandshakeCountsAgainstTheExchangeLimit();
    void requestGoesOutOnce_data();
    void requestGoesOutOnce();
    void tlsTrustsExactlyTheGivenCa_data();
    void tlsTrustsExactlyTheGivenCa();
    void loginRefusedLeavesLoggedOut();
    void loginNormalisesAndPersistsAddress();
    void stationMismatchLogsOut();
    void sessionExpiryNoticeSurvivesRefresh();
    void otherForbiddenKeepsSession();
    void refreshesNeverOverlap();
    void refreshWhileLoggedOutSendsNothing();
    void logoutForgetsEverythingEvenWhenServerIsGone();
    void clientIdIsEncodedInStateQuery();
    void journalSendsFormEncodedFilters();
    void inspectEndpointChecksProduct();
    void useVpsControlSwitchesToHttpsWithCa();
    void useVpsControlRefusesAnotherPeer();
    void restoreAndSelectLocalEndpoint();
    void loadHonoursPortableClientRole();
    void disposeStopsNotifications();
    void lateRepliesChangeNothing_data();
    void lateRepliesChangeNothing();
    void lateLoginRepliesChangeNothing_data();
    void lateLoginRepliesChangeNothing();
    void refreshWaitsForTheOneInFlight();
    void olderListReplyYieldsToANewerOne();
    void archiveFailureIsTheStationsOwnWord();
    void replyBodyIsBounded_data();
    void replyBodyIsBounded();

private:
    Json simRequest(const QString& path, std::optional<Json> body = std::nullopt) {
        return finish(ServerConsole().requestAt(sim_->httpUrl(), path, std::move(body), false));
    }
    void simOptions(const Json& options) { simRequest(QStringLiteral("/sim/options"), options); }

    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<StationSim> sim_;
};

void TestConsole::initTestCase() {
    certificates_ = std::make_unique<TestCertificates>();
    QVERIFY(certificates_->valid());
    StationSim::Setup setup;
    setup.tls = certificates_.get();
    sim_ = std::make_unique<StationSim>(setup);
    QVERIFY2(sim_->ready(), qPrintable(sim_->output()));

    // A second password (for Start) and one archived telemetry row, so that a
    // late /archive reply would have something to bring.
    ServerConsole admin;
    finish(admin.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(admin.action(QStringLiteral("/setup-secondary"),
                        object({{"admin_password", "kerbo"}, {"password", utf8(kSecond)}})));
    finish(admin.action(QStringLiteral("/unlock"),
                        object({{"username", "admin"}, {"password", utf8(kSecond)}})));
    const Json test = finish(admin.request(QStringLiteral("/test-client"), Json::object()));
    QProcess publish;
    publish.start(QStringLiteral("mosquitto_pub"),
                  {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                   QString::number(sim_->mqttPort()), QStringLiteral("-q"), QStringLiteral("1"),
                   QStringLiteral("-t"), *stringMember(test, "topic"), QStringLiteral("-m"),
                   QStringLiteral("21.5")});
    QVERIFY(publish.waitForFinished(10000) && publish.exitCode() == 0);
    QVERIFY(waitUntil([&] {
        finish(admin.archive());
        return !admin.archiveRows().empty();
    }));
    finish(admin.logout());
}

void TestConsole::cleanup() {
    QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
}

// Qt's TLS backend loads with the first https request, not with the client, its
// loading or plain http (this runs first: nothing before it asked for https).
// The trust it is set up with is the one configured at that time, and a change of
// trust after it applies to the next request.
void TestConsole::tlsIsSetUpForTheFirstHttpsRequest() {
    QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"))
        .setValue(QStringLiteral("server_ca"), certificates_->otherCaPem());
    ServerConsole console;
    finish(console.load());
    QCOMPARE(console.caPem(), certificates_->otherCaPem());
    finish(console.requestAt(sim_->httpUrl(), QStringLiteral("/health"), std::nullopt, false));
    QVERIFY(!isMapped("/libqopensslbackend.so"));

    const QString health = sim_->httpsUrl() + QStringLiteral("/health");
    const auto https = [&] {
        return failureOf(
            console.requestAt(sim_->httpsUrl(), QStringLiteral("/health"), std::nullopt, false));
    };
    QCOMPARE(https(), apiText(kTlsFailed, health));
    QVERIFY(isMapped("/libqopensslbackend.so"));
    console.configureHttp(certificates_->caPem());
    QCOMPARE(https(), QString());
    console.configureHttp(certificates_->otherCaPem());
    QCOMPARE(https(), apiText(kTlsFailed, health));
    console.configureHttp(QString());
    QCOMPARE(https(), apiText(kTlsFailed, health));
}

void TestConsole::addressRulesRefuseBeforeAnyConnection_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("message");
    QTest::newRow("http to a LAN address") << "http://192.168.1.10:8787" << kPlainRemote;
    QTest::newRow("user and password") << "https://admin:secret@127.0.0.1:%1" << kAddressForm;
    QTest::newRow("user only") << "https://admin@127.0.0.1:%1" << kAddressForm;
    QTest::newRow("password on loopback http") << "http://:secret@127.0.0.1:%1" << kAddressForm;
    QTest::newRow("other scheme") << "ftp://127.0.0.1:%1" << kAddressForm;
    QTest::newRow("no host") << "https://:%1" << kAddressForm;
}

void TestConsole::addressRulesRefuseBeforeAnyConnection() {
    QFETCH(QString, url);
    QFETCH(QString, message);
    // A listener on the address asked: a refused address must never reach it.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    if (url.contains(QLatin1String("%1")))
        url = url.arg(listener.serverPort());
    ServerConsole console;
    QCOMPARE(failureOf(console.requestAt(url, QStringLiteral("/health"), std::nullopt, false)),
             "Exception: " + message);
    QCOMPARE(failureOf(console.login(url, QStringLiteral("admin"), QStringLiteral("kerbo"))),
             "Exception: " + message);
    QTest::qWait(100);
    QVERIFY(!listener.hasPendingConnections());
    QVERIFY(console.token().isEmpty());
}

void TestConsole::loopbackHttpIsAccepted_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("127.0.0.1") << "127.0.0.1";
    QTest::newRow("localhost upper case") << "LOCALHOST";
    QTest::newRow("scheme upper case") << "127.0.0.1";
}

void TestConsole::loopbackHttpIsAccepted() {
    QFETCH(QString, host);
    const QString scheme = QString::fromLatin1(QTest::currentDataTag()).startsWith("scheme")
                               ? QStringLiteral("HTTP")
                               : QStringLiteral("http");
    ServerConsole console;
    const Json health = finish(console.inspectEndpoint(
        QStringLiteral("%1://%2:%3/").arg(scheme, host).arg(sim_->httpPort())));
    QCOMPARE(stringMember(health, "station"), QStringLiteral("ST1"));

    // [::1] passes the rules too; the stand-in listens on IPv4 only, so the
    // answer is a connection failure, not an address refusal.
    const QString v6 = failureOf(console.inspectEndpoint(
        QStringLiteral("http://[::1]:%1").arg(sim_->httpPort())));
    QVERIFY2(v6.isEmpty() || v6.startsWith(kNoConnection), qPrintable(v6));
}

void TestConsole::exchangeFailures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::newRow("accepts and never answers") << "/sim/hang?ms=8000" << kTimedOut;
    QTest::newRow("200 not JSON")
        << "/sim/not-json" << "Получен неожиданный ответ HTTP 200; проверьте адрес API, а не пароль.";
    QTest::newRow("200 not UTF-8")
        << "/sim/not-utf8" << "Получен неожиданный ответ HTTP 200; проверьте адрес API, а не пароль.";
    QTest::newRow("200 nested a million levels deep")
        << "/sim/deep?levels=1000000" << "Получен неожиданный ответ HTTP 200; проверьте адрес API, а не пароль.";
    QTest::newRow("200 nested just within the bound") << "/sim/deep?levels=63" << "";
    QTest::newRow("500 without error") << "/sim/status?code=500" << "Ошибка API (HTTP 500)";
    QTest::newRow("201 is no success") << "/sim/status?code=201" << "Ошибка API (HTTP 201)";
    QTest::newRow("404 with error") << "/nope" << "Нет такого метода API: /nope (HTTP 404)";
    QTest::newRow("403 other text keeps nothing special")
        << "/sim/status?code=403&error=%D0%9D%D0%B5%D0%BB%D1%8C%D0%B7%D1%8F" << "Нельзя (HTTP 403)";
}

void TestConsole::exchangeFailures() {
    QFETCH(QString, path);
    QFETCH(QString, message);
    ServerConsole console;
    console.setLimits(1000ms, ServerConsole::kConnectLimit);
    const QString shown = sim_->httpUrl() + path.section(QLatin1Char('?'), 0, 0);
    QCOMPARE(failureOf(console.requestAt(sim_->httpUrl(), path, std::nullopt, false)),
             message.isEmpty() ? QString() : apiText(message, shown));
}

void TestConsole::socketFailuresAreNoConnection_data() {
    QTest::addColumn<bool>("hangingConnect");
    QTest::addColumn<QString>("scheme");
    QTest::newRow("closed port") << false << "http";
    QTest::newRow("connection never accepted") << true << "http";
    QTest::newRow("closed port, https") << false << "https";
    QTest::newRow("connection never accepted, https") << true << "https";
}

void TestConsole::socketFailuresAreNoConnection() {
    QFETCH(bool, hangingConnect);
    QFETCH(QString, scheme);
    quint16 port = freeLoopbackPort();
    std::vector<int> sockets;
    if (hangingConnect) {
        // A listener whose accept queue is full: further connects hang in SYN-SENT.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 0), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        sockets.push_back(listener);
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            sockets.push_back(filler);
        }
    }
    ServerConsole console;
    // The exchange limit stays longer than the connection limit, so only the latter can fire.
    console.setLimits(10000ms, 500ms);
    const QString base = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
    const QString failure =
        failureOf(console.requestAt(base, QStringLiteral("/health"), std::nullopt, false));
    for (int fd : sockets)
        ::close(fd);
    QCOMPARE(failure, apiText(kNoConnection, base + "/health"));
}

// The connection limit is for TCP alone: a peer that accepts and never completes
// the TLS handshake is a server that does not answer, not one that cannot be reached.
void TestConsole::tlsHandshakeCountsAgainstTheExchangeLimit() {
    QTcpServer mute;
    QVERIFY(mute.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> held;
    QObject::connect(&mute, &QTcpServer::newConnection, &mute, [&] {
        while (QTcpSocket* socket = mute.nextPendingConnection())
            held.append(socket);
    });
    ServerConsole console;
    console.configureHttp(certificates_->caPem());
    console.setLimits(2500ms, 500ms);
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(mute.serverPort());
    QElapsedTimer clock;
    clock.start();
    const QString failure =
        failureOf(console.requestAt(base, QStringLiteral("/health"), std::nullopt, false));
    QCOMPARE(failure, apiText(kTimedOut, base + "/health"));
    QVERIFY2(clock.elapsed() >= 2400, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!held.isEmpty());
}

void TestConsole::requestGoesOutOnce_data() {
    QTest::addColumn<bool>("post");
    QTest::newRow("GET") << false;
    QTest::newRow("POST") << true;
}

// A peer that reads each request and closes without a word: the client must not
// send the request again on a new connection by itself.
void TestConsole::requestGoesOutOnce() {
    QFETCH(bool, post);
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    int requests = 0;
    QObject::connect(&peer, &QTcpServer::newConnection, &peer, [&] {
        while (QTcpSocket* socket = peer.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&requests, socket] {
                const QByteArray seen = socket->readAll();
                requests += int(seen.count("HTTP/1.1\r\n"));
                socket->disconnectFromHost();
            });
        }
    });
    ServerConsole console;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(peer.serverPort());
    const QString failure = failureOf(console.requestAt(
        base, QStringLiteral("/state"), post ? std::optional<Json>(Json::object()) : std::nullopt, false));
    QCOMPARE(failure, apiText(kNoConnection, base + QStringLiteral("/state")));
    // Anything sent again would arrive within moments on loopback.
    QTest::qWait(300);
    QCOMPARE(requests, 1);
}

void TestConsole::tlsTrustsExactlyTheGivenCa_data() {
    QTest::addColumn<QString>("trust");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the signing CA") << "ca" << true;
    QTest::newRow("another CA") << "other" << false;
    QTest::newRow("system roots") << "" << false;
    QTest::newRow("text without a certificate") << "garbage" << false;
}

void TestConsole::tlsTrustsExactlyTheGivenCa() {
    QFETCH(QString, trust);
    QFETCH(bool, accepted);
    ServerConsole console;
    const QString pem = trust == "ca"      ? certificates_->caPem()
                        : trust == "other" ? certificates_->otherCaPem()
                        : trust.isEmpty()  ? QString()
                                           : QStringLiteral("not a certificate");
    console.configureHttp(pem);
    QCOMPARE(console.caPem(), pem);
    const QString failure = failureOf(
        console.requestAt(sim_->httpsUrl(), QStringLiteral("/health"), std::nullopt, false));
    QCOMPARE(failure, accepted ? QString() : apiText(kTlsFailed, sim_->httpsUrl() + "/health"));
}

void TestConsole::loginRefusedLeavesLoggedOut() {
    ServerConsole console;
    QSignalSpy changed(&console, &ServerConsole::changed);
    const QString failure = failureOf(
        console.login(sim_->httpUrl() + " ", QStringLiteral("admin"), QStringLiteral("wrong")));
    QCOMPARE(failure,
             apiText("Сервер отклонил первый вход (HTTP 401): Неверный логин или пароль. Проверьте "
                     "адрес API, раскладку клавиатуры и Caps Lock.",
                     sim_->httpUrl() + "/login"));
    QVERIFY(console.token().isEmpty());
    QVERIFY(!console.state());
    QVERIFY(!console.refreshTimerActive());
    QVERIFY(changed.count() >= 1);
    // The new address stays in memory but is not persisted.
    QCOMPARE(console.managementUrl(), sim_->httpUrl());
    QCOMPARE(Preferences().serverUrl(), QString::fromLatin1(Preferences::kDefaultServerUrl));
}

void TestConsole::loginNormalisesAndPersistsAddress() {
    ServerConsole console;
    console.setClientId(QStringLiteral("0123456789abcdef0123456789abcdef"));
    QSignalSpy changed(&console, &ServerConsole::changed);
    finish(console.login("  " + sim_->httpUrl() + "/ ", QStringLiteral("admin"),
                         QStringLiteral("kerbo")));
    QCOMPARE(console.managementUrl(), sim_->httpUrl());
    QVERIFY(!console.token().isEmpty());
    QVERIFY(console.state());
    QCOMPARE(stringMember((*console.state())["config"], "station"), QStringLiteral("ST1"));
    QVERIFY(console.refreshTimerActive());
    QVERIFY(changed.count() >= 1);
    Preferences preferences;
    QCOMPARE(preferences.serverUrl(), sim_->httpUrl());
    QCOMPARE(preferences.serverCa(), QString());
    // Neither the token nor the password is in the store.
    QSettings settings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"));
    for (const QString& key : settings.allKeys()) {
        const QString value = settings.value(key).toString();
        QVERIFY(!value.contains(console.token()));
        QVERIFY(!value.contains(QLatin1String("kerbo")));
    }
    finish(console.logout());
}

void TestConsole::stationMismatchLogsOut() {
    ServerConsole console;
    console.setProfileStation(QStringLiteral("OTHER"));
    const QString failure =
        failureOf(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    QCOMPARE(failure, apiText("Это другая станция: ST1. В выбранном профиле: OTHER. Проверьте "
                              "адрес API или профиль.",
                              sim_->httpUrl()));
    QVERIFY(console.token().isEmpty());
    QVERIFY(!console.state());
    QVERIFY(!console.refreshTimerActive());

    // The station was told: its journal holds the logout of that session.
    ServerConsole reader;
    finish(reader.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(reader.journal(QStringLiteral("admin"), QStringLiteral("Выход admin"), QString()));
    QVERIFY(!reader.events().empty());
    finish(reader.logout());
}

void TestConsole::sessionExpiryNoticeSurvivesRefresh() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(ServerConsole().requestAt(sim_->httpUrl(), QStringLiteral("/sim/expire"), Json::object(),
                                     false));
    QSignalSpy changed(&console, &ServerConsole::changed);
    finish(console.refresh());
    QVERIFY(console.token().isEmpty());
    QVERIFY(!console.state());
    QVERIFY(!console.refreshTimerActive());
    QCOMPARE(console.lastError(), kExpired);
    QVERIFY(changed.count() >= 1);
    finish(console.refresh());
    QCOMPARE(console.lastError(), kExpired);

    // Any authenticated path except /login expires the session the same way.
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(ServerConsole().requestAt(sim_->httpUrl(), QStringLiteral("/sim/expire"), Json::object(),
                                     false));
    QCOMPARE(failureOf(console.technical()),
             apiText("Требуется вход администратора (HTTP 403)", sim_->httpUrl() + "/logs"));
    QVERIFY(console.token().isEmpty());
    QCOMPARE(console.lastError(), kExpired);
}

void TestConsole::otherForbiddenKeepsSession() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    Json body = Json::object();
    body["service"] = "broker";
    body["enabled"] = true;
    const QString failure = failureOf(console.request(QStringLiteral("/services"), body));
    QVERIFY2(failure.contains(QStringLiteral("второй пароль")), qPrintable(failure));
    QVERIFY(!console.token().isEmpty());
    QVERIFY(console.state());
    finish(console.logout());
}

void TestConsole::refreshesNeverOverlap() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    ServerConsole control;
    auto setDelay = [&](int ms) {
        Json options = Json::object();
        options["state_delay_ms"] = ms;
        finish(control.requestAt(sim_->httpUrl(), QStringLiteral("/sim/options"), options, false));
    };
    auto stats = [&] {
        return finish(control.requestAt(sim_->httpUrl(), QStringLiteral("/sim/stats"),
                                        std::nullopt, false));
    };
    setDelay(400);
    const int before = stats()["state_requests"].get<int>();
    console.refresh();
    QVERIFY(console.refreshing());
    console.refresh();
    console.refresh();
    QVERIFY(waitUntil([&] { return !console.refreshing(); }));
    setDelay(0);
    const Json after = stats();
    QCOMPARE(after["state_requests"].get<int>(), before + 1);
    QCOMPARE(after["max_concurrent_state"].get<int>(), 1);
    finish(console.logout());
}

void TestConsole::refreshWhileLoggedOutSendsNothing() {
    ServerConsole console;
    console.configureHttp(QString());
    QSignalSpy changed(&console, &ServerConsole::changed);
    finish(console.refresh());
    QVERIFY(!console.refreshing());
    QCOMPARE(changed.count(), 0);
}

void TestConsole::logoutForgetsEverythingEvenWhenServerIsGone() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(console.journal(QString(), QString(), QString()));
    QVERIFY(!console.events().empty());
    // The server disappears: the next address has nothing listening.
    finish(console.restoreConnection(QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort()),
                                     QString(), std::nullopt, false, console.token(), QString()));
    QSignalSpy changed(&console, &ServerConsole::changed);
    finish(console.logout());
    QVERIFY(console.token().isEmpty());
    QVERIFY(!console.state());
    QVERIFY(console.events().empty());
    QVERIFY(console.logLines().empty());
    QVERIFY(console.archiveRows().empty());
    QVERIFY(!console.refreshTimerActive());
    QCOMPARE(changed.count(), 1);
}

void TestConsole::clientIdIsEncodedInStateQuery() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    // An id with query syntax in it stays one value and adds no member.
    console.setClientId(QStringLiteral("a&client_id=b c"));
    finish(console.refresh());
    QVERIFY2(console.lastError().isEmpty(), qPrintable(console.lastError()));
    QVERIFY(console.state());
    finish(console.logout());
}

void TestConsole::journalSendsFormEncodedFilters() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    QSignalSpy changed(&console, &ServerConsole::changed);
    finish(console.journal(QStringLiteral("admin"), QStringLiteral("Первый вход"),
                           QStringLiteral("info")));
    QCOMPARE(changed.count(), 1);
    QVERIFY(!console.events().empty());
    for (const Json& row : console.events()) {
        QCOMPARE(stringMember(row, "category"), QStringLiteral("admin"));
        QVERIFY(jsonText(row["payload"]).contains(QStringLiteral("Первый вход")));
    }
    finish(console.journal(QStringLiteral("alarm"), QString(), QString()));
    QVERIFY(console.events().empty());

    finish(console.archive());
    QVERIFY(console.archiveRows().is_array());
    finish(console.technical());
    QVERIFY(console.logLines().is_array());
    finish(console.logout());
}

void TestConsole::inspectEndpointChecksProduct() {
    ServerConsole console;
    const Json health = finish(console.inspectEndpoint(" " + sim_->httpUrl() + "/"));
    QCOMPARE(stringMember(health, "product"), QStringLiteral("TALVERO SCADA"));
    QVERIFY(health.contains("version"));
    const QString other = sim_->httpUrl() + "/sim/other";
    QCOMPARE(failureOf(console.inspectEndpoint(other)),
             apiText("По этому адресу не подтверждён сервер TALVERO SCADA. Пароль не отправлялся.",
                     other));
    QCOMPARE(console.managementUrl(), QString::fromLatin1(ServerConsole::kLocalUrl));
}

void TestConsole::useVpsControlSwitchesToHttpsWithCa() {
    ServerConsole console;
    QCOMPARE(failureOf(console.useVpsControl(sim_->httpUrl(), certificates_->caPem())),
             QStringLiteral("Exception: Для управления через VPS нужны HTTPS и доверенный CA ГЭС"));
    QCOMPARE(failureOf(console.useVpsControl(sim_->httpsUrl(), QString())),
             QStringLiteral("Exception: Для управления через VPS нужны HTTPS и доверенный CA ГЭС"));

    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    QSignalSpy changed(&console, &ServerConsole::changed);
    finish(console.useVpsControl(sim_->httpsUrl(), certificates_->caPem()));
    QVERIFY(console.token().isEmpty());
    QVERIFY(!console.state());
    QCOMPARE(console.managementUrl(), sim_->httpsUrl());
    QCOMPARE(console.caPem(), certificates_->caPem());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Preferences().serverUrl(), sim_->httpsUrl());
    QCOMPARE(Preferences().serverCa(), certificates_->caPem());

    // Unchanged address and CA keep the login and only re-check /health.
    finish(console.login(sim_->httpsUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    const QString token = console.token();
    finish(console.useVpsControl(sim_->httpsUrl(), certificates_->caPem()));
    QCOMPARE(console.token(), token);
    finish(console.logout());
}

void TestConsole::useVpsControlRefusesAnotherPeer() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    QSignalSpy changed(&console, &ServerConsole::changed);
    // Another product at the new address: the switch stands (the user can log in
    // elsewhere), and the screens learn that the session is gone.
    const QString other = sim_->httpsUrl() + QStringLiteral("/sim/other");
    QCOMPARE(failureOf(console.useVpsControl(other, certificates_->caPem())),
             QStringLiteral("Exception: По этому адресу не подтверждён TALVERO SCADA"));
    QVERIFY(console.token().isEmpty());
    QVERIFY(!console.state());
    QCOMPARE(console.managementUrl(), other);
    QCOMPARE(changed.count(), 1);

    // A station certificate that the given CA did not sign fails the TLS check.
    QCOMPARE(failureOf(console.useVpsControl(sim_->httpsUrl(), certificates_->otherCaPem())),
             apiText(kTlsFailed, sim_->httpsUrl() + QStringLiteral("/health")));
    QCOMPARE(console.caPem(), certificates_->otherCaPem());
    QCOMPARE(changed.count(), 2);
}

void TestConsole::restoreAndSelectLocalEndpoint() {
    ServerConsole console;
    Json state = Json::object();
    state["operation"] = "stopped";
    QSignalSpy changed(&console, &ServerConsole::changed);
    finish(console.restoreConnection(sim_->httpsUrl(), certificates_->caPem(), state, true,
                                     QStringLiteral("token"), QStringLiteral("ST1")));
    QCOMPARE(console.managementUrl(), sim_->httpsUrl());
    QCOMPARE(console.token(), QStringLiteral("token"));
    QCOMPARE(console.profileStation(), QStringLiteral("ST1"));
    QVERIFY(console.controlServer());
    QVERIFY(console.state());
    QVERIFY(console.refreshTimerActive());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Preferences().serverUrl(), sim_->httpsUrl());

    console.selectLocalClientEndpoint();
    QCOMPARE(console.managementUrl(), QString::fromLatin1(ServerConsole::kLocalUrl));
    QVERIFY(console.token().isEmpty());
    QVERIFY(!console.state());
    QVERIFY(console.profileStation().isEmpty());
    QVERIFY(console.caPem().isEmpty());
    QVERIFY(!console.refreshTimerActive());
    QCOMPARE(changed.count(), 2);
    // Nothing is persisted by the switch.
    QCOMPARE(Preferences().serverUrl(), sim_->httpsUrl());
    console.selectLocalClientEndpoint();
    QCOMPARE(changed.count(), 2);
}

void TestConsole::loadHonoursPortableClientRole() {
    {
        QSettings settings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"));
        settings.setValue(QStringLiteral("server_url"), sim_->httpsUrl());
        settings.setValue(QStringLiteral("server_ca"), certificates_->caPem());
    }
    ServerConsole stored;
    finish(stored.load());
    QCOMPARE(stored.managementUrl(), sim_->httpsUrl());
    QCOMPARE(stored.caPem(), certificates_->caPem());

    QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"))
        .setValue(QStringLiteral("portable_client_role"), true);
    ServerConsole portable;
    portable.setControlServer(true);
    finish(portable.load());
    QCOMPARE(portable.managementUrl(), QString::fromLatin1(ServerConsole::kLocalUrl));
    QVERIFY(portable.caPem().isEmpty());
    QVERIFY(!portable.controlServer());
}

void TestConsole::disposeStopsNotifications() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    QSignalSpy changed(&console, &ServerConsole::changed);
    console.dispose();
    QVERIFY(console.disposed());
    QVERIFY(!console.refreshTimerActive());
    console.setControlServer(true);
    QCOMPARE(failureOf(console.request(QStringLiteral("/health"))).isEmpty(), false);
    QCOMPARE(changed.count(), 0);
}

void TestConsole::lateRepliesChangeNothing_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("change");
    for (const QString change : {"logout", "address change", "Start"})
        for (const QString route : {"/events", "/archive", "/state"})
            QTest::newRow(qPrintable(change + " during a delayed " + route)) << route << change;
}

// A reply made before the change and received after it: it counts only while
// the session, the address and the run state it was asked under still hold.
void TestConsole::lateRepliesChangeNothing() {
    QFETCH(QString, route);
    QFETCH(QString, change);
    ServerConsole console;
    console.setClientId(clientIdFor(QString::fromLatin1(QTest::currentDataTag())));
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    QCOMPARE(stringMember(*console.state(), "client_operation"), QStringLiteral("stopped"));
    QVERIFY(console.events().empty() && console.archiveRows().empty());

    simOptions(object({{"delay_route", utf8(route)}, {"delay_ms", 1500}}));
    const auto ask = [&]() -> QCoro::Task<> {
        if (route == QLatin1String("/events"))
            co_await console.journal(QString(), QString(), QString());
        else if (route == QLatin1String("/archive"))
            co_await console.archive();
        else
            co_await console.refresh();
    };
    QCoro::Task<> asked = ask();
    // The station has made its reply and holds it back.
    QVERIFY(
        waitUntil([&] { return simRequest(QStringLiteral("/sim/stats"))["held_replies"] == 1; }));
    if (change == QLatin1String("logout")) {
        finish(console.logout());
    } else if (change == QLatin1String("address change")) {
        console.selectLocalClientEndpoint();
    } else {
        finish(
            console.request(QStringLiteral("/run"), object({{"action", "start"},
                                                            {"client_id", utf8(console.clientId())},
                                                            {"scope", "client"},
                                                            {"username", "admin"},
                                                            {"password", utf8(kSecond)}})));
    }
    finish(console.refresh());
    const QString failure = failureOf(std::move(asked));
    simOptions(object({{"delay_ms", 0}}));

    QCOMPARE(failure, QString());
    QVERIFY(console.events().empty());
    QVERIFY(console.archiveRows().empty());
    QCOMPARE(console.lastError(), QString());
    if (change == QLatin1String("Start")) {
        // What the station says now, not what it said before the Start.
        QVERIFY(console.state());
        QCOMPARE(stringMember(*console.state(), "client_operation").value_or("(none)"),
                 QStringLiteral("running"));
        QVERIFY(console.stateCurrent());
        finish(console.logout());
    } else {
        QVERIFY(console.token().isEmpty());
        QVERIFY(!console.state());
    }
}

void TestConsole::lateLoginRepliesChangeNothing_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("change");
    QTest::newRow("logout during its /state") << "/state" << "kerbo" << "logout";
    QTest::newRow("address change during its /state") << "/state" << "kerbo" << "address change";
    QTest::newRow("newer login during its /state") << "/state" << "kerbo" << "login";
    QTest::newRow("newer login during its /login") << "/login" << "kerbo" << "login";
    QTest::newRow("newer login during its refused /login") << "/login" << "wrong" << "login";
}

// A login whose answer comes after the operator signed out, changed the address
// or signed in again leaves the present session as it is, and reports nothing.
void TestConsole::lateLoginRepliesChangeNothing() {
    QFETCH(QString, route);
    QFETCH(QString, password);
    QFETCH(QString, change);
    ServerConsole console;
    console.setClientId(clientIdFor(QString::fromLatin1(QTest::currentDataTag())));
    simOptions(object({{"delay_route", utf8(route)}, {"delay_ms", 1500}, {"delay_count", 1}}));
    QCoro::Task<> older = console.login(sim_->httpUrl(), QStringLiteral("admin"), password);
    QVERIFY(
        waitUntil([&] { return simRequest(QStringLiteral("/sim/stats"))["held_replies"] == 1; }));
    QString present;
    if (change == QLatin1String("logout")) {
        finish(console.logout());
    } else if (change == QLatin1String("address change")) {
        console.selectLocalClientEndpoint();
    } else {
        finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
        present = console.token();
        QVERIFY(!present.isEmpty() && console.stateCurrent());
    }
    QCOMPARE(failureOf(std::move(older)), QString());
    simOptions(object({{"delay_ms", 0}}));

    QCOMPARE(console.token(), present);
    QCOMPARE(console.lastError(), QString());
    if (present.isEmpty()) {
        QVERIFY(!console.state());
        return;
    }
    // The newer login's document, not the older one's. (A late /login is a POST,
    // and any POST leaves the state to be asked again: then only the next
    // refresh makes it current.)
    QVERIFY(console.state());
    if (route == QLatin1String("/state"))
        QVERIFY(console.stateCurrent());
    // The session stays in use: the present token still signs requests.
    finish(console.refresh());
    QCOMPARE(console.lastError(), QString());
    QVERIFY(console.stateCurrent());
    finish(console.logout());
}

// A refresh asked while another runs waits for it: on return, its caller reads
// the answer, and only one /state went out.
void TestConsole::refreshWaitsForTheOneInFlight() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    const int before = simRequest(QStringLiteral("/sim/stats"))["state_requests"].get<int>();
    simOptions(object({{"state_delay_ms", 600}}));
    QCoro::Task<> first = console.refresh();
    QVERIFY(console.refreshing());
    finish(console.refresh());
    QVERIFY(!console.refreshing());
    QVERIFY(console.stateCurrent());
    simOptions(object({{"state_delay_ms", 0}}));
    finish(std::move(first));
    QCOMPARE(simRequest(QStringLiteral("/sim/stats"))["state_requests"].get<int>(), before + 1);
    finish(console.logout());
}

// The journal asked with other filters while an earlier request is on its way:
// the earlier reply, arriving last, must not put its rows back.
void TestConsole::olderListReplyYieldsToANewerOne() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    simOptions(object({{"delay_route", "/events"}, {"delay_ms", 1500}, {"delay_count", 1}}));
    QCoro::Task<> earlier = console.journal(QStringLiteral("admin"), QString(), QString());
    QVERIFY(
        waitUntil([&] { return simRequest(QStringLiteral("/sim/stats"))["held_replies"] == 1; }));
    finish(console.journal(QStringLiteral("alarm"), QString(), QString()));
    QVERIFY(console.events().empty());
    QCOMPARE(failureOf(std::move(earlier)), QString());
    simOptions(object({{"delay_ms", 0}}));
    QVERIFY(console.events().empty());
    finish(console.logout());
}

// An /archive reply that names its failure need not carry rows: the station's
// own words are the message, and the rows shown before stay.
void TestConsole::archiveFailureIsTheStationsOwnWord() {
    ServerConsole console;
    finish(console.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    finish(console.archive());
    const Json rows = console.archiveRows();
    QVERIFY(!rows.empty());
    simOptions(object({{"archive_error", "Архив недоступен: диск заполнен"}}));
    QSignalSpy changed(&console, &ServerConsole::changed);
    const QString failure = failureOf(console.archive());
    simOptions(object({{"archive_error", nullptr}}));
    QCOMPARE(failure, QStringLiteral("Exception: Архив недоступен: диск заполнен"));
    QVERIFY(console.archiveRows() == rows);
    QCOMPARE(changed.count(), 0);
    finish(console.logout());
}

void TestConsole::replyBodyIsBounded_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("exactly the bound") << kReplyBound << false << true;
    QTest::newRow("one byte over, length given") << kReplyBound + 1 << false << false;
    QTest::newRow("one byte over, in chunks without a length") << kReplyBound + 1 << true << false;
}

void TestConsole::replyBodyIsBounded() {
    QFETCH(qint64, bytes);
    QFETCH(bool, chunked);
    QFETCH(bool, accepted);
    ServerConsole console;
    const QString path =
        QStringLiteral("/sim/large?bytes=%1&chunked=%2").arg(bytes).arg(int(chunked));
    QString failure;
    try {
        const Json reply = finish(console.requestAt(sim_->httpUrl(), path, std::nullopt, false));
        QCOMPARE(qint64(reply["pad"].get_ref<const std::string&>().size()), bytes - 10);
    } catch (const std::exception& error) {
        failure = textForm(error);
    }
    QCOMPARE(failure, accepted ? QString() : apiText(kTooLarge, sim_->httpUrl() + "/sim/large"));
}

QTEST_GUILESS_MAIN(TestConsole)
#include "test_console.moc"
