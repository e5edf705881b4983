// The page host on its real telemetry link and station API client: a Mosquitto
// broker for plain MQTT and the demo stream, station-sim for a client stop
// ordered on the server.

#include "common/json.h"
#include "model/demo_frame_fixture.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/preferences.h"
#include "support/mosquitto_broker.h"
#include "support/station_sim_fixture.h"
#include "ui/shell/audit.h"
#include "ui/shell/dashboard.h"

#include <QLabel>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <memory>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

// QTest columns store their values in QVariant, so SourceMode has to be a declared metatype for
// the mode column and its QFETCH. The macro must stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(talvero::SourceMode)

namespace {

const QString kDemoTopic = QStringLiteral("demo/ges-01/snapshot");
// initTestCase() sets this as the station's second password and run() sends it with each order, so
// both must use the same constant.
const QString kSecond = QStringLiteral("второй-пароль-10");

// Labels whose parent is hidden are skipped, so the result holds only what an operator could read.
// The page has to be on screen, because isVisible() is false for anything inside a window that is
// not shown.
QStringList metricValues(const QWidget* page) {
    QStringList result;
    for (const QLabel* label : page->findChildren<QLabel*>("metric-value"))
        if (label->parentWidget()->isVisible())
            result << label->text();
    return result;
}

// An empty string means the marker is hidden. isVisibleTo() asks about the label relative to the
// dashboard, so the answer does not depend on the window itself being shown.
QString freshness(const Dashboard& dashboard) {
    const auto* label = dashboard.findChild<QLabel*>("freshness");
    return label->isVisibleTo(&dashboard) ? label->text() : QString();
}

// Counts the style changes a widget goes through (each one re-polishes it).
class StyleChanges : public QObject {
public:
    // The filter sees only events from here on. Restyling done while the dashboard was being built
    // is not counted.
    explicit StyleChanges(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        // The comparison adds 0 or 1. Returning false passes the event on, so the watched widget
        // still restyles as usual.
        count += event->type() == QEvent::StyleChange;
        return false;
    }
};

// Binds each demo tag to its own field of one JSON message: the topic, then "#", then the tag's
// key, as in "demo/ges-01/snapshot#" followed by the key.
Json demoBindings(const QString& topic) {
    Json bindings = Json::object();
    for (const char* key : demoTags)
        bindings[key] = utf8(topic) + "#" + key;
    return bindings;
}

struct Lines {
    QList<QByteArray> lines;
    // The sink keeps a pointer to this object. Declare Lines before the dashboard that gets the
    // sink, so that it is destroyed after it, and do not move it meanwhile.
    AuditSink sink() {
        return [this](const QByteArray& line) { lines << line; };
    }
    // Needs at least one recorded line, and that line must parse as a JSON object, since neither
    // is checked here.
    Json last() const { return *parseJsonObject(lines.constLast()); }
};

// The host, shown, once its start sequence is past the link's load (the
// station API client gets the link's client id right after it).
std::unique_ptr<Dashboard> startedDashboard(std::optional<QString> session = std::nullopt) {
    auto dashboard = std::make_unique<Dashboard>(0, std::move(session), false);
    dashboard->resize(1280, 800);
    dashboard->show();
    // QVERIFY cannot be used in a function that returns a value, because it leaves with a bare
    // return. qFatal therefore ends the whole run.
    if (!waitUntil([&] { return !dashboard->console()->clientId().isEmpty(); }, 10s))
        qFatal("the link did not load");
    return dashboard;
}

} // namespace

// One broker and one station serve all tests, while each test or data row builds its own dashboard
// on cleared settings. The admin console plays the server's side: it orders start and stop for a
// client, and the dashboard under test has to react.
class TestDashboardLive : public QObject {
    Q_OBJECT

    MosquittoBroker broker_;
    std::unique_ptr<StationSim> sim_;
    ServerConsole admin_;

    // Starts from the link's defaults and overrides only what the tests need. The two filters
    // cover the topics used here: "scada/+/telemetry/#" matches scada/s1/telemetry/turbine, and
    // "demo/#" matches the demo snapshot. Leaving demoTopic out selects plain MQTT.
    Json settings(const Json& bindings, const QString& demoTopic = {}) const {
        Json map = DashboardLink::defaultSettings();
        map["port"] = broker_.plainPort;
        map["filters"] = Json::array({"scada/+/telemetry/#", "demo/#"});
        map["bindings"] = bindings;
        map["demo_topic"] = utf8(demoTopic);
        return map;
    }

    // Orders the action for a single client, named by its id, and waits for the request to end. It
    // relies on the login and the second password from initTestCase().
    void run(const char* action, const QString& clientId) {
        finish(admin_.request(QStringLiteral("/run"), Json{{"action", action},
                                                           {"client_id", utf8(clientId)},
                                                           {"scope", "client"},
                                                           {"username", "admin"},
                                                           {"password", utf8(kSecond)}}));
    }

private slots:
    void initTestCase() {
        QVERIFY(broker_.start());
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        admin_.setClientId(QStringLiteral("00000000000000000000000000000000"));
        finish(admin_.login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
        finish(admin_.action(QStringLiteral("/setup-secondary"),
                             Json{{"admin_password", "kerbo"}, {"password", utf8(kSecond)}}));
    }

    void cleanupTestCase() {
        admin_.dispose();
        sim_.reset();
    }

    // Runs before every test function and every data row, so a client id, server address or run
    // intent saved by one row does not reach the next.
    void init() {
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        // Tests may set the render audit variable without restoring it, since it is dropped here.
        // The freshness audit variable is not, so a test that sets it must unset it itself.
        qunsetenv(kRenderAuditVariable);
    }

    void plainMqttShowsCurrentValuesOnly() {
        auto dashboard = startedDashboard();
        DashboardLink* link = dashboard->link();
        const QString base = QStringLiteral("scada/s1/telemetry/");
        finish(link->connect(settings(Json{{"turbine_rpm", utf8(base + "turbine")},
                                           {"generator_rpm", utf8(base + "generator")},
                                           {"QF1", utf8(base + "qf1")},
                                           {"QS1", utf8(base + "qs1")},
                                           {"t1", utf8(base + "t1")}}),
                             QString()));
        QVERIFY(link->connected());
        QCOMPARE(dashboard->headerLabel(), QStringLiteral("MQTT"));
        QCOMPARE(dashboard->statusLine(), QStringLiteral("ДАННЫЕ MQTT / ") + link->statusText());
        QVERIFY(!dashboard->source()->active());

        QVERIFY(broker_.publish(base + "turbine", "480"));
        QVERIFY(broker_.publish(base + "generator", "2400"));
        QVERIFY(broker_.publish(base + "qf1", "0.5"));
        QVERIFY(broker_.publish(base + "qs1", "1"));
        QVERIFY(broker_.publish(base + "t1", "45.5"));
        // The readings come as separate messages, so the test waits until these have all arrived
        // before it takes its snapshot.
        QTRY_VERIFY(dashboard->current().temperatures[0] == 45.5 &&
                    dashboard->current().switchKnown("QS1") &&
                    dashboard->current().switchKnown("QF1") &&
                    dashboard->current().generatorRpm() == 2400);

        const PlantSnapshot s = dashboard->current();
        QCOMPARE(s.turbineRpm(), 480.0);
        // No running flag is bound above, so this state is worked out from the readings.
        QVERIFY(s.running);
        QVERIFY(!s.closed("QF1")); // 0.5: known, and open
        QVERIFY(s.closed("QS1"));
        // A switch without a binding is unknown, which is not the same as open: QF1 above is known
        // and open.
        QVERIFY(!s.switchKnown("QF2") && !s.switchKnown("QS2"));
        // A missing reading is NaN. It has to be tested with isnan(), because NaN never equals
        // anything, itself included.
        QVERIFY(std::isnan(s.temperatures[1]));
        QVERIFY(std::isnan(s.statorTemp));
        QVERIFY(!s.lowBusLive() && !s.highBusLive());
        QCOMPARE(s.modelSeconds, 0.0);
        QTRY_COMPARE(metricValues(dashboard->currentPage()).mid(0, 2),
                     QStringList({"Вращение", "480 об/мин"}));

        // Values past the stale limit read as missing: dashes, and standing still.
        link->staleLimit = 0s;
        QTRY_VERIFY_WITH_TIMEOUT(std::isnan(dashboard->current().turbineRpm()), 5000);
        // The labels are redrawn by hand, so the check below does not depend on when the next tick
        // comes.
        dashboard->rebuild();
        QCOMPARE(metricValues(dashboard->currentPage()).mid(0, 2),
                 QStringList({"Нет данных", "— об/мин"}));
        QVERIFY(!dashboard->current().switchKnown("QF1"));
    }

    void networkDemoShowsTheStreamAndItsFreshness() {
        qputenv(kRenderAuditVariable, "1");
        Lines out;
        auto dashboard = startedDashboard();
        dashboard->setAuditSink(out.sink());
        DashboardLink* link = dashboard->link();
        finish(link->connect(settings(demoBindings(kDemoTopic), kDemoTopic), QString()));
        QCOMPARE(dashboard->headerLabel(), QStringLiteral("LINUX DEMO / MQTT"));
        // Being connected is not enough: until a frame arrives the marker reports no fresh data.
        QCOMPARE(freshness(*dashboard), QStringLiteral("НЕТ СВЕЖИХ ДАННЫХ"));
        QVERIFY(out.lines.isEmpty()); // no frame, no render record

        QVERIFY(broker_.publish(kDemoTopic,
                                dumpJson(validDemoFrame(QDateTime::currentDateTime()))));
        QTRY_COMPARE(freshness(*dashboard), QStringLiteral("В СЕТИ"));
        // Rebuilt on every message batch and tick: an unchanged marker is left alone.
        StyleChanges restyled(dashboard->findChild<QLabel*>("freshness"));
        for (int i = 0; i < 5; ++i)
            dashboard->rebuild();
        QCOMPARE(restyled.count, 0);
        QCOMPARE(dashboard->statusLine(), link->demoSummary());
        QCOMPARE(dashboard->findChild<QWidget*>("status-line")->toolTip(), link->demoSummary());
        QVERIFY(!dashboard->source()->active());

        const PlantSnapshot s = dashboard->current();
        QCOMPARE(s.turbineRpm(), 480.0);
        QCOMPARE(s.temperatures[0], 43.2);
        QCOMPARE(s.modelSeconds, 125.0);
        QVERIFY(s.running);
        QVERIFY(s.closed("QF1") && s.switchKnown("QS2"));

        // Rebuilt many times on the same frame: one record.
        QCOMPARE(out.lines.size(), 1);
        Json record = out.last();
        QVERIFY(record["record"] == "SCADA_RENDER");
        QVERIFY(record["client_id"] == utf8(link->clientId()));
        QVERIFY(record["topic"] == utf8(kDemoTopic));
        QVERIFY(record["stream"] == "stream-a");
        QVERIFY(record["sequence"] == 42);
        QVERIFY(record["fresh"] == true);
        // get<double>() turns the JSON number into a double, for which QCOMPARE allows a tiny
        // rounding difference.
        QCOMPARE(record["flow_m3_s"].get<double>(), 0.52);
        QCOMPARE(record["tags"]["t8"].get<double>(), 43.7);

        // The stream goes quiet: the marker flips, every value reads as missing,
        // and the flip writes one more record.
        QTRY_COMPARE_WITH_TIMEOUT(freshness(*dashboard), QStringLiteral("НЕТ СВЕЖИХ ДАННЫХ"), 10000);
        QVERIFY(restyled.count > 0); // its colour did change
        QVERIFY(std::isnan(dashboard->current().turbineRpm()));
        QVERIFY(!dashboard->current().switchKnown("QF1"));
        // Exactly one record was added, so records follow the change of freshness and not the
        // number of rebuilds.
        QCOMPARE(out.lines.size(), 2);
        record = out.last();
        QVERIFY(record["fresh"] == false);
        // JSON has no NaN, so a missing reading is written as null.
        QVERIFY(record["turbine_rpm"].is_null());
        QCOMPARE(metricValues(dashboard->currentPage()).mid(0, 2),
                 QStringList({"Нет данных", "— об/мин"}));
    }

    // One rebuild judges the stream's freshness once: when the stream goes
    // stale while a picture is being made, the marker, every reading and each
    // record of that picture still agree (all fresh, or all missing). Here the
    // frame is fresh for a moment only, and the render record's writing takes
    // longer than that; the freshness record written after it belongs to the
    // same picture.
    void streamGoingStaleDuringARebuildTearsNothing() {
        qputenv(kRenderAuditVariable, "1");
        qputenv(kFreshnessAuditVariable, "1");
        // The guard also runs when a QVERIFY leaves the test early. Otherwise the variable would
        // stay set for the tests that follow.
        const auto restore = qScopeGuard([] { qunsetenv(kFreshnessAuditVariable); });
        // The sink below captures records and staleAt by reference, so both are declared before
        // the dashboard and outlive it.
        QList<Json> records;
        QDateTime staleAt;
        auto dashboard = startedDashboard();
        dashboard->setAuditSink([&](const QByteArray& line) {
            Json record = *parseJsonObject(line);
            // Holds only the first kind of record, and only while it is fresh, until the frame has
            // expired. msleep() blocks the thread without running its event loop, so no tick or
            // message handled there can start another picture in between.
            if (record["record"] == "SCADA_RENDER" && record["fresh"] == true && staleAt.isValid())
                while (QDateTime::currentDateTime() <= staleAt)
                    QThread::msleep(10);
            records << std::move(record);
        });
        DashboardLink* link = dashboard->link();
        finish(link->connect(settings(demoBindings(kDemoTopic), kDemoTopic), QString()));
        // Backdates the frame so that about one second of freshness is left. With a limit of 5000
        // ms, for example, it would be stamped 4000 ms ago and expire 1000 ms from now, and
        // staleAt would lie 1050 ms from now.
        const QDateTime sentAt = QDateTime::currentDateTime().addMSecs(-link->demoStaleMs() + 1000);
        // Must be set before the publish, because the sink does not wait while staleAt is invalid.
        staleAt = sentAt.addMSecs(link->demoStaleMs() + 50);
        QVERIFY(broker_.publish(kDemoTopic, dumpJson(validDemoFrame(sentAt))));
        QTRY_VERIFY(std::any_of(records.cbegin(), records.cend(),
                                [](const Json& r) { return r["record"] == "SCADA_FRESHNESS"; }));
        // Not an exact count, since later stale pictures may add records. The first two are the
        // pair under test, and their order matters.
        QVERIFY(records.size() >= 2);
        QVERIFY(records[0]["record"] == "SCADA_RENDER");
        QVERIFY(records[0]["fresh"] == true);
        QCOMPARE(records[0]["turbine_rpm"].get<double>(), 480.0);
        QVERIFY(records[1]["record"] == "SCADA_FRESHNESS");
        QVERIFY(records[1]["fresh"] == true);
        // Every demo tag still counts as shown, although the frame had expired by the time this
        // record was written.
        QCOMPARE(records[1]["shown"].get<int>(), int(std::size(demoTags)));
    }

    void modeFollowsThePreferences_data() {
        QTest::addColumn<bool>("localDemo");
        QTest::addColumn<QString>("demoTopic");
        QTest::addColumn<SourceMode>("mode");
        QTest::addColumn<QString>("header");
        QTest::newRow("local demo") << true << QString() << SourceMode::LocalPreview << "DEMO";
        QTest::newRow("demo topic wins over local demo")
            << true << kDemoTopic << SourceMode::NetworkDemo << "LINUX DEMO / MQTT";
        QTest::newRow("neither") << false << QString() << SourceMode::PlainMqtt << "MQTT";
    }

    // Nothing calls connect() here: the mode has to come from the saved preferences alone. The
    // bindings are the same in every row, so only the local demo flag and the demo topic decide.
    void modeFollowsThePreferences() {
        QFETCH(bool, localDemo);
        QFETCH(QString, demoTopic);
        QFETCH(SourceMode, mode);
        QFETCH(QString, header);
        {
            // The inner scope writes the preferences and destroys the object before the dashboard
            // starts and reads them.
            Preferences preferences;
            preferences.setLocalDemo(localDemo);
            preferences.setDashboardLink(
                QString::fromUtf8(dumpJson(settings(demoBindings(kDemoTopic), demoTopic))));
            preferences.sync();
        }
        auto dashboard = startedDashboard();
        QCOMPARE(dashboard->mode(), mode);
        QCOMPARE(dashboard->headerLabel(), header);
        // The simulation runs exactly in the local preview.
        QCOMPARE(dashboard->source()->active(), mode == SourceMode::LocalPreview);
    }

    // The station stops in every row; only the client's reaction differs. It obeys when its run
    // intent is set and no hold is in place.
    void stationOrderedStop_data() {
        QTest::addColumn<bool>("runIntent");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<bool>("stops");
        QTest::newRow("run intent set") << true << false << true;
        QTest::newRow("run intent off") << false << false << false;
        QTest::newRow("portable client file being applied") << true << true << false;
    }

    void stationOrderedStop() {
        QFETCH(bool, runIntent);
        QFETCH(bool, hold);
        QFETCH(bool, stops);
        // A new id for each row keeps the station's state for an earlier client out of this one.
        // Id128 gives 32 hex digits without dashes or braces.
        const QString clientId = QUuid::createUuid().toString(QUuid::Id128);
        {
            Preferences preferences;
            preferences.setClientInstanceId(clientId);
            preferences.setClientRunIntent(runIntent);
            preferences.setServerUrl(sim_->httpUrl());
            preferences.sync();
        }
        // Ordered before the dashboard exists, so the client finds itself already running on the
        // server.
        run("start", clientId);
        // The admin's session token is handed over, so the console is signed in without a dialog.
        auto dashboard = startedDashboard(admin_.token());
        ServerConsole* console = dashboard->console();
        DashboardLink* link = dashboard->link();
        QCOMPARE(link->clientId(), clientId);
        // The state is empty until the first answer, so it is tested before it is dereferenced.
        QTRY_VERIFY_WITH_TIMEOUT(console->state() && stringMember(*console->state(), "client_operation") ==
                                                         QStringLiteral("running"),
                                 15000);
        QCOMPARE(console->clientId(), clientId);
        // No bindings are needed: this test looks only at the connection and the run intent.
        finish(link->connect(settings(Json::object()), QString()));
        QVERIFY(link->connected());
        QCOMPARE(link->runIntent(), runIntent);

        // The hold has to be in place before the stop is ordered, or the client could act on the
        // stop first.
        console->setHoldClientStop(hold);
        run("stop", clientId);
        finish(console->refresh());
        QTRY_VERIFY_WITH_TIMEOUT(stringMember(*console->state(), "client_operation") ==
                                     QStringLiteral("stopped"),
                                 15000);
        if (stops) {
            // The link may react a little after the state has arrived, so this is polled. Once the
            // intent is off, the connection must be gone too.
            QTRY_VERIFY(!link->runIntent());
            QVERIFY(!link->connected());
            // A new Preferences object reads the stored value, which shows that the stop was saved
            // and not just applied to the live link.
            QVERIFY(!Preferences().clientRunIntent());
        } else {
            QCOMPARE(link->runIntent(), runIntent);
            QVERIFY(link->connected());
        }
    }
};

// Creates the QApplication that widgets need. The moc output is included below because the
// Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(TestDashboardLive)
#include "test_dashboard_live.moc"
