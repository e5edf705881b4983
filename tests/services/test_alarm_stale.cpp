// Stale-data alarms from the real telemetry link's freshness, through a real
// broker: a bound reading that goes missing while the client runs, and the
// demo stream that is not fresh. The monitor's clock is the test's, so the
// grace before a stale alarm passes without waiting for it.

#include "common/json.h"
#include "model/plant.h"
#include "services/alarm_monitor.h"
#include "services/dashboard_link.h"
#include "services/test_link_await.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

#include <QSettings>
#include <QTest>
#include <cmath>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// What the page would show of the link now: the bearings as their values.
PlantSnapshot shown(const DashboardLink& link) {
    std::array<double, 8> temperatures{};
    for (std::size_t i = 0; i < temperatures.size(); ++i)
        temperatures[i] = link.value(QLatin1String(tag::bearings[i]));
    // NaN is what the page shows as a dash. Everything except the eight bearings is left blank, so
    // the readings under test are the snapshot's real content.
    const double nan = std::nan("");
    const Voltages none{nan, nan, nan};
    return PlantSnapshot(nan, nan, none, none, std::set<QString>{}, nan, nan, nan, nan, nan, nan, 0,
                         false, {}, temperatures);
}

} // namespace

// The broker is started once for all rows, while each row gets a new link and monitor. Two clocks
// are at work: the link ages its values in real time, the monitor reads now_.
class TestAlarmStale : public QObject {
    Q_OBJECT

private:
    MosquittoBroker broker_;
    std::unique_ptr<DashboardLink> link_;
    qint64 now_ = 0;

    // Within this class the name hides QObject::connect. A failed QVERIFY in here leaves this
    // helper, not the test that called it.
    void connect(const Json& bindings, const std::string& demoTopic, bool running) {
        Json map = DashboardLink::defaultSettings();
        map["port"] = broker_.plainPort;
        map["filters"] = Json::array({"scada/+/telemetry/#", "demo/#"});
        map["bindings"] = bindings;
        map["demo_topic"] = demoTopic;
        link_ = std::make_unique<DashboardLink>();
        // Set before connecting, and short, because the test really waits for a value to grow
        // older than this.
        link_->staleLimit = 1s;
        awaitTask(link_->connect(map, QString()));
        QVERIFY(link_->connected());
        // False gives the row with the client stopped: the link is connected and receives values,
        // but is not meant to be running.
        awaitTask(link_->setIntent(running));
    }

private slots:
    void initTestCase() { QVERIFY(broker_.start()); }
    // Runs before every row, so settings stored by an earlier row or run can't influence this one.
    void init() { QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear(); }
    // Also runs after a row that failed early, when there may be no link yet. The link is disposed
    // of before it is destroyed.
    void cleanup() {
        if (link_)
            link_->dispose();
        link_.reset();
    }

    // The last two columns are the states expected once the grace is over, one for the reading and
    // one for the stream.
    void staleReadings_data() {
        QTest::addColumn<QString>("topic"); // t1's binding; "" none
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("demo");
        QTest::addColumn<QString>("t1");     // its state after the value went
        QTest::addColumn<QString>("stream"); // the demo stream's
        QTest::newRow("bound reading goes stale")
            << "scada/s/telemetry/t1" << true << false << "active_unacknowledged"
            << "normal";
        QTest::newRow("unbound reading is no alarm") << "" << true << false << "normal"
                                                     << "normal";
        QTest::newRow("client stopped: no alarm")
            << "scada/s/telemetry/t1" << false << false << "normal"
            << "normal";
        // The test publishes nothing on the demo topic, so every bound key lacks a value. That
        // must raise the stream's alarm alone and leave t1 normal.
        QTest::newRow("demo stream not fresh: one alarm for the stream")
            << "demo/ges/snapshot#t1" << true << true << "normal"
            << "active_unacknowledged";
    }

    void staleReadings() {
        QFETCH(QString, topic);
        QFETCH(bool, running);
        QFETCH(bool, demo);
        QFETCH(QString, t1);
        QFETCH(QString, stream);
        Json bindings = Json::object();
        if (demo) {
            // The part before # is the topic and the part after it the field, so all demo keys
            // read from one snapshot message.
            for (const char* key : demoTags)
                bindings[key] = "demo/ges/snapshot#" + std::string(key);
        } else if (!topic.isEmpty()) {
            bindings["t1"] = utf8(topic);
        }
        connect(bindings, demo ? "demo/ges/snapshot" : "", running);
        now_ = 1'000'000;
        // The monitor asks for the time through this callback, so adding to now_ moves its clock
        // at once.
        AlarmMonitor monitor(nullptr, [this] { return now_; });
        const int t1Key = alarmKeyId("t1");

        // The stopped client goes through this too: its value arrives and goes stale just the
        // same, and still there must be no alarm.
        if (!demo && !topic.isEmpty()) {
            QVERIFY(broker_.publish(topic, "45.5"));
            QVERIFY(waitUntil([&] { return link_->value(QStringLiteral("t1")) == 45.5; }));
            monitor.observe(shown(*link_), SourceMode::PlainMqtt, *link_);
            QCOMPARE(monitor.model().slot(t1Key).state, AlarmState::Normal);
            // No newer value: older than the link's limit it reads as "—".
            QVERIFY(waitUntil([&] { return std::isnan(link_->value(QStringLiteral("t1"))); }));
        }
        const SourceMode mode = demo ? SourceMode::NetworkDemo : SourceMode::PlainMqtt;
        // Observed twice: first with the value already gone, then exactly kStaleGraceMs later. The
        // alarm must stand at that very moment, not a millisecond after it.
        monitor.observe(shown(*link_), mode, *link_);
        now_ += AlarmModel::kStaleGraceMs;
        monitor.observe(shown(*link_), mode, *link_);
        QCOMPARE(QString::fromLatin1(alarmStateName(monitor.model().slot(t1Key).state)), t1);
        QCOMPARE(
            QString::fromLatin1(alarmStateName(monitor.model().slot(kDemoStreamAlarmKey).state)),
            stream);
        // Of the four rows, the bound reading that went stale is the one that gets here.
        if (t1 != QLatin1String("normal")) {
            QCOMPARE(monitor.model().slot(t1Key).condition, AlarmCondition::Stale);
            // Fresh again: returned, waiting for its acknowledgement.
            QVERIFY(broker_.publish(topic, "46"));
            // 46 differs from the earlier 45.5, so the wait can end only with the new message. The
            // monitor's clock stays put: the return needs no grace.
            QVERIFY(waitUntil([&] { return link_->value(QStringLiteral("t1")) == 46.0; }));
            monitor.observe(shown(*link_), mode, *link_);
            QCOMPARE(monitor.model().slot(t1Key).state, AlarmState::ReturnedUnacknowledged);
        }
    }
};

QTEST_GUILESS_MAIN(TestAlarmStale)
#include "test_alarm_stale.moc"
