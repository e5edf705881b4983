// The telemetry link's settings, persistence, run intent and start conditions
// (no broker needed: nothing here gets as far as an MQTT connection).

#include "common/json.h"
#include "services/dashboard_link.h"
#include "services/test_link_await.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace talvero;
using namespace talvero::testing;

namespace {

// Drives DashboardLink through its settings, storage and start rules, using a real QSettings store
// in place of a mock. Qt Test calls init() before each test and each data row, and it empties the
// store, so a test that needs earlier state writes it there before load() reads it. Asynchronous
// calls go through awaitTask, which rethrows failures, or through failureText, which turns them
// into text to compare. Results are checked twice where it matters: in the link's memory and in
// the store. store() opens a new handle per call, and handles on the same file within one process
// see each other's changes at once.
QSettings store() { return QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")); }

// A demo binding map: every key of demoTags bound to topic#key, less the keys in `without`.
Json demoBindings(const std::string& topic, const QStringList& without = {}) {
    // Starts as an empty object rather than null, so leaving out every key still yields a JSON
    // object.
    Json bindings = Json::object();
    // Keys go in by the order of demoTags; comparisons that must ignore that order use
    // sameMembers().
    for (const char* key : demoTags)
        if (!without.contains(QLatin1String(key)))
            bindings[key] = topic + "#" + key;
    return bindings;
}

// Equal members, in any order.
bool sameMembers(const Json& a, const Json& b) {
    // Json keeps its members in insertion order. Reparsing the text as plain nlohmann::json sorts
    // object keys, so only the members and their values count; the order inside arrays still does.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Keys that demoBindings() leaves out to imitate an older map, and that load() or configure() must
// then add. Only membership matters here, as the list is just asked contains().
const QStringList kNewer{"stator_temp",       "t7",
                         "t8",                "distributor_open_pct",
                         "channel1_open_pct", "channel2_open_pct",
                         "channel1_flow_m3_s", "channel2_flow_m3_s"};

} // namespace

class TestDashboardLink : public QObject {
    Q_OBJECT

private:
    // Holds the directory under HOME for the length of one test; replacing it in init() deletes
    // the previous one.
    std::unique_ptr<QTemporaryDir> home_;

private slots:
    // Runs before every data row too, so rows of one table cannot see each other's stored values.
    void init() {
        QSettings settings = store();
        settings.clear();
        // Writes the emptied store out now instead of leaving that to a later pass of the event
        // loop.
        settings.sync();
        home_ = std::make_unique<QTemporaryDir>();
        // QTemporaryDir creates only the outer directory, so the inner one must be made before
        // HOME names it.
        QDir(home_->path()).mkpath(QStringLiteral("Data"));
        qputenv("HOME", (home_->path() + QStringLiteral("/Data")).toUtf8());
    }

    // With an empty store, load() has to make up a client id, store it and fall back to the
    // default settings.
    void firstLaunch() {
        DashboardLink link;
        QSignalSpy changed(&link, &DashboardLink::changed);
        awaitTask(link.load());
        // The anchors make this exactly 32 lower-case hex digits, without the dashes or braces of
        // a usual UUID text.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(link.clientId()).hasMatch());
        QCOMPARE(store().value(QStringLiteral("client_instance_id")).toString(), link.clientId());
        QVERIFY(link.settings() == DashboardLink::defaultSettings());
        // The comparison above would pass whatever the defaults were; this one pins down their
        // values and also the order in which they are written.
        QCOMPARE(QString::fromUtf8(dumpJson(link.settings())),
                 QStringLiteral(R"({"source":"direct","vpn_enabled":false,"ca_pem":"","demo_topic":"",)"
                                R"("host":"127.0.0.1","port":1883,"tls":false,"username":"","enabled":false,)"
                                R"("filters":["scada/+/telemetry/#"],"bindings":{}})"));
        QCOMPARE(link.statusText(), QStringLiteral("Не подключён"));
        QVERIFY(!link.runIntent());
        QVERIFY(!link.localDemo());
        QVERIFY(changed.count() >= 1);
        // The VPN service is absent here: its failure record is in place, and the link lives on.
        QCOMPARE(link.vpn.description(), QStringLiteral("Системный компонент недоступен"));

        // A later launch takes the id as stored and leaves the file alone: a write
        // would put a new file in its place.
        const auto fileId = [] {
            // The word struct is required, because stat names both a type and a function. A failed
            // call yields 0, which stands for "no file".
            struct stat status {};
            return ::stat(QFile::encodeName(store().fileName()).constData(), &status) == 0
                       ? status.st_ino
                       : ino_t(0);
        };
        const ino_t written = fileId();
        // Without this check, two failed stat calls would compare as 0 == 0 further down and look
        // like an untouched file.
        QVERIFY(written != 0);
        DashboardLink again;
        awaitTask(again.load());
        QCOMPARE(again.clientId(), link.clientId());
        QCOMPARE(fileId(), written);
    }

    // Damaged means that the text as a whole cannot be used as a settings object. The expected
    // host shows whether the stored members were taken: "foreign keys kept" has no host of its
    // own, so it gets the default one.
    void storedSettings_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("damaged");
        QTest::newRow("host only") << R"({"host":"10.0.0.5"})" << "10.0.0.5" << false;
        QTest::newRow("foreign keys kept") << R"({"management_url":"https://x","portable_role":"client"})"
                                           << "127.0.0.1" << false;
        QTest::newRow("not JSON") << "{host: 10.0.0.5" << "127.0.0.1" << true;
        QTest::newRow("a JSON list") << R"(["host","10.0.0.5"])" << "127.0.0.1" << true;
        QTest::newRow("a JSON string") << R"("10.0.0.5")" << "127.0.0.1" << true;
        QTest::newRow("nested 100 000 levels deep")
            << R"({"host":"10.0.0.5","filters":)" + QString(100'000, '[') + QString(100'000, ']') + "}"
            << "127.0.0.1" << true;
    }
    void storedSettings() {
        QFETCH(QString, stored);
        QFETCH(QString, host);
        QFETCH(bool, damaged);
        {
            // The block destroys this handle before load() runs, and the destructor writes out
            // pending changes.
            QSettings settings = store();
            settings.setValue(QStringLiteral("dashboard_link"), stored);
            settings.setValue(QStringLiteral("local_demo"), true);
            settings.setValue(QStringLiteral("client_run_intent"), true);
        }
        DashboardLink link;
        awaitTask(link.load());
        QCOMPARE(stringMember(link.settings(), "host"), host);
        QVERIFY(link.settings()["port"] == Json(1883));
        QVERIFY(link.settings()["filters"] == Json::array({"scada/+/telemetry/#"}));
        QVERIFY(link.runIntent());
        // A damaged map switches the demo off although the store says true, while the run intent
        // above survives the damage.
        QCOMPARE(link.localDemo(), !damaged);
        QCOMPARE(link.statusText(), damaged ? QStringLiteral("Ошибка сохранённого профиля; настройте подписку")
                                            : QStringLiteral("Не подключён"));
        // Unknown members are carried along behind the known ones in their stored order, which
        // makes portable_role the last key.
        if (QTest::currentDataTag() == QLatin1String("foreign keys kept")) {
            QCOMPARE(stringMember(link.settings(), "management_url"), QStringLiteral("https://x"));
            QCOMPARE(std::prev(link.settings().end()).key(), std::string("portable_role"));
        }
        // Loading never rewrites a stored map that needed no repair.
        QCOMPARE(store().value(QStringLiteral("dashboard_link")).toString(), stored);
    }

    // Column t7 is the binding added to the older keys, with empty meaning none. The upgrade needs
    // a demo topic, and a newer key that is already present must point at that topic: one t7 bound
    // elsewhere keeps all the missing keys out, not just t7.
    void olderDemoBindingsUpgraded_data() {
        QTest::addColumn<QString>("demoTopic");
        QTest::addColumn<QString>("t7");
        QTest::addColumn<bool>("upgraded");
        QTest::newRow("older keys only") << "demo/s1/snapshot" << "" << true;
        QTest::newRow("one newer key already there") << "demo/s1/snapshot" << "demo/s1/snapshot#t7" << true;
        QTest::newRow("t7 bound elsewhere") << "demo/s1/snapshot" << "scada/s1/telemetry/t7" << false;
        QTest::newRow("no demo topic") << "" << "" << false;
    }
    void olderDemoBindingsUpgraded() {
        QFETCH(QString, demoTopic);
        QFETCH(QString, t7);
        QFETCH(bool, upgraded);
        Json settings = DashboardLink::defaultSettings();
        settings["demo_topic"] = utf8(demoTopic);
        Json bindings = demoBindings("demo/s1/snapshot", kNewer);
        if (!t7.isEmpty())
            bindings["t7"] = utf8(t7);
        settings["bindings"] = bindings;
        // Kept as text, so the rows without an upgrade can show that the store was not even
        // reformatted.
        const QString stored = QString::fromUtf8(dumpJson(settings));
        store().setValue(QStringLiteral("dashboard_link"), stored);

        DashboardLink link;
        awaitTask(link.load());
        const Json& result = link.settings()["bindings"];
        if (upgraded) {
            // Older and newer keys alike must end up as topic#key, for example
            // demo/s1/snapshot#t7.
            for (const char* key : demoTags)
                QCOMPARE(stringMember(result, key), QStringLiteral("demo/s1/snapshot#%1").arg(QLatin1String(key)));
            // Added in the order of the newer keys, after the existing ones.
            QCOMPARE(std::prev(result.end()).key(), std::string("channel2_flow_m3_s"));
            // The upgrade is also written back by load(). The result is tested before it is
            // dereferenced, since unreadable text gives no object.
            const auto reread = parseJsonObject(store().value(QStringLiteral("dashboard_link")).toString().toUtf8());
            QVERIFY(reread && (*reread)["bindings"] == result);
        } else {
            QVERIFY(result == bindings);
            QCOMPARE(store().value(QStringLiteral("dashboard_link")).toString(), stored);
        }
    }

    // configure() completes the demo bindings as load() does, stores the result and keeps the
    // password in memory only.
    void configureReplacesAndStores() {
        DashboardLink link;
        awaitTask(link.load());
        Json settings = link.settings();
        settings["host"] = "127.0.0.9";
        settings["demo_topic"] = "demo/s2/snapshot";
        settings["bindings"] = demoBindings("demo/s2/snapshot", kNewer);
        // Created after load(), so it counts only what configure() emits.
        QSignalSpy changed(&link, &DashboardLink::changed);
        awaitTask(link.configure(settings, QStringLiteral("pw")));
        QVERIFY(changed.count() >= 1);
        QCOMPARE(link.clientPassword(), std::optional<QString>(QStringLiteral("pw")));
        QVERIFY(sameMembers(link.settings()["bindings"], demoBindings("demo/s2/snapshot"))); // repaired
        const auto reread = parseJsonObject(store().value(QStringLiteral("dashboard_link")).toString().toUtf8());
        QVERIFY(reread && *reread == link.settings());
        // The password never reaches the store.
        for (const QString& key : store().allKeys())
            QVERIFY(!store().value(key).toString().contains(QLatin1String("\"pw\"")));
    }

    // The run intent alone blocks configure(); no connection is open here.
    void configureRefusedWhileStarted() {
        DashboardLink link;
        awaitTask(link.load());
        awaitTask(link.setIntent(true));
        QCOMPARE(store().value(QStringLiteral("client_run_intent")).toBool(), true);
        // A copy, so that a change made in place by the refused call would show up below.
        const Json before = link.settings();
        Json changedSettings = before;
        changedSettings["host"] = "127.0.0.7";
        QSignalSpy changed(&link, &DashboardLink::changed);
        QCOMPARE(failureText(link.configure(changedSettings, std::nullopt)),
                 QStringLiteral("Exception: Перед изменением клиента выполните Стоп"));
        QCOMPARE(changed.count(), 0); // not even a disconnect
        QVERIFY(link.settings() == before);
        // Stopping clears the intent in memory and in the store, so a later launch does not start
        // by itself.
        awaitTask(link.stopSelected());
        QVERIFY(!link.runIntent());
        QCOMPARE(store().value(QStringLiteral("client_run_intent")).toBool(), false);
    }

    // Pins the order inside setDemo(): the new state is set, listeners are told, and only then is
    // the store written.
    void setDemoNotifiesBeforeStoring() {
        DashboardLink link;
        // Being optional, it tells "never notified" from "notified while nothing was stored",
        // where the store returns an invalid QVariant that reads as false.
        std::optional<QVariant> storedAtNotification;
        // Sender and receiver share a thread, so this runs inside the emit and sees the store as
        // it is at that moment.
        QObject::connect(&link, &DashboardLink::changed, &link,
                         [&] { storedAtNotification = store().value(QStringLiteral("local_demo")); });
        link.setDemo(true);
        QVERIFY(link.localDemo());
        QVERIFY(storedAtNotification.has_value());
        QVERIFY(!storedAtNotification->toBool());
        QCOMPARE(store().value(QStringLiteral("local_demo")).toBool(), true);
    }

    // An empty failure means that the start succeeds without doing anything. The first row has TLS
    // and a CA, which leaves the VPN as the only obstacle; the second lacks both and still gets
    // the VPN text, so the VPN is checked first.
    void startConditions_data() {
        QTest::addColumn<QString>("overrides");
        QTest::addColumn<QString>("failure");
        QTest::newRow("vps without VPN")
            << R"({"source":"vps","enabled":true,"tls":true,"ca_pem":"x"})"
            << "Exception: Для источника VPS включите VPN на этом компьютере";
        QTest::newRow("vps, VPN enabled but the service is absent")
            << R"({"source":"vps","vpn_enabled":true,"enabled":true})"
            << "Exception: Служба VPN недоступна: сокет службы не найден (%1)";
        QTest::newRow("disabled: nothing to do") << R"({"enabled":false})" << "";
    }
    void startConditions() {
        QFETCH(QString, overrides);
        QFETCH(QString, failure);
        DashboardLink link;
        awaitTask(link.load());
        Json settings = link.settings();
        const Json patch = *parseJsonObject(overrides.toUtf8());
        // Lays the row's members over the loaded settings, leaving the others at their defaults.
        for (auto it = patch.begin(); it != patch.end(); ++it)
            settings[it.key()] = it.value();
        // configure() must accept these combinations, as awaitTask would rethrow a refusal; the
        // conditions are applied at the start.
        awaitTask(link.configure(settings, std::nullopt));
        const QString text = failureText(link.startSelected());
        // arg() is used only when there is a %1 to fill, because Qt prints a warning for text
        // without a placeholder.
        QCOMPARE(text, failure.contains(QLatin1String("%1")) ? failure.arg(VpnLink::socketPath()) : failure);
        QVERIFY(link.client() == nullptr);
        QVERIFY(!link.connected());
    }

    void startWithVpnOnlyBringsTunnelUp() {
        // Read after init() has set HOME, so the simulator process inherits this test's directory.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        auto simulator = startChild(buildPath(QStringLiteral("tools/vpn-sim/vpn-sim")), {}, environment);
        // The socket must exist before load(), which otherwise records the service as absent, as
        // in firstLaunch().
        QVERIFY(waitUntil([] { return QFile::exists(VpnLink::socketPath()); }));
        DashboardLink link;
        awaitTask(link.load());
        QCOMPARE(link.vpn.description(), QStringLiteral("Туннель остановлен"));
        Json settings = link.settings();
        settings["vpn_enabled"] = true;
        // With the client disabled and the VPN enabled, a start brings up the tunnel and creates
        // no MQTT client.
        settings["enabled"] = false;
        awaitTask(link.configure(settings, std::nullopt));
        awaitTask(link.startSelected());
        QVERIFY(link.vpn.running());
        QVERIFY(link.client() == nullptr);

        // A VPS source with the tunnel up still needs TLS and the station's CA.
        settings["source"] = "vps";
        // TLS is still off and the CA empty by default, so the start gets past the VPN check and
        // stops at the next condition.
        settings["enabled"] = true;
        awaitTask(link.configure(settings, std::nullopt));
        QCOMPARE(failureText(link.startSelected()), QStringLiteral("Exception: Для VPS нужны TLS и доверенный CA ГЭС"));
        QVERIFY(link.client() == nullptr);
        link.dispose();
    }

    void disposeSilencesTheLink() {
        DashboardLink link;
        awaitTask(link.load());
        // Attached before dispose(), so a notification from dispose() itself would fail the test
        // as well.
        QSignalSpy changed(&link, &DashboardLink::changed);
        link.dispose();
        link.setDemo(true);
        link.notifyListeners();
        // The refresh must still run to its end after disposal, or awaitTask would throw; it just
        // may not notify.
        awaitTask(link.vpn.refresh());
        QCOMPARE(changed.count(), 0);
        QVERIFY(link.vpn.disposed());
    }
};

// Provides a main() with a QCoreApplication, which gives the coroutines an event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestDashboardLink)
#include "test_dashboard_link.moc"
