// The dashboard client card on the real page host: the CA file chosen through
// the file dialogs (answered by a script, no window manager), the source
// choice with and without the local VPN service (the stand-in over its Unix
// socket), the client settings dialog with /client/save to the stand-in
// station, and the two test publications through the stand-in's Mosquitto.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/preferences.h"
#include "ui/admin/administration.h"
#include "ui/admin/client_card.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/segmented_choice.h"

#include "cards_driver.h"

#include <QDir>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

const QString kFirst = QStringLiteral("kerbo");
const QString kSecond = QStringLiteral("второй-пароль-10");
// The page shows this after an action that succeeded and also after one whose dialog was
// cancelled, so tests check the settings beside it.
const QString kDone = QStringLiteral("Готово");

// Sockets of this network namespace whose peer is `address` (IPv4, dotted),
// in any state, SYN sent included.
int socketsTo(const QString& address) {
    const QStringList parts = address.split('.');
    QString hex;
    // The kernel prints an IPv4 address as one hexadecimal number, which on a little-endian
    // machine puts the last part first: parts 1, 2, 3, 4 are looked for as 04030201.
    for (auto it = parts.crbegin(); it != parts.crend(); ++it)
        hex += QStringLiteral("%1").arg(it->toInt(), 2, 16, QLatin1Char('0')).toUpper();
    QFile table(QStringLiteral("/proc/net/tcp"));
    // An unreadable table gives -1, so a test that expects 0 fails instead of passing without
    // having looked.
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Field 2 is the remote address and port. The colon ties the match to the whole address,
        // and the size check skips the blank last line.
        if (fields.size() > 2 && fields[2].startsWith(hex.toLatin1() + ':'))
            ++count;
    }
    return count;
}

// A file that cannot be opened reads as empty.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// One station runs for all tests, while each test and data row gets its own window, settings and
// scripted file dialogs. Tests bring the profile into a known state with configure(), act through
// the page's own buttons, read the outcome with finished() and compare the link's settings as a
// whole, so that a change nobody asked for shows up too.
class TestClientCard : public QObject {
    Q_OBJECT

    QTemporaryDir home_;
    QString socket_;
    TestCertificates certificates_;
    std::unique_ptr<StationSim> sim_;
    // Built on a reference to the station, so it must be destroyed before sim_.
    std::unique_ptr<CardsRecord> record_;
    // Set only in tests that call startVpnService(); cleanup() treats null as no service.
    std::unique_ptr<QProcess> vpn_;
    std::unique_ptr<Dashboard> dashboard_;
    // Not owned here: installFileDialogs() takes the object over, and the pointer is good only
    // from init() to cleanup().
    ScriptedFileDialogs* files_ = nullptr;

    // Null while another page is current; open() waits until it is not.
    Administration* page() const { return qobject_cast<Administration*>(dashboard_->currentPage()); }
    DashboardLink* link() const { return dashboard_->link(); }
    ServerConsole* api() const { return dashboard_->console(); }
    // Refers to the link's own object, so a test that needs the state before an action copies it
    // into a Json first.
    const Json& settings() const { return link()->settings(); }

    template <typename T = QWidget>
    T* child(const char* name) const {
        // Searched anew on every call and not kept, because the page may be rebuilt when a status
        // changes.
        return page()->findChild<T*>(QString::fromLatin1(name));
    }

    void startVpnService() {
        vpn_ = startChild(buildPath(QStringLiteral("tools/vpn-sim/vpn-sim")),
                          {QStringLiteral("--socket"), socket_});
        // The socket file shows that the service has come up. The check means something only if no
        // old file is there, which cleanup() sees to.
        QVERIFY(waitUntil([this] { return QFile::exists(socket_); }));
    }

    void open(bool signIn) {
        Preferences preferences;
        // The address is stored before the Dashboard is built, so the window starts out with this
        // station.
        preferences.setServerUrl(sim_->httpUrl());
        preferences.sync();
        dashboard_ = std::make_unique<Dashboard>(3, std::nullopt, false);
        dashboard_->resize(1280, 800);
        dashboard_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dashboard_.get()));
        // Tests press buttons right after open(), so the window must have its client id and the
        // administration page by then.
        QVERIFY(waitUntil([&] { return !api()->clientId().isEmpty() && page(); }));
        if (signIn) {
            finish(api()->login(sim_->httpUrl(), "admin", kFirst));
            // The login finishes before the page has shown its signed-in parts; the broker card
            // appearing marks that point.
            QVERIFY(waitUntil([&] { return page()->findChild<QWidget*>("broker-card")->isVisible(); }));
        }
    }

    // Changes the profile through the link, without the dialog, and passes the present password on
    // so that it is kept. The change works on a copy, so fields it does not touch stay as they
    // are.
    void configure(const std::function<void(Json&)>& change) {
        Json next = settings();
        change(next);
        finish(link()->configure(next, link()->clientPassword()));
    }

    void pressButton(const QString& label) { pressUsable(page(), label); }

    void choose(const QString& value) {
        auto* choice = child<SegmentedChoice>("segmented-choice");
        QVERIFY(choice);
        press(choice->segment(value));
    }

    QString finished() { return actionMessage(page()); }

    // The newest journal entry of `direction` on `topic`, or an empty one.
    JournalEntry journalEntry(const QString& direction, const QString& topic) const {
        for (const JournalEntry& entry : link()->messages())
            if (entry.direction == direction && entry.topic == topic)
                return entry;
        // An empty entry lets callers wait on its payload: it stays empty until the message has
        // arrived.
        return {};
    }

private slots:
    void initTestCase() {
        QVERIFY(home_.isValid());
        QVERIFY(certificates_.valid());
        // The service's socket is created in this directory, so it has to exist before any test
        // starts the service.
        QDir(home_.path()).mkpath(QStringLiteral("Data"));
        // The client finds the VPN service's socket under HOME.
        qputenv("HOME", (home_.path() + QStringLiteral("/Data")).toUtf8());
        socket_ = home_.path() + QStringLiteral("/Data/vpn.sock");
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        record_ = std::make_unique<CardsRecord>(*sim_);
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
    }

    void init() {
        // Only the client's own settings are cleared. The station and its record of requests live
        // on, so tests compare the number of posts with a count taken beforehand.
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        auto scripted = std::make_unique<ScriptedFileDialogs>();
        // The plain pointer is taken before the move, after which scripted is empty.
        files_ = scripted.get();
        installFileDialogs(std::move(scripted));
    }

    void cleanup() {
        // The window goes first, while the VPN service and the file dialogs it may still use are
        // in place.
        dashboard_.reset();
        if (vpn_) {
            vpn_->kill();
            vpn_->waitForFinished();
            vpn_.reset();
        }
        // A killed process has no chance to remove its socket. Left behind, the file would end the
        // wait in startVpnService() before the next service is up.
        QFile::remove(socket_);
        installFileDialogs(nullptr);
        files_ = nullptr;
    }

    void cleanupTestCase() {
        record_.reset();
        sim_.reset();
    }

    void caFile_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("failure"); // empty: accepted
        const QByteArray ca = certificates_.caPem().toUtf8();
        const QByteArray other = certificates_.otherCaPem().toUtf8();
        // openssl writes comments around the blocks; they count towards the size.
        auto padded = [&](qsizetype size) {
            // Appends comment lines of 30 bytes and cuts the last one to what is missing, so the
            // result has exactly the wanted size as long as the certificate itself is shorter.
            QByteArray bytes = ca;
            while (bytes.size() < size)
                bytes += QByteArray("# padding line of a CA bundle\n").left(size - bytes.size());
            return bytes;
        };
        // The limit is 128 × 1024 bytes and is itself still accepted; the next row is one byte
        // longer and is refused.
        QTest::newRow("exactly 131072 bytes") << padded(131072) << QString();
        QTest::newRow("131073 bytes") << padded(131073) << "Exception: Сертификат больше 128 КБ";
        QTest::newRow("two certificates") << (ca + other) << QString();
        QTest::newRow("not PEM") << QByteArray("just some text\n")
                                 << "FormatException: Файл не содержит сертификатов PEM";
        QTest::newRow("empty file") << QByteArray() << "FormatException: Файл не содержит сертификатов PEM";
        QTest::newRow("broken block")
            << QByteArray("-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n")
            << "FormatException: Файл CA повреждён: блок PEM не читается";
        // The bytes FF and FE occur in no valid UTF-8. The certificate before them is a good one,
        // so only the encoding can be the reason for the refusal.
        QTest::newRow("not UTF-8") << (ca + "# \xff\xfe\n") << "FormatException: Файл CA не в кодировке UTF-8";
        // Here too the certificate is good; the key that follows it makes the whole file
        // unacceptable.
        QTest::newRow("with a private key")
            << (ca + readBytes(certificates_.keyFile()))
            << "FormatException: Файл CA содержит закрытый ключ; выберите файл только с сертификатом";
    }
    // Each row goes through the real button and dialog request, then checks either that the text
    // was stored or that the profile stayed as it was.
    void caFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, failure);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ca.pem"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        open(false);
        configure([](Json& next) { next["host"] = "10.0.0.5"; });
        const Json before = settings();
        // The answer is queued before the press, because the action asks for a file as soon as it
        // runs.
        files_->answers.push_back(path);
        pressButton("Выбрать CA-сертификат клиента");
        const QString shown = finished();
        QCOMPARE(files_->opened.size(), 1);
        QCOMPARE(files_->opened[0].title, QString("Доверенный CA ГЭС"));
        QVERIFY(files_->opened[0].nameFilters.join(' ').contains("*.pem *.crt"));
        if (failure.isEmpty()) {
            QCOMPARE(shown, kDone);
            // The file's text is stored as it is, padding comments and second certificate
            // included.
            QCOMPARE_JSON(settings()["ca_pem"], Json(bytes.toStdString()));
            QTRY_VERIFY(child("client-ca-note")->isVisible());
        } else {
            QCOMPARE(shown, failure);
            // The whole profile is compared, not just the certificate, so a refusal may leave no
            // partial change.
            QCOMPARE_JSON(settings(), before);
            QVERIFY(!child("client-ca-note")->isVisible());
        }
    }

    void caChoiceCancelledChangesNothing() {
        open(false);
        const Json before = settings();
        // An empty optional stands for a dialog closed without a choice. The action then ends
        // normally, with no error shown.
        files_->answers.push_back(std::nullopt);
        pressButton("Выбрать CA-сертификат клиента");
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(settings(), before);
    }

    // Without a VPN status and without a station state, "VPS" points at the
    // documentation address with TLS; the profile changes, nothing connects.
    void vpsWithoutAnyStatusNamesTheDefaultAddress() {
        open(false);
        // The profile uses the client: a start would try to connect.
        configure([](Json& next) { next["enabled"] = true; });
        // The two preconditions of this test: neither the VPN service nor the station can name an
        // address, which leaves the built-in default.
        QVERIFY(!isTrueIn(link()->vpn.status(), "installed"));
        QVERIFY(!api()->state());
        QVERIFY(!child("client-vps-note")->isVisible());
        choose("vps");
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(settings()["source"], Json("vps"));
        QCOMPARE_JSON(settings()["host"], Json("192.0.2.2"));
        QCOMPARE_JSON(settings()["port"], Json(8883));
        QCOMPARE_JSON(settings()["tls"], Json(true));
        QVERIFY(child("client-vps-note")->isVisible());
        // A status refresh and rebuild later, still no client and no socket to it.
        finish(link()->vpn.refresh());
        // The profile is enabled, so a missing client shows that the choice itself starts nothing.
        // The socket count below also catches an attempt that is still waiting for an answer.
        QVERIFY(!link()->client());
        QVERIFY(!link()->connected());
        QCOMPARE(link()->statusText(), QString("Не подключён"));
        QCOMPARE(socketsTo(QStringLiteral("192.0.2.2")), 0);
    }

    // Each row names the segment pressed, which sources of an address are at hand, and the host,
    // port and TLS expected afterwards.
    void sourceChoice_data() {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<bool>("vpnService");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        // The starting profile: host 10.0.0.5:1999, TLS on, a CA.
        QTest::newRow("LAN changes only the source") << "lan" << false << false << "10.0.0.5" << 1999 << true;
        QTest::newRow("Local keeps TLS and CA") << "direct" << false << false << "127.0.0.1" << 1883 << true;
        // Both sources are present here and they disagree; the address from the VPN service wins
        // over the station's.
        QTest::newRow("VPS from the VPN service") << "vps" << true << true << "10.77.0.10" << 8883 << true;
        // The stand-in reports its own address inside the VPN as loopback.
        QTest::newRow("VPS from the station") << "vps" << false << true << "127.0.0.1" << 8883 << true;
    }
    void sourceChoice() {
        QFETCH(QString, segment);
        QFETCH(bool, vpnService);
        QFETCH(bool, signedIn);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, tls);
        // The service is started before the window, so the window's first status request already
        // finds the socket.
        if (vpnService)
            startVpnService();
        open(signedIn);
        if (vpnService)
            QTRY_COMPARE_JSON(link()->vpn.status().value("station_address", Json()), Json("10.77.0.10"));
        configure([&](Json& next) {
            // The profile must start on another source than the one pressed, since a press on the
            // chosen segment does nothing: the LAN row starts from "direct", the others from
            // "lan".
            next["source"] = segment == "lan" ? "direct" : "lan";
            next["host"] = "10.0.0.5";
            next["port"] = 1999;
            next["tls"] = true;
            next["ca_pem"] = utf8(certificates_.caPem());
        });
        // Starts as a copy of the whole profile and replaces only the fields a choice may change,
        // so the comparison also proves that the CA and the rest were left alone.
        Json expected = settings();
        expected["source"] = utf8(segment);
        expected["host"] = utf8(host);
        expected["port"] = port;
        expected["tls"] = tls;
        choose(segment);
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(settings(), expected);
        QCOMPARE(child<SegmentedChoice>("segmented-choice")->value(), segment);
    }

    void startedCopyRefusesClientChanges() {
        open(false);
        // The intent alone counts as started; no connection is needed for changes to be refused.
        finish(link()->setIntent(true));
        const Json before = settings();
        choose("lan");
        QCOMPARE(finished(), QString("Exception: Перед изменением клиента выполните Стоп"));
        QCOMPARE_JSON(settings(), before);
        // The choice shows the link's source again.
        QCOMPARE(child<SegmentedChoice>("segmented-choice")->value(), QString("direct"));

        auto* tile = child<SwitchTile>("client-enabled-switch");
        press(tile->toggle());
        QCOMPARE(finished(), QString("Exception: Перед изменением клиента выполните Стоп"));
        // The switch returns to the link's value after the refusal and does not stay where the
        // press put it.
        QVERIFY(!tile->isChecked());
        // Takes the intent back so that the window is not closed in the started state.
        finish(link()->setIntent(false));
    }

    // A press on the segment already chosen is no choice: the profile (a broker
    // of its own, a broker name typed in for the VPS, a live connection) stays,
    // nothing is stored again, and the message line shows no action at all.
    void chosenSegmentPressedAgain_data() {
        // Each row gives a profile that a real choice would overwrite, or a state in which it
        // would be refused or cut off.
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("started");
        QTest::newRow("Локальный with a broker of its own") << "direct"
                                                            << "10.0.0.5" << false << false;
        QTest::newRow("VPS with a broker name typed in") << "vps"
                                                         << "station.vpn.example" << false << false;
        QTest::newRow("LAN while connected") << "lan"
                                             << "127.0.0.1" << true << false;
        QTest::newRow("Локальный while started") << "direct"
                                                 << "10.0.0.5" << false << true;
    }
    void chosenSegmentPressedAgain() {
        QFETCH(QString, segment);
        QFETCH(QString, host);
        QFETCH(bool, connected);
        QFETCH(bool, started);
        open(false);
        configure([&](Json& next) {
            next["source"] = utf8(segment);
            next["host"] = utf8(host);
            // Only the connected row needs a port where a broker answers; in the others the number
            // just has to differ from the ports a choice would set.
            next["port"] = connected ? int(sim_->mqttPort()) : 1999;
            next["tls"] = segment == "vps";
            next["enabled"] = true;
        });
        if (connected) {
            finish(link()->connect(settings(), QString()));
            QVERIFY(link()->connected());
        }
        if (started)
            finish(link()->setIntent(true));
        auto* choice = child<SegmentedChoice>("segmented-choice");
        // The control follows the profile with a delay. Pressed before it has caught up, the
        // segment would not yet be the chosen one and the press would be a real choice.
        QTRY_COMPARE(choice->value(), segment);
        const Json before = settings();
        const std::optional<QString> stored = Preferences().dashboardLink();
        QVERIFY(stored);
        const QString message = page()->message();
        // If the line already showed the success text, a completed action could not be told from
        // none.
        QVERIFY(message != kDone);

        choose(segment);
        QCOMPARE(finished(), message);
        QCOMPARE_JSON(settings(), before);
        // Compares the stored text as well, since the settings in memory could agree while
        // something else had been written.
        QCOMPARE(Preferences().dashboardLink(), stored);
        QCOMPARE(link()->connected(), connected);
        QCOMPARE(choice->value(), segment);
        if (started)
            finish(link()->setIntent(false));
        link()->disconnect();
    }

    void settingsDialogRefusesBadEntries_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("failure");
        // The third character is a letter, so the entry is not an integer although it looks like
        // one.
        QTest::newRow("port") << "Порт" << "18o3" << "FormatException: Ожидалось целое число: «18o3»";
        QTest::newRow("filters") << "Фильтры JSON" << "[\"scada/#\"" << "FormatException: Поле «Фильтры JSON»: неверный JSON";
        QTest::newRow("bindings") << "Привязки JSON" << "{t1: x}" << "FormatException: Поле «Привязки JSON»: неверный JSON";
    }
    void settingsDialogRefusesBadEntries() {
        QFETCH(QString, field);
        QFETCH(QString, entered);
        QFETCH(QString, failure);
        open(true);
        const Json before = settings();
        // Counted before the dialog opens, so the check at the end concerns this attempt alone.
        const int saves = record_->posts("/client/save");
        pressButton("Настроить клиент");
        // A password is entered beside the bad field: the refusal must come before any of the form
        // is kept, so it may reach neither the link nor the station.
        QVERIFY(answerForm("Клиент дашборда", {{field, entered}, {"MQTT пароль", "pw"}}));
        const QString shown = finished();
        // Only the start is compared, which allows further detail to follow the expected words.
        QVERIFY2(shown.startsWith(failure), qPrintable(shown));
        QCOMPARE_JSON(settings(), before);
        QVERIFY(!link()->clientPassword());
        QCOMPARE(record_->posts("/client/save"), saves);
    }

    void settingsDialogStoresAndSavesThePassword() {
        open(true);
        // Gives the bindings field something to show; the filters are left at their default.
        configure([](Json& next) { next["bindings"] = Json{{"t1", "scada/ST1/telemetry/t1"}}; });
        pressButton("Настроить клиент");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        // Filters appear as compact JSON on one line, bindings indented by two spaces with one
        // entry per line.
        QCOMPARE(fieldText(form->field("Фильтры JSON")), QString("[\"scada/+/telemetry/#\"]"));
        QCOMPARE(fieldText(form->field("Привязки JSON")), QString("{\n  \"t1\": \"scada/ST1/telemetry/t1\"\n}"));
        QCOMPARE(fieldText(form->field("MQTT пароль")), QString());
        const int saves = record_->posts("/client/save");
        QVERIFY(answerForm("Клиент дашборда",
                           {{"Адрес брокера", "127.0.0.1"},
                            {"Порт", QString::number(sim_->mqttPort())},
                            {"TLS true/false", "false"},
                            {"MQTT логин", "reader"},
                            {"MQTT пароль", "mqtt-pass"},
                            {"Фильтры JSON", "[\"scada/ST1/results/test/#\"]"},
                            {"Привязки JSON", "{}"}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(settings()["host"], Json("127.0.0.1"));
        QCOMPARE_JSON(settings()["port"], Json(int(sim_->mqttPort())));
        QCOMPARE_JSON(settings()["tls"], Json(false));
        QCOMPARE_JSON(settings()["username"], Json("reader"));
        // No entry of the form was given for this: storing the dialog also turns the client on.
        QCOMPARE_JSON(settings()["enabled"], Json(true));
        QCOMPARE_JSON(settings()["filters"], Json::array({"scada/ST1/results/test/#"}));
        QCOMPARE_JSON(settings()["bindings"], Json::object());
        QVERIFY(link()->clientPassword() == std::optional<QString>("mqtt-pass"));
        // One save sends exactly one request to the station.
        QCOMPARE(record_->posts("/client/save"), saves + 1);
        QTRY_VERIFY(child<SwitchTile>("client-enabled-switch")->isChecked());

        // With the VPS source, TLS stays on whatever the field says.
        configure([](Json& next) { next["source"] = "vps"; });
        pressButton("Настроить клиент");
        QVERIFY(answerForm("Клиент дашборда", {{"TLS true/false", "false"}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(settings()["tls"], Json(true));
        // An empty password entry is the empty password, held in memory.
        QVERIFY(link()->clientPassword() == std::optional<QString>(QString()));
    }

    // Both publications go through the stand-in's broker; the echo command
    // lives exactly 30 s and the stand-in's answer arrives in the journal.
    void testPublicationsAndTheEchoAnswer() {
        open(true);
        configure([&](Json& next) {
            next["host"] = "127.0.0.1";
            next["port"] = int(sim_->mqttPort());
            next["enabled"] = true;
            // Subscribes to the topic on which the echo result comes back; without it the journal
            // would get no incoming entry.
            next["filters"] = Json::array({"scada/ST1/results/test/#"});
        });
        finish(link()->startSelected());
        // Publishing needs a live connection, and startSelected() finishing does not yet show one.
        QTRY_VERIFY(link()->connected());

        pressButton("Опубликовать тестовую телеметрию");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        // The first filter has a wildcard: the proposal comes from the station id.
        QCOMPARE(fieldText(form->field("Топик")), QString("scada/ST1/telemetry/test/t1"));
        QCOMPARE(fieldText(form->field("Число")), QString("45.2"));
        // No entries are given, so the proposals just checked are what gets published.
        QVERIFY(answerForm("Тестовая публикация", {}));
        QCOMPARE(finished(), kDone);
        QCOMPARE(journalEntry("out", "scada/ST1/telemetry/test/t1").payload, QString("45.2"));

        pressButton("Опубликовать тестовую телеметрию");
        // The topic lacks the "test" level, so it is refused even though it belongs to this
        // station's telemetry.
        QVERIFY(answerForm("Тестовая публикация", {{"Топик", "scada/ST1/telemetry/t1"}}));
        QCOMPARE(finished(), QString("Exception: Публикация разрешена только в scada/<station>/telemetry/test/…, "
                                     "commands/test/… или test/…"));

        pressButton("Тестовая команда echo (TTL 30 с)");
        form = openDialog<FormDialog>();
        QVERIFY(form);
        QCOMPARE(fieldText(form->field("ID станции")), QString("ST1"));
        QVERIFY(answerForm("Безопасный тест команды", {{"Тестовое значение", "проверка-echo"}}));
        QCOMPARE(finished(), kDone);
        const JournalEntry sent = journalEntry("out", "scada/ST1/commands/test/echo");
        const Json command = Json::parse(sent.payload.toStdString());
        QStringList keys;
        for (auto it = command.begin(); it != command.end(); ++it)
            keys << qstr(it.key());
        // The order is compared too. It is not alphabetical, so Json has to keep the keys in the
        // order they were written.
        QCOMPARE(keys, QStringList({"id", "issued_at", "expires_at", "action", "value"}));
        QVERIFY(command["id"].get<std::string>().starts_with("echo-"));
        // Both times are in seconds, and the difference must be exactly 30, so the two have to
        // come from one reading of the clock.
        QCOMPARE(command["expires_at"].get<double>() - command["issued_at"].get<double>(), 30.0);
        QCOMPARE_JSON(command["action"], Json("test.echo"));
        QCOMPARE_JSON(command["value"], Json("проверка-echo"));

        // The command has to travel through the broker to the station and back, hence the longer
        // limit of ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!journalEntry("in", "scada/ST1/results/test/echo").payload.isEmpty(), 10000);
        const Json answer = Json::parse(journalEntry("in", "scada/ST1/results/test/echo").payload.toStdString());
        QCOMPARE_JSON(answer["status"], Json("ok"));
        QCOMPARE_JSON(answer["value"], Json("проверка-echo"));
        link()->disconnect();
    }

    // A button that starts an action is disabled while it runs: the page
    // stays where it was, and the keyboard returns to the button afterwards.
    void pageStaysPutWhileAnActionRuns() {
        open(true);
        QScrollBar* bar = dashboard_->pageScroll()->verticalScrollBar();
        // There is no scroll range until the page is laid out; with a maximum of 0 the position
        // could not move and the test would prove nothing.
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        const int bottom = bar->value();
        QPushButton* button = buttonNamed(page(), "Настроить клиент");
        QVERIFY(button);
        press(button);
        QVERIFY(openDialog<FormDialog>());
        // Checked while the dialog is open and the button is disabled: losing the focus must not
        // make the page scroll to another widget.
        QCOMPARE(bar->value(), bottom);
        QVERIFY(cancelForm("Клиент дашборда"));
        QCOMPARE(finished(), kDone);
        // And again once the button has been enabled and has the focus back, which must not scroll
        // the page either.
        QCOMPARE(bar->value(), bottom);
        // The window's keyboard focus is back on the button (it is the focus
        // whenever the window is active again).
        QTRY_COMPARE(button->window()->focusWidget(), button);
    }

    // The demo switch acts directly, even while an action runs.
    void demoSwitchActsWhileBusy() {
        open(false);
        pressButton("Тестовая команда echo (TTL 30 с)");
        QVERIFY(openDialog<FormDialog>());
        // The open form keeps the echo action running, which is the state this test needs.
        QVERIFY(page()->busy());
        auto* demo = child<SwitchTile>("client-demo-switch");
        QVERIFY(demo->isEnabled());
        press(demo->toggle());
        // Read before the form is closed, so the switch cannot have waited for the action to end.
        QVERIFY(link()->localDemo());
        QVERIFY(cancelForm("Безопасный тест команды"));
        QCOMPARE(finished(), kDone);
        // The end of the cancelled action must not set the switch back.
        QVERIFY(demo->isChecked());
    }

private:
    // True only for a key that is present and holds the boolean true. The type is tested before
    // get<bool>(), which throws on any other type.
    static bool isTrueIn(const Json& object, const char* key) {
        const auto it = object.find(key);
        return it != object.end() && it->is_boolean() && it->get<bool>();
    }
};

// The tests drive real widgets, so this main() makes a QApplication before it runs them.
QTEST_MAIN(TestClientCard)
#include "test_client_card.moc"
