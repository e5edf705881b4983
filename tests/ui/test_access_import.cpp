// Importing the portable client access file on the real page host: a file
// exported by one client is imported on a fresh profile and reaches the same
// TLS broker; damaged and foreign files are refused with their own texts and
// change nothing; a grant enrols one computer through the stand-in VPN service
// and the stand-in gateway (reached only as a proxy on loopback), and is
// refused the second time and once expired; cancelling changes nothing.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/portable_client.h"
#include "services/preferences.h"
#include "support/gateway_sim_fixture.h"
#include "support/mosquitto_broker.h"
#include "support/vpn_control.h"
#include "ui/admin/administration.h"
#include "ui/admin/transfer_dialogs.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/form_dialog.h"

#include "cards_driver.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLocalSocket>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(talvero::Json)

namespace {

const QString kFirst = QStringLiteral("kerbo");
const QString kSecond = QStringLiteral("второй-пароль-10");
const QString kFilePassword = QStringLiteral("файл-пароль-12");
const QString kMqttPassword = QStringLiteral("mqtt-пароль-1");
const QString kPasswordTitle = QStringLiteral("Открыть файл клиентского доступа");
// A wrong password and a changed file get this one text: the rows with a flipped salt, nonce,
// ciphertext or tag and the row with the wrong password expect it alike.
const QString kNotAuthentic = QStringLiteral("Exception: Неверный пароль файла или файл изменён.");
// The topic must stay under the filter scada/ST1/telemetry/# that document() sets; document()
// binds it to t1, and the round trip publishes on it.
const char* kTopic = "scada/ST1/telemetry/t1";

// Everything but loopback (the gateway inside the tunnel) only through the
// stand-in gateway, so that nothing leaves loopback.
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

// A failed check leaves this helper, not the caller, which runs on with the test marked as failed.
// The file is flushed and closed when it goes out of scope, so the import that follows reads
// complete bytes.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// What the preferences store holds for the client, as written.
QString storedClient() {
    // QSettings objects of one process that name the same organisation and application share their
    // data, so this new one sees what the page host wrote without waiting for a sync. After
    // openFresh() has cleared the store and before anything is saved, the text is empty.
    return QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"))
        .value(QStringLiteral("dashboard_link"))
        .toString();
}

// The base64 member with one bit of byte `index` flipped.
Json flipped(const Json& file, const char* member, int index) {
    // The member is decoded, changed and encoded again, so the base64 and the JSON around it stay
    // valid and the refusal has to come from the authenticity check, not from parsing. `index`
    // must lie inside the decoded bytes. The caller's `file` is left as it was, so one good file
    // serves several rows.
    QByteArray bytes =
        QByteArray::fromBase64(QByteArray::fromStdString(file[member].get<std::string>()));
    bytes[index] = char(bytes[index] ^ 0x01);
    Json changed = file;
    changed[member] = bytes.toBase64().toStdString();
    return changed;
}

// Wraps the text "x" in `levels` arrays: nested(2) gives [["x"]]. Json::array is spelled out
// because a braced list with a single Json in it can also be read as a plain copy, which would add
// no level.
Json nested(int levels) {
    Json value = "x";
    for (int i = 0; i < levels; ++i)
        value = Json::array({value});
    return value;
}

} // namespace

// Each test drives a real page host through its dialogs and then compares four places: the link's
// settings, the stored settings, the API address and what the VPN service and the gateway counted.
// The station and the gateway live for the whole run; the VPN service is started anew for each
// test or data row, and the page host is built by the test itself. A test prepares its file first,
// opens the host with openFresh(), then imports with startImport(), preview() and finished().
class TestAccessImport : public QObject {
    Q_OBJECT

    QTemporaryDir home_;
    QTemporaryDir files_dir_;
    QString socket_;
    // The station's setup receives a raw pointer to this, so it is declared before sim_ and
    // therefore destroyed after it.
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<StationSim> sim_;
    std::unique_ptr<GatewaySim> gateway_;
    std::unique_ptr<QProcess> vpn_;
    // Null until a test opens a host through openFresh() or openAdminPage(). page(), link() and
    // api() dereference it without a check, so they must not be called before that.
    std::unique_ptr<Dashboard> dashboard_;
    // Borrowed: initTestCase() hands the object itself to installFileDialogs(), and the tests keep
    // this pointer to script the answers.
    ScriptedFileDialogs* files_ = nullptr;

    // Null when the page shown is not the administration page; openFresh() waits until it is.
    Administration* page() const {
        return qobject_cast<Administration*>(dashboard_->currentPage());
    }
    DashboardLink* link() const { return dashboard_->link(); }
    ServerConsole* api() const { return dashboard_->console(); }

    // A computer without a tunnel profile, whose VPN service enrols through the gateway.
    void startVpnService() {
        // The previous service was killed and may have left its socket file behind. Were it still
        // there, the wait below would end at once, before the new service listens.
        QFile::remove(socket_);
        vpn_ = startChild(buildPath(QStringLiteral("tools/vpn-sim/vpn-sim")),
                          {QStringLiteral("--socket"), socket_, QStringLiteral("--fresh"),
                           QStringLiteral("--gateway"), QString::number(gateway_->port())});
        QVERIFY(waitUntil([this] { return QFile::exists(socket_); }));
    }

    Json vpnControl(const Json& request) { return testing::vpnControl(socket_, request); }
    // Sends sim_set without any values, just for the counter in its reply. A reply without the
    // counter reads as -1, so a check for 0 fails instead of passing by accident.
    int enrolments() { return vpnControl(Json{{"action", "sim_set"}}).value("enrolments", -1); }

    // A page host on a fresh profile: defaults, a new client id, the default API address.
    void openFresh() {
        // Cleared before the host is built, so that the host finds nothing stored when it starts.
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        // The new host is built before the assignment drops an old one, and two hosts would then
        // share one settings store for a moment. A test that already has a host open resets
        // dashboard_ first, as the round trip does.
        dashboard_ = std::make_unique<Dashboard>(3, std::nullopt, false);
        dashboard_->resize(1280, 800);
        dashboard_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dashboard_.get()));
        QVERIFY(waitUntil([&] { return !api()->clientId().isEmpty() && page(); }));
        // Three seconds per connection attempt keeps the unreachable broker case well within the
        // 60 s that finished() waits.
        link()->attemptLimit = 3000ms;
    }

    // The result of the wait is dropped on purpose of the callers' checks: if the action is still
    // running at the limit, the message of that moment is returned and the comparison with the
    // expected text fails.
    QString finished(std::chrono::milliseconds limit = 60s) {
        waitUntil([&] { return !page()->busy(); }, limit);
        return page()->message();
    }

    // The client settings of a configured copy on the stand-in's plain listener.
    Json ownClient() {
        // Starts from the settings of the open host, so openFresh() comes first. The user name and
        // the binding t2 differ from the file's "reader" and t1, so an import that is applied in
        // part, or not rolled back, shows up in the comparison with the earlier settings.
        Json settings = link()->settings();
        settings["host"] = "127.0.0.1";
        settings["port"] = sim_->mqttPort();
        settings["username"] = "old-user";
        settings["bindings"] = Json{{"t2", "scada/ST1/telemetry/t2"}};
        return settings;
    }

    // A document as another copy exports it: a client on the stand-in's broker.
    Json document(const Json& network, bool tls = false) {
        // `network` must have a "kind": it is read from a const Json, where a key that is absent
        // is an error and not a null. The kind also decides vpn_enabled, so a direct network gives
        // a client without the tunnel and a grant gives one with it. The host is loopback in both
        // cases, so the broker is reached without a tunnel.
        Json client = DashboardLink::defaultSettings();
        client["source"] = "lan";
        client["vpn_enabled"] = network["kind"] == "wireguard-enrollment";
        client["host"] = "127.0.0.1";
        client["port"] = tls ? sim_->mqttTlsPort() : sim_->mqttPort();
        client["tls"] = tls;
        client["ca_pem"] = tls ? utf8(certificates_->caPem()) : "";
        client["username"] = "reader";
        client["enabled"] = true;
        client["filters"] = Json::array({"scada/ST1/telemetry/#"});
        client["bindings"] = Json{{"t1", kTopic}};
        return PortableClientFile::accessDocument(client, QString(), sim_->httpUrl(), kMqttPassword,
                                                  network);
    }

    QString sealed(const Json& doc) {
        // The counter outlives the single test, so every sealed file gets a name of its own:
        // file-1.talvero, file-2.talvero and so on.
        static int serial = 0;
        const QString path = files_dir_.filePath(QStringLiteral("file-%1.talvero").arg(++serial));
        writeAll(path, dumpJson(finish(PortableClientFile::encrypt(doc, kFilePassword))));
        return path;
    }

    // Presses "Импортировать и подключить", chooses `path` and types the password.
    void startImport(const QString& path, const QString& password = kFilePassword) {
        // The answer is queued before the press, because an empty queue answers like a cancelled
        // dialog. A failed check below leaves this helper alone; the caller then finds no preview
        // and stops at its own check.
        files_->answers = {path};
        press(page()->findChild<QPushButton*>("import-client-file"));
        QVERIFY(answerForm(kPasswordTitle, {{"Пароль файла", password}}));
    }

    // Thirty seconds instead of the default ten, as the file is decrypted between the password
    // form and the preview.
    AccessPreviewDialog* preview() { return openDialog<AccessPreviewDialog>(30s); }

    // A grant the gateway issued for a client whose tunnel runs with the hub at 10.77.0.1.
    Json issuedGrant() {
        // The tunnel status passed in is made up, so no client has to be running to issue a grant.
        // The gateway does take part, through its proxy, so the grant is one that it knows, unlike
        // the fixed "g-1" and "g-2" of the tests that must not reach it.
        PortableClientFile portable;
        portable.gatewayProxy = gateway_->proxy();
        return finish(portable.issueNetworkGrant(
            Json{{"running", true}, {"role", "client"}, {"hub_address", "10.77.0.1"}}));
    }

private slots:
    void initTestCase() {
        QVERIFY(home_.isValid() && files_dir_.isValid());
        QDir(home_.path()).mkpath(QStringLiteral("Data"));
        // HOME is moved before this class opens the settings store, starts a child or builds a
        // host. The order matters, since openFresh() clears the settings store.
        qputenv("HOME", (home_.path() + QStringLiteral("/Data")).toUtf8());
        socket_ = home_.path() + QStringLiteral("/Data/vpn.sock");
        certificates_ = std::make_unique<TestCertificates>();
        QVERIFY(certificates_->valid());
        StationSim::Setup setup;
        setup.tls = certificates_.get();
        sim_ = std::make_unique<StationSim>(setup);
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
        gateway_ = std::make_unique<GatewaySim>();
        QVERIFY2(gateway_->ready(), qPrintable(gateway_->output()));
        // Qt takes ownership of the factory. It is installed once the gateway is ready, because it
        // keeps a copy of the gateway's proxy.
        QNetworkProxyFactory::setApplicationProxyFactory(new GatewayOnly(gateway_->proxy()));
        auto files = std::make_unique<ScriptedFileDialogs>();
        // The pointer is taken before the move below, which leaves `files` empty.
        files_ = files.get();
        installFileDialogs(std::move(files));
    }

    // Runs before every data row. An answer left over from a test that failed midway would
    // otherwise be taken by the next test's file dialog, and old gateway requests would be counted
    // as new. The fresh VPN service starts its count of enrolments at zero.
    void init() {
        files_->answers.clear();
        files_->saved.clear();
        files_->opened.clear();
        gateway_->setAnswer(QStringLiteral("grant"));
        gateway_->reset();
        startVpnService();
    }

    void cleanup() {
        // A failed check returns from a test early, so the client may still be running here, or
        // there may be no host at all; the null check has to come before link(). The client is
        // stopped while the host, the VPN service and the broker are all still there.
        if (dashboard_ && link()->runIntent())
            finish(link()->stopSelected());
        dashboard_.reset();
        if (vpn_) {
            vpn_->kill();
            // Waiting for the end of the process keeps QProcess from being destroyed while its
            // child still runs, and lets the socket file be removed after its owner is gone.
            vpn_->waitForFinished();
            vpn_.reset();
        }
        QFile::remove(socket_);
    }

    void cleanupTestCase() {
        // Removing the factory also deletes it. This comes before the gateway ends, so that no
        // later request is sent to a proxy that is gone.
        QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
        gateway_.reset();
        sim_.reset();
    }

    // One client exports through its page; a second page host on a fresh
    // profile imports the file and receives the values of the same TLS broker.
    void roundTripReachesTheSameTlsBroker() {
        // Must come before openAdminPage(), which stores the station's address in the preferences
        // and would lose it to a later clear.
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        dashboard_ = openAdminPage(*sim_, true, kFirst);
        unlockSecond(*api(), kSecond);
        link()->attemptLimit = 3000ms;
        Json settings = document(Json{{"kind", "direct"}}, true)["client"];
        finish(link()->configure(settings, kMqttPassword));
        finish(link()->connect(link()->settings(), kMqttPassword));
        QVERIFY(link()->connected());
        // Kept for the comparison after the import, which goes key by key over the settings that
        // the file carries.
        const Json exported = link()->settings();
        const QString path = files_dir_.filePath(QStringLiteral("talvero-client.talvero"));
        files_->answers = {path};
        press(page()->findChild<QPushButton*>("export-client-file"));
        QVERIFY(
            answerForm("Один защищённый файл клиентского доступа",
                       {{"Пароль файла", kFilePassword}, {"Повтор пароля файла", kFilePassword}}));
        QVERIFY(finished().startsWith("Сохранён один защищённый файл."));
        // The exporting client is stopped and its host destroyed first, so the value received at
        // the end can only have come through the imported client.
        finish(link()->stopSelected());
        dashboard_.reset();

        openFresh();
        // The starting address differs from the station's, so finding the station's address after
        // the import proves that it came from the file.
        QCOMPARE(api()->managementUrl(), QString(ServerConsole::kLocalUrl));
        startImport(path);
        auto* dialog = preview();
        QVERIFY(dialog);
        QStringList lines;
        for (QLabel* label : dialog->findChildren<QLabel*>("preview-line"))
            lines << label->text();
        QVERIFY(dialog->findChildren<QLabel*>("preview-warning").isEmpty());
        QVERIFY2(
            lines.contains(QStringLiteral("Брокер: 127.0.0.1:%1 • TLS").arg(sim_->mqttTlsPort())),
            qPrintable(lines.join('\n')));
        const QString fingerprint = *certificateFingerprint(certificates_->caPem());
        QVERIFY(lines.contains(QStringLiteral("CA брокера: SHA-256\n") + fingerprint));
        QVERIFY(lines.contains(QStringLiteral("Пользователь MQTT: reader")));
        QVERIFY(lines.contains(QStringLiteral("Привязок: 1 • демо-топик: не задан")));
        QVERIFY(lines.contains(QStringLiteral("API станции: ") + sim_->httpUrl()));
        QVERIFY(lines.contains(QStringLiteral("Сеть: прямое подключение, без права регистрации")));
        // Nothing has changed while the preview is open.
        QVERIFY(link()->settings()["host"] == "127.0.0.1");
        QVERIFY(link()->settings()["port"] == 1883);
        press(dialog->applyButton());
        const QString message = finished();
        QCOMPARE(message,
                 QStringLiteral("Файл клиентского доступа применён: клиент настроен на брокер "
                                "127.0.0.1:%1; API станции: %2; Старт клиента выполнен.")
                     .arg(sim_->mqttTlsPort())
                     .arg(sim_->httpUrl()));
        QVERIFY(link()->connected());
        QVERIFY(link()->runIntent());
        QVERIFY(link()->clientPassword() == kMqttPassword);
        for (const char* key :
             {"source", "host", "port", "tls", "ca_pem", "username", "filters", "bindings"})
            QCOMPARE_JSON(link()->settings()[key], exported[key]);
        QCOMPARE(api()->managementUrl(), sim_->httpUrl());
        // A new Preferences object reads the store, so this shows that the address was saved and
        // not merely set on the open console.
        QCOMPARE(Preferences().serverUrl(), sim_->httpUrl());
        QVERIFY(storedClient().contains(QString::number(sim_->mqttTlsPort())));

        // A value published on the station's broker arrives over TLS.
        QVERIFY(
            runTool("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(sim_->mqttPort()),
                                      "-t", kTopic, "-m", "42.5", "-q", "1"}));
        // The message goes in on the plain listener and comes out on the TLS one, so both belong
        // to the same broker. 42.5 is exact in binary, which makes the comparison with == sound.
        QVERIFY(waitUntil([&] { return link()->value("t1") == 42.5; }, 15s));
    }

    void badFilesChangeNothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("failure");
        // Every document carries a grant: a file read too far would enrol.
        const Json grant{
            {"kind", "wireguard-enrollment"}, {"grant_id", "g-1"}, {"hub_address", "10.77.0.1"}};
        const Json good = document(grant);
        const Json file = finish(PortableClientFile::encrypt(good, kFilePassword));
        const QByteArray written = dumpJson(file);
        QTest::newRow("salt flipped")
            << dumpJson(flipped(file, "salt", 3)) << kFilePassword << kNotAuthentic;
        QTest::newRow("nonce flipped")
            << dumpJson(flipped(file, "nonce", 11)) << kFilePassword << kNotAuthentic;
        QTest::newRow("ciphertext flipped")
            << dumpJson(flipped(file, "ciphertext", 40)) << kFilePassword << kNotAuthentic;
        QTest::newRow("tag flipped")
            << dumpJson(flipped(file, "tag", 0)) << kFilePassword << kNotAuthentic;
        QTest::newRow("wrong password")
            << written << QStringLiteral("файл-пароль-13") << kNotAuthentic;
        QTest::newRow("truncated")
            << written.left(written.size() / 2) << kFilePassword
            << "FormatException: Файл клиентского доступа: обрезан или не является JSON.";
        // Trailing spaces leave the JSON valid, so size is the one thing wrong. The padding alone
        // equals the limit, so the file exceeds it whatever the length of the sealed text.
        QTest::newRow("oversize") << written + QByteArray(PortableClientFile::kMaxFileBytes, ' ')
                                  << kFilePassword << "Exception: Файл больше 1 МБ или недоступен";
        // The version of the envelope lies outside the encryption and can be changed without
        // sealing the file again. Versions 1 and 3 are the neighbours of the one accepted, 2.
        Json envelope = file;
        envelope["version"] = 1;
        QTest::newRow("file version 1") << dumpJson(envelope) << kFilePassword
                                        << "FormatException: Файл клиентского доступа версии «1» "
                                           "не поддерживается; эта программа "
                                           "читает версию 2.";
        envelope["version"] = 3;
        QTest::newRow("file version 3") << dumpJson(envelope) << kFilePassword
                                        << "FormatException: Файл клиентского доступа версии «3» "
                                           "не поддерживается; эта программа "
                                           "читает версию 2.";
        // The added brackets do not pair up with the closing brace, as in {"kdf":[...}], and still
        // the text expected is the one for nested values, not the one for broken JSON: nesting has
        // to be noticed first.
        QTest::newRow("file nested")
            << QByteArray(written).replace("\"kdf\":", "\"kdf\":[") + "]" << kFilePassword
            << "FormatException: Файл клиентского доступа: вложенные значения; это не файл "
               "доступа.";

        // Seals a damaged document with the right password. It decrypts without complaint, so the
        // refusal must come from the checks on the content. Each row below starts again from
        // `good` or overwrites the one damaged value, so it has a single fault.
        auto sealedWith = [this](const Json& doc) {
            return dumpJson(finish(PortableClientFile::encrypt(doc, kFilePassword)));
        };
        const QString content = QStringLiteral("FormatException: Содержимое файла доступа: ");
        Json doc = good;
        doc["version"] = 1;
        QTest::newRow("document version 1") << sealedWith(doc) << kFilePassword
                                            << "FormatException: Документ клиентского доступа "
                                               "версии «1» не поддерживается; эта программа "
                                               "читает версию 2.";
        doc["version"] = 3;
        QTest::newRow("document version 3") << sealedWith(doc) << kFilePassword
                                            << "FormatException: Документ клиентского доступа "
                                               "версии «3» не поддерживается; эта программа "
                                               "читает версию 2.";
        doc = good;
        // The 20 arrays exceed the limit of 16 levels by themselves, before the levels of the
        // document, the network and "extra" are counted.
        doc["network"]["extra"] = nested(20);
        QTest::newRow("document nested too deep")
            << sealedWith(doc) << kFilePassword << content + "вложенность глубже 16 уровней.";
        doc = good;
        doc["client"]["management_url"] = "https://10.77.0.2:8788";
        QTest::newRow("unknown client key")
            << sealedWith(doc) << kFilePassword
            << content + "неизвестный ключ клиента «management_url».";
        doc = good;
        // The number in the text is a valid port; only its type is wrong, so a silent conversion
        // would let this row through.
        doc["client"]["port"] = "1883";
        QTest::newRow("port as text")
            << sealedWith(doc) << kFilePassword
            << content + "ключ клиента «port» должен быть целым числом от 1 до 65535.";
        doc = good;
        doc["client"]["tls"] = "true";
        QTest::newRow("tls as text") << sealedWith(doc) << kFilePassword
                                     << content + "ключ клиента «tls» должен быть true или false.";
        doc = good;
        doc["client"]["bindings"] = Json{{"t1", 1}};
        QTest::newRow("binding as number")
            << sealedWith(doc) << kFilePassword
            << content + "ключ клиента «bindings» должен быть объектом с текстовыми значениями.";
        doc = good;
        doc["mqtt_password"] = 12345;
        QTest::newRow("MQTT password as number")
            << sealedWith(doc) << kFilePassword
            << content + "поле «mqtt_password» должно быть текстом.";
        doc = good;
        doc["network"] = "direct";
        QTest::newRow("network as text")
            << sealedWith(doc) << kFilePassword
            << content + "поле «network» должно быть объектом с текстом «kind».";
        doc = good;
        doc["source_management_url"] = "ftp://127.0.0.1:8787";
        QTest::newRow("API address not http")
            << sealedWith(doc) << kFilePassword
            << content + "адрес API станции должен быть адресом http:// или https://.";
        doc = good;
        doc.erase("management_ca");
        QTest::newRow("member missing")
            << sealedWith(doc) << kFilePassword << content + "нет поля «management_ca».";
    }

    // Refused with its own text before anything changed: the client and its
    // stored settings, the API address, the VPN service and the gateway.
    void badFilesChangeNothing() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, password);
        QFETCH(QString, failure);
        openFresh();
        finish(link()->configure(ownClient(), QStringLiteral("old-password")));
        const Json before = link()->settings();
        const QString stored = storedClient();
        const QString path = files_dir_.filePath(QStringLiteral("bad.talvero"));
        writeAll(path, bytes);

        files_->answers = {path};
        press(page()->findChild<QPushButton*>("import-client-file"));
        // The password form appears only once the envelope has been accepted. An oversize file and
        // the failures that name "Файл клиентского доступа" (truncated, file version, nested) come
        // before it, and waiting for the form would fail. Size is tested separately because the
        // oversize text lacks that phrase. Faults inside the document are worded differently and
        // do come after the password.
        if (bytes.size() <= PortableClientFile::kMaxFileBytes &&
            !failure.contains("Файл клиентского доступа"))
            QVERIFY(answerForm(kPasswordTitle, {{"Пароль файла", password}}));
        QCOMPARE(finished(), failure);
        QVERIFY(noDialog());
        QCOMPARE_JSON(link()->settings(), before);
        QVERIFY(link()->clientPassword() == QStringLiteral("old-password"));
        QCOMPARE(storedClient(), stored);
        QVERIFY(!link()->runIntent());
        QCOMPARE(api()->managementUrl(), QString(ServerConsole::kLocalUrl));
        QCOMPARE(enrolments(), 0);
        QCOMPARE(gateway_->requests().size(), std::size_t(0));
    }

    void grantEnrolsOnce_data() {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("used twice") << "twice";
        QTest::newRow("expired") << "expired";
        QTest::newRow("broker unreachable after enrolment") << "unreachable";
    }

    // The grant enrols this computer through the VPN service and the gateway;
    // a second use and an expired grant are refused by the gateway, and a
    // failure after the enrolment puts the previous client back.
    void grantEnrolsOnce() {
        QFETCH(QString, scenario);
        const Json grant = issuedGrant();
        // Issuing the grant went through the gateway too. Its record is emptied here so that the
        // counts at the end cover the enrolments alone.
        gateway_->reset();
        Json doc = document(grant);
        // Nothing listens on this port, so the enrolment succeeds and the connection after it
        // fails, which is the path that has to put the old client back.
        if (scenario == "unreachable")
            doc["client"]["port"] = freeLoopbackPort();
        const QString path = sealed(doc);
        openFresh();
        const QString refusalStart =
            QStringLiteral("Exception: Регистрация в сети VPS не выполнена: "
                           "Шлюз регистрации отказал: ");
        const QString refusalEnd =
            QStringLiteral("\nНичего не изменено. Прежние настройки клиента и "
                           "адрес API станции сохранены.");

        // 8 * 24 * 3600 = 691200 seconds, eight days, pass at the gateway after the grant was
        // issued. The file is unchanged, so the refusal is the gateway's and not that of the
        // import's own checks.
        if (scenario == "expired")
            gateway_->advance(8 * 24 * 3600);
        if (scenario == "twice") {
            startImport(path);
            auto* dialog = preview();
            QVERIFY(dialog);
            QVERIFY(buttonNamed(dialog, "Импортировать и подключить"));
            QVERIFY(dialog->findChildren<QLabel*>("preview-warning").isEmpty());
            press(dialog->applyButton());
            QVERIFY2(finished().startsWith(
                         "Файл клиентского доступа применён: этот компьютер "
                         "зарегистрирован в сети VPS, туннель поднят; клиент настроен"),
                     qPrintable(page()->message()));
            QVERIFY(link()->connected());
            QVERIFY(VpnLink::hasProfile(link()->vpn.status()));
            QVERIFY(link()->vpn.running());
            // The same file on a computer without a profile again: the gateway
            // has seen this grant.
            finish(link()->stopSelected());
            QVERIFY(vpnControl(
                        Json{{"action", "sim_set"},
                             {"running", false},
                             {"remove", Json::array({"endpoint", "peer_public_key", "address"})}})
                        .is_object());
            // The profile was removed in the service directly, past the link. The link has to read
            // the state again, or the second import would start from a profile that is gone.
            finish(link()->vpn.refresh());
        }
        // After the first import of the "twice" case this also replaces the imported client, so
        // all three cases reach the next import with the same client and expect the same warning.
        finish(link()->configure(ownClient(), QStringLiteral("old-password")));
        const Json before = link()->settings();
        const QString stored = storedClient();
        // Taken from the console and not assumed: in the "twice" case the first import has already
        // set the station's address, in the others it is still the default.
        const QString url = api()->managementUrl();
        const int enrolledBefore = enrolments();

        startImport(path);
        auto* dialog = preview();
        QVERIFY(dialog);
        QStringList warnings;
        for (QLabel* label : dialog->findChildren<QLabel*>("preview-warning"))
            warnings << label->text();
        QCOMPARE(warnings,
                 QStringList(QStringLiteral("Файл заменит настроенный клиент этой копии (брокер "
                                            "127.0.0.1:%1).")
                                 .arg(sim_->mqttPort())));
        press(dialog->applyButton());
        const QString message = finished();
        // The two refusals are compared in full. The text of an unreachable broker contains the
        // connection error, so only its fixed start, middle and end are checked.
        if (scenario == "twice")
            QCOMPARE(message, refusalStart +
                                  "право регистрации уже использовано другим устройством" +
                                  refusalEnd);
        else if (scenario == "expired")
            QCOMPARE(message, refusalStart + "срок права регистрации истёк" + refusalEnd);
        else
            QVERIFY2(
                message.startsWith("Exception: Импорт не завершён: ") &&
                    message.contains("\nВыполнено: этот компьютер зарегистрирован в сети VPS, "
                                     "туннель поднят; клиент настроен на брокер") &&
                    message.endsWith("Прежние настройки клиента и адрес API станции сохранены. "
                                     "Регистрация этого компьютера в сети VPS остаётся: право из "
                                     "файла использовано."),
                qPrintable(message));
        QCOMPARE_JSON(link()->settings(), before);
        QVERIFY(link()->clientPassword() == QStringLiteral("old-password"));
        QCOMPARE(storedClient(), stored);
        QVERIFY(!link()->runIntent());
        QCOMPARE(api()->managementUrl(), url);
        QCOMPARE(Preferences().serverUrl(), url);
        QVERIFY(!api()->holdClientStop());
        // Each import asked the VPN service once, which asked the gateway once.
        QCOMPARE(enrolments(), enrolledBefore + 1);
        const Json seen = gateway_->requests();
        QCOMPARE(seen.size(), std::size_t(scenario == "twice" ? 2 : 1));
        for (const Json& request : seen)
            QCOMPARE(qstr(request["target"]), QString("http://10.77.0.1:8790/enroll"));
        QCOMPARE_JSON(Json::parse(seen.back()["body"].get<std::string>())["grant"], grant);
    }

    void cancelLeavesEverything_data() {
        QTest::addColumn<bool>("atPreview");
        QTest::newRow("at the password form") << false;
        QTest::newRow("at the preview") << true;
    }

    void cancelLeavesEverything() {
        QFETCH(bool, atPreview);
        // This grant was not issued by the gateway, which does not matter here: neither cancelled
        // import may get as far as using it.
        const QString path = sealed(document(Json{
            {"kind", "wireguard-enrollment"}, {"grant_id", "g-2"}, {"hub_address", "10.77.0.1"}}));
        openFresh();
        finish(link()->configure(ownClient(), QStringLiteral("old-password")));
        const Json before = link()->settings();
        const QString stored = storedClient();
        files_->answers = {path};
        press(page()->findChild<QPushButton*>("import-client-file"));
        if (atPreview) {
            QVERIFY(answerForm(kPasswordTitle, {{"Пароль файла", kFilePassword}}));
            auto* dialog = preview();
            QVERIFY(dialog);
            // By now the file has been decrypted and its grant is known to the program; cancelling
            // must still leave the VPN service and the gateway unasked.
            press(dialog->cancelButton());
        } else {
            QVERIFY(cancelForm(kPasswordTitle));
        }
        // A cancelled import ends with the ordinary message for a finished action, not with an
        // exception text.
        QCOMPARE(finished(), QString("Готово"));
        QVERIFY(noDialog());
        QCOMPARE_JSON(link()->settings(), before);
        QCOMPARE(storedClient(), stored);
        QVERIFY(link()->clientPassword() == QStringLiteral("old-password"));
        QCOMPARE(api()->managementUrl(), QString(ServerConsole::kLocalUrl));
        QCOMPARE(enrolments(), 0);
        QCOMPARE(gateway_->requests().size(), std::size_t(0));
    }
};

// The generated moc file is included below because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_MAIN(TestAccessImport)
#include "test_access_import.moc"
