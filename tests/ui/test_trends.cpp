// Trends: what the page host records (the very values the pages show, a dash
// as a gap, emptied on another mode or link configuration).

#include "model/trend_buffer.h"
#include "ui/map_values.h"
#include "ui/shell/dashboard_sources.h"
#include "ui/shell/dashboard_trends.h"

#include <QTest>
#include <cmath>

using namespace talvero;

namespace {

using testing::kNaN;
using testing::MapValues;

constexpr qint64 kStart = 1'700'000'000'000;

double last(const TrendBuffer& buffer, const char* key) {
    const int index = buffer.indexOf(key);
    return buffer.size(index) ? buffer.at(index, buffer.size(index) - 1).value : -12345;
}

int held(const TrendBuffer& buffer, const char* key) {
    return buffer.size(buffer.indexOf(key));
}

} // namespace

class TestTrends : public QObject {
    Q_OBJECT

private slots:
    void recordsWhatThePagesShow() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        MapValues values;
        values.values = {{"t3", 46.5}, {"turbine_rpm", 480}, {"low_a", 230.9401},
                         {"high_b", 5773.5}, {"channel1_open_pct", 72}};
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, 0.35, "{}",
                        kStart);
        QCOMPARE(last(buffer, "t3"), 46.5);
        QCOMPARE(last(buffer, "turbine_rpm"), 480.0);
        QCOMPARE(last(buffer, "low_a"), 230.9401);
        QCOMPARE(last(buffer, "high_b"), 5773.5);
        QCOMPARE(last(buffer, "channel1_open_pct"), 72.0);
        // Unbound tags read as a dash on the pages: gaps here, never a number.
        for (const char* key : {"t1", "stator_temp", "generator_rpm", "low_b", "high_a"})
            QVERIFY2(std::isnan(last(buffer, key)), key);
        // The flow card is shown in network-demo mode only.
        QVERIFY(std::isnan(last(buffer, "flow_m3_s")));
        QCOMPARE(buffer.mode(), std::optional(SourceMode::PlainMqtt));
    }

    void aValueGoneStaleIsAGap() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        MapValues values;
        values.values = {{"t3", 46.5}, {"flow_m3_s", 0.8}};
        recorder.record(assembleSnapshot(values, true), SourceMode::NetworkDemo, 0.8, "{}",
                        kStart);
        QCOMPARE(last(buffer, "flow_m3_s"), 0.8);
        // The stream went stale: the link reads every tag as missing.
        recorder.record(assembleSnapshot(MapValues(), true), SourceMode::NetworkDemo, kNaN, "{}",
                        kStart + 1000);
        QCOMPARE(held(buffer, "t3"), 2);
        QVERIFY(std::isnan(last(buffer, "t3")));
        QVERIFY(std::isnan(last(buffer, "flow_m3_s")));
    }

    void anotherModeOrConfigurationStartsAfresh() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        SimulationSource simulation;
        recorder.record(simulation.snapshot(), SourceMode::LocalPreview, kNaN, "{\"a\":1}",
                        kStart);
        QCOMPARE(last(buffer, "t1"), SimulationSource::kRunningTemperatures[0]);
        QCOMPARE(buffer.mode(), std::optional(SourceMode::LocalPreview));

        // The local preview ends: no simulated sample stays next to MQTT data.
        MapValues values;
        values.values = {{"t1", 61.0}};
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN,
                        "{\"a\":1}", kStart + 1000);
        QCOMPARE(held(buffer, "t1"), 1);
        QCOMPARE(last(buffer, "t1"), 61.0);
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN,
                        "{\"a\":1}", kStart + 2000);
        QCOMPARE(held(buffer, "t1"), 2);

        // The link was pointed elsewhere: the old broker's readings go.
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN,
                        "{\"a\":2}", kStart + 3000);
        QCOMPARE(held(buffer, "t1"), 1);
        QCOMPARE(buffer.at(buffer.indexOf("t1"), 0).ms, kStart + 3000);
    }

};

QTEST_MAIN(TestTrends)
#include "test_trends.moc"
