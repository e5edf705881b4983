// Trends: what the page host records (the very values the pages show, a dash
// as a gap, emptied on another mode or link configuration) and the chart's
// decimation and picture.

#include "model/trend_buffer.h"
#include "ui/map_values.h"
#include "ui/shell/dashboard_sources.h"
#include "ui/shell/dashboard_trends.h"
#include "ui/widgets/trend_chart.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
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

// The line's teal against the panel's dark blue and the grid's grey-blue.
bool isLine(QRgb pixel) {
    return qGreen(pixel) > 120 && qRed(pixel) < 120;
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

    void decimationKeepsEveryExtreme_data() {
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("spanMinutes");
        QTest::newRow("30 min in 900 columns") << 900 << 30;
        QTest::newRow("30 min in 333 columns") << 333 << 30;
        QTest::newRow("5 min in 900 columns") << 900 << 5;
        QTest::newRow("15 min in 7 columns") << 7 << 15;
    }
    void decimationKeepsEveryExtreme() {
        QFETCH(int, columns);
        QFETCH(int, spanMinutes);
        TrendBuffer buffer;
        const int key = buffer.addKey("t3");
        QRandomGenerator random(42);
        qint64 ms = kStart;
        for (int i = 0; i < TrendBuffer::kCapacity; ++i) {
            // Mostly one a second, now and then a hole in time or a dash.
            ms += random.bounded(10) == 0 ? 1000 * random.bounded(2, 6) : 1000;
            const double value =
                random.bounded(25) == 0 ? kNaN : 40 + random.generateDouble() * 20;
            buffer.append(key, ms + random.bounded(900), value);
        }
        const qint64 t1 = ms;
        const qint64 t0 = t1 - qint64(spanMinutes) * 60'000;
        const std::vector<TrendColumn> decimated = decimate(buffer, key, t0, t1, columns);
        QCOMPARE(int(decimated.size()), columns);

        // Every sample, column by column, the slow way.
        std::vector<TrendColumn> expected(columns);
        bool previousFinite = false;
        qint64 previousMs = 0;
        for (int i = 0; i < buffer.size(key); ++i) {
            const auto& sample = buffer.at(key, i);
            if (sample.ms < t0 || sample.ms > t1)
                continue;
            if (!std::isfinite(sample.value)) {
                previousFinite = false;
                continue;
            }
            const int c = std::min(columns - 1, int((sample.ms - t0) * columns / (t1 - t0)));
            TrendColumn& column = expected[c];
            if (!column.any) {
                column = {sample.value, sample.value, sample.value, sample.value, true,
                          previousFinite && sample.ms - previousMs <= TrendBuffer::kJoinLimitMs};
            }
            column.min = std::min(column.min, sample.value);
            column.max = std::max(column.max, sample.value);
            column.last = sample.value;
            previousFinite = true;
            previousMs = sample.ms;
        }
        int joins = 0;
        int breaks = 0;
        for (int c = 0; c < columns; ++c) {
            const TrendColumn& got = decimated[c];
            const TrendColumn& want = expected[c];
            QCOMPARE(got.any, want.any);
            if (!want.any)
                continue;
            QCOMPARE(got.min, want.min);
            QCOMPARE(got.max, want.max);
            QCOMPARE(got.first, want.first);
            QCOMPARE(got.last, want.last);
            QCOMPARE(got.joined, want.joined);
            (got.joined ? joins : breaks) += 1;
        }
        QVERIFY(joins > 0);
        QVERIFY(breaks > 0);
    }

    void chartDrawsAKnownSeriesWhereItBelongs() {
        TrendBuffer buffer;
        const int key = buffer.addKey("t1");
        // A 5 minute window on a plot 300 pixels wide: one column a second.
        const qint64 t0 = kStart;
        for (int i = 0; i < 300; ++i) {
            const double value = i < 100 ? 41 : i < 150 ? kNaN : 49;
            buffer.append(key, t0 + i * 1000 + 500, value);
        }
        TrendChart chart(&buffer);
        chart.setClock([] { return kStart + 300'000; });
        chart.setSpan(300'000);
        chart.setSeries({{key, QColor(0x47, 0xDE, 0xBD)}}, 1, "°C");
        const QSize size(62 + 300 + 14, 24 + 200 + 26);
        const QRectF plot = TrendChart::plotRect(size);
        QCOMPARE(plot, QRectF(62, 24, 300, 200));
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        chart.paintChart(painter, QSizeF(size));
        painter.end();

        // Ticks of 5 from 40 to 50 over 200 pixels: 41 at y 204, 49 at y 44.
        const auto at = [&](int column, double y) {
            return image.pixel(62 + column, int(std::floor(y)));
        };
        // The pixel row just above or just below the line's centre.
        const auto lineAt = [&](int column, double y) {
            return isLine(at(column, y - 0.5)) || isLine(at(column, y + 0.5));
        };
        for (int column : {2, 50, 97}) {
            QVERIFY2(lineAt(column, 204), qPrintable(QString::number(column)));
            QVERIFY(!isLine(at(column, 44)) && !isLine(at(column, 43)));
            QVERIFY(!isLine(at(column, 124)));
        }
        for (int column : {152, 200, 297}) {
            QVERIFY2(lineAt(column, 44), qPrintable(QString::number(column)));
            QVERIFY(!isLine(at(column, 204)));
        }
        // The dash between them is a gap: nothing at any height.
        for (int column : {105, 125, 145})
            for (int y = 30; y < 220; ++y)
                QVERIFY2(!isLine(image.pixel(62 + column, y)),
                         qPrintable(QStringLiteral("%1, %2").arg(column).arg(y)));
    }

    void chartPaintsAgainOnlyForItsNewSamplesOrANewSize() {
        TrendBuffer buffer;
        const int key = buffer.addKey("t1");
        const int other = buffer.addKey("t2");
        buffer.append(key, kStart, 40);
        TrendChart chart(&buffer);
        chart.setSeries({{key, Qt::cyan}}, 1, "°C");
        chart.resize(600, 300);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QTRY_COMPARE(chart.renders(), quint64(1));

        chart.repaint(); // an expose, an animation frame: the same picture
        QCOMPARE(chart.renders(), quint64(1));
        buffer.append(other, kStart + 1000, 41);
        buffer.publish();
        chart.repaint();
        QCOMPARE(chart.renders(), quint64(1));

        buffer.append(key, kStart + 1000, 41);
        buffer.publish();
        chart.repaint();
        QCOMPARE(chart.renders(), quint64(2));

        chart.resize(700, 300);
        chart.repaint();
        QCOMPARE(chart.renders(), quint64(3));
    }
};

QTEST_MAIN(TestTrends)
#include "test_trends.moc"
