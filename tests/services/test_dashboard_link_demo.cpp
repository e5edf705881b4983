// Demo stream acceptance: ordering, the binding check, freshness, the summary and
// the motion clock feed. The link is connected to a real broker (freshness needs a
// live connection); frames are offered directly, and once end to end.

#include "common/json.h"
#include "services/dashboard_link.h"
#include "services/test_link_await.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

#include <QTest>
#include <cmath>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// Exercises how a DashboardLink takes, refuses and ages demo frames. Each test row gets a fresh
// link, connected in init() to the one broker that serves the whole run, and cleanup() disposes of
// it. frame() builds a complete payload in which the test varies sequence, stream, age, period and
// t1. Most tests hand that payload straight to acceptDemo() and then read back the values, the
// error text, the freshness and the summary line.
const QString kTopic = QStringLiteral("demo/s1/snapshot");

// A frame the parser accepts, sent `ageSeconds` ago.
QByteArray frame(qint64 sequence, const std::string& stream, double ageSeconds = 0.2,
                 double interval = 1.0, double t1 = 41.0) {
    // The loop gives t1 to t8 the values 41 to 48, and t1 is then overwritten by the parameter, so
    // a test can tell from t1 alone which frame was taken.
    Json tags = Json::object();
    for (int i = 1; i <= 8; ++i)
        tags["t" + std::to_string(i)] = 40.0 + i;
    tags["t1"] = t1;
    tags["stator_temp"] = 60.5;
    tags["turbine_rpm"] = 480.0;
    tags["generator_rpm"] = 2400.0;
    tags["running"] = 1;
    tags["flow_m3_s"] = 0.5;
    tags["distributor_open_pct"] = 50.0;
    tags["channel1_open_pct"] = 60.0;
    tags["channel2_open_pct"] = 40.0;
    tags["channel1_flow_m3_s"] = 0.3;
    tags["channel2_flow_m3_s"] = 0.2;
    tags["model_seconds"] = 100.0;
    tags["phase"] = 3.02;
    for (const char* key : {"low_a", "low_b", "low_c"})
        tags[key] = 230.0;
    for (const char* key : {"high_a", "high_b", "high_c"})
        tags[key] = 5774.0;
    for (const char* key : {"QF1", "QS1", "QF2", "QS2"})
        tags[key] = 1;
    // Only measured quantities carry a unit. The switches, running, model_seconds and phase have
    // none.
    Json units = Json::object();
    for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "stator_temp"})
        units[key] = "degC";
    units["turbine_rpm"] = units["generator_rpm"] = "rpm";
    units["flow_m3_s"] = units["channel1_flow_m3_s"] = units["channel2_flow_m3_s"] = "m3/s";
    units["distributor_open_pct"] = units["channel1_open_pct"] = units["channel2_open_pct"] = "pct";
    for (const char* key : {"low_a", "low_b", "low_c", "high_a", "high_b", "high_c"})
        units[key] = "V_LN";
    // Fractional seconds since the epoch. A negative age puts the stamp ahead of this machine's
    // clock: -3.0 means sent three seconds from now.
    const double sentAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - ageSeconds;
    // The belt ratio agrees with the speeds above: 480 rpm times 5 is 2400 rpm.
    Json root = {{"schema", "talvero.demo.v4"},
                 {"simulated", true},
                 {"source", "linux-simulator"},
                 {"station", "s1"},
                 {"sequence", sequence},
                 {"stream_id", stream},
                 {"hostname", "station-pc"},
                 {"interval_s", interval},
                 {"sent_at", sentAt},
                 {"tags", tags},
                 {"units", units},
                 {"mechanics", {{"belt_ratio", 5}}}};
    return dumpJson(root);
}

// Binds every name in demoTags to the topic, a hash sign and the name itself, as in
// demo/s1/snapshot#t1. The set has to be complete and on the demo topic:
// rejectedFramesKeepValues() shows a frame refused when one binding is gone or points elsewhere.
Json demoBindings(const QString& topic) {
    Json bindings = Json::object();
    for (const char* key : demoTags)
        bindings[key] = utf8(topic) + "#" + key;
    return bindings;
}

} // namespace

class TestDashboardLinkDemo : public QObject {
    Q_OBJECT

private:
    MosquittoBroker broker_;
    // Declared after the broker, so it is destroyed before it.
    std::unique_ptr<DashboardLink> link_;

    // Replaces link_, so a test that calls this again starts over with a link that has accepted
    // nothing. The filter matters only to the end-to-end test, since acceptDemo() is called past
    // the subscription.
    void connect(const Json& bindings) {
        Json settings = DashboardLink::defaultSettings();
        settings["port"] = broker_.plainPort;
        settings["filters"] = Json::array({"demo/#"});
        settings["demo_topic"] = utf8(kTopic);
        settings["bindings"] = bindings;
        link_ = std::make_unique<DashboardLink>();
        awaitTask(link_->connect(settings, QString()));
        QVERIFY(link_->connected());
    }

private slots:
    void initTestCase() { QVERIFY(broker_.start()); }
    void init() { connect(demoBindings(kTopic)); }
    void cleanup() {
        link_->dispose();
        link_.reset();
    }

    void summaryBeforeAnyFrame() {
        QCOMPARE(link_->demoStaleMs(), 5000);
        QVERIFY(!link_->demoFresh());
        QCOMPARE(link_->demoSummary(),
                 QStringLiteral("ИМИТАЦИЯ • источник Linux: ожидание • demo/s1/snapshot • seq — • "
                                "последнее нет сообщений • MQTT подключён • НЕТ СВЕЖИХ ДАННЫХ (>5 с)"));
        // NaN compares unequal to everything, itself included, hence isnan().
        QVERIFY(std::isnan(link_->value(QStringLiteral("t1"))));
    }

    // The rows fit three periods with a floor of 5000 ms. 1 s would give 3000 and is raised to
    // 5000, 1.67 s gives 5010, just above the floor, and 2.5 s gives 7500.
    void staleLimitFollowsInterval_data() {
        QTest::addColumn<double>("interval");
        QTest::addColumn<qint64>("limit");
        QTest::newRow("1 s") << 1.0 << qint64(5000);
        QTest::newRow("1.67 s") << 1.67 << qint64(5010);
        QTest::newRow("2.5 s") << 2.5 << qint64(7500);
        QTest::newRow("5 s") << 5.0 << qint64(15000);
    }
    void staleLimitFollowsInterval() {
        QFETCH(double, interval);
        QFETCH(qint64, limit);
        link_->acceptDemo(kTopic, frame(1, "a", 0.2, interval));
        QCOMPARE(link_->demoError(), QString());
        QCOMPARE(link_->demoStaleMs(), limit);
        QVERIFY(link_->demoFresh());
        QVERIFY(link_->demoSummary().endsWith(QStringLiteral(" • данные актуальны")));
    }

    void acceptedFrameFillsEveryTag() {
        link_->acceptDemo(kTopic, frame(5, "a", 0.5));
        QVERIFY(link_->demoFresh());
        // One value for each demo tag and nothing besides.
        QCOMPARE(link_->values().size(), qsizetype(demoTags.size()));
        QCOMPARE(link_->value(QStringLiteral("t1")), 41.0);
        QCOMPARE(link_->value(QStringLiteral("QF2")), 1.0);
        QCOMPARE(link_->value(QStringLiteral("channel2_flow_m3_s")), 0.2);
        const QString summary = link_->demoSummary();
        QVERIFY2(summary.startsWith(QStringLiteral("ИМИТАЦИЯ • источник Linux: station-pc • demo/s1/snapshot • seq 5 • последнее ")),
                 qPrintable(summary));
        QVERIFY(summary.endsWith(QStringLiteral(" • MQTT подключён • данные актуальны")));
        // The motion clock took the publisher's phase plus the frame delay at 0.2 turns/s.
        const double phase = link_->animationPhase();
        // The frame is 0.5 s old, so the phase should start near 3.02 + 0.5 * 0.2 = 3.12. The
        // lower bound allows 0.001 for rounding, and the upper one leaves a slow machine over four
        // seconds.
        QVERIFY2(phase >= 3.02 + 0.099 && phase < 4.0, qPrintable(QString::number(phase)));
    }

    // Each frame carries its own t1, so the value shows which one was kept: 60 (a repeat of 11)
    // and 70 (the older 9) must not replace 50.
    void orderingWithinAStream() {
        link_->acceptDemo(kTopic, frame(10, "a"));
        link_->acceptDemo(kTopic, frame(11, "a", 0.2, 1.0, 50.0));
        QCOMPARE(link_->lastFrame()->sequence, 11);
        link_->acceptDemo(kTopic, frame(11, "a", 0.2, 1.0, 60.0));
        link_->acceptDemo(kTopic, frame(9, "a", 0.2, 1.0, 70.0));
        QCOMPARE(link_->lastFrame()->sequence, 11);
        QCOMPARE(link_->value(QStringLiteral("t1")), 50.0);
        // A restarted publisher (new stream id) is taken whatever its sequence.
        link_->acceptDemo(kTopic, frame(9, "b", 0.2, 1.0, 80.0));
        QCOMPARE(link_->lastFrame()->sequence, 9);
        QCOMPARE(link_->lastFrame()->streamId, QStringLiteral("b"));
        QCOMPARE(link_->value(QStringLiteral("t1")), 80.0);
    }

    // An empty error column means that some message must appear but its wording is not pinned.
    void rejectedFramesKeepValues_data() {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QString>("error");
        QTest::newRow("a key unbound") << "unbind" << "FormatException: Неполные или чужие привязки Linux-кадра";
        QTest::newRow("a key bound elsewhere") << "rebind" << "FormatException: Неполные или чужие привязки Linux-кадра";
        QTest::newRow("expired") << "expired" << "FormatException: Кадр просрочен или часы источника не согласованы";
        QTest::newRow("not JSON") << "garbage" << "";
    }
    void rejectedFramesKeepValues() {
        QFETCH(QString, broken);
        QFETCH(QString, error);
        link_->acceptDemo(kTopic, frame(1, "a"));
        QCOMPARE(link_->value(QStringLiteral("t1")), 41.0);
        if (broken == QLatin1String("unbind") || broken == QLatin1String("rebind")) {
            Json settings = link_->settings();
            if (broken == QLatin1String("unbind"))
                settings["bindings"].erase("phase");
            else
                settings["bindings"]["t3"] = "scada/s1/telemetry/t3";
            // Bindings are part of the connection settings, so these rows need a new link. Having
            // no earlier frame, it must end up with no values at all.
            connect(settings["bindings"]);
            link_->acceptDemo(kTopic, frame(1, "a"));
            QCOMPARE(link_->demoError(), error);
            QVERIFY(link_->values().isEmpty()); // nothing accepted on this connection
            return;
        }
        // Six seconds exceeds the 5000 ms limit of a 1 s period. Sequence 2 is newer than the
        // accepted 1, so ordering cannot be what refuses the frame.
        const QByteArray payload = broken == QLatin1String("expired") ? frame(2, "a", 6.0) : QByteArray("{]");
        link_->acceptDemo(kTopic, payload);
        if (!error.isEmpty())
            QCOMPARE(link_->demoError(), error);
        else
            QVERIFY(!link_->demoError().isEmpty());
        QCOMPARE(link_->value(QStringLiteral("t1")), 41.0);
        QCOMPARE(link_->lastFrame()->sequence, 1);
        QVERIFY(link_->demoSummary().endsWith(QStringLiteral(" • ") + link_->demoError()));
        // The next good frame clears the error.
        link_->acceptDemo(kTopic, frame(3, "a"));
        QCOMPARE(link_->demoError(), QString());
    }

    void staleStreamReadsNaN() {
        // Sent 4.5 s ago at a 1 s period: accepted, stale half a second later (limit 5 s).
        link_->acceptDemo(kTopic, frame(1, "a", 4.5));
        QCOMPARE(link_->demoError(), QString());
        // Taken while the stream is still fresh, to show below that freezing does not turn the
        // picture back.
        const double before = link_->animationPhase();
        QVERIFY(waitUntil([&] { return !link_->demoFresh(); }, 3s));
        QVERIFY(std::isnan(link_->value(QStringLiteral("t1"))));
        QVERIFY(link_->demoSummary().contains(QStringLiteral(" • НЕТ СВЕЖИХ ДАННЫХ (>5 с)")));
        // The picture freezes.
        const double frozen = link_->animationPhase();
        // A running clock would move on by about 0.04 turns in this time, at 0.2 turns per second.
        QTest::qWait(200);
        QCOMPARE(link_->animationPhase(), frozen);
        QVERIFY(frozen >= before);
    }

    void sourceClockAheadCountsAsFresh() {
        link_->acceptDemo(kTopic, frame(1, "a", -3.0));
        QCOMPARE(link_->demoError(), QString());
        QVERIFY(link_->demoFresh());
        QCOMPARE(link_->value(QStringLiteral("t8")), 48.0);
    }

    // The frame is only 0.2 s old, so it is the lost connection and not its age that ends
    // freshness.
    void lossMakesDemoStaleAtOnce() {
        link_->acceptDemo(kTopic, frame(1, "a"));
        QVERIFY(link_->demoFresh());
        link_->disconnect();
        QVERIFY(!link_->demoFresh());
        QVERIFY(!link_->lastDemoAt().isValid());
        QCOMPARE(link_->lastFrame()->hostname, QStringLiteral("station-pc")); // kept for the summary
    }

    void endToEndThroughTheBroker() {
        QVERIFY(broker_.publish(kTopic, frame(1, "e2e", 0.1, 1.0, 44.5)));
        // Until the frame arrives the value is NaN, which never equals 44.5, so the wait keeps
        // polling.
        QVERIFY(waitUntil([&] { return link_->value(QStringLiteral("t1")) == 44.5; }));
        QVERIFY(link_->demoFresh());
        QCOMPARE(link_->messages().front().topic, kTopic);
    }
};

QTEST_GUILESS_MAIN(TestDashboardLinkDemo)
#include "test_dashboard_link_demo.moc"
