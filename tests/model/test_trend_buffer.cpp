// The trend buffer: a fixed ring per key that wraps around, at most one sample
// a second, gaps for values the screen showed as a dash, and emptying when the
// source mode changes.

#include "model/trend_buffer.h"

#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>

using namespace talvero;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// An ordinary afternoon, in UTC milliseconds.
constexpr qint64 kStart = 1'700'000'000'000;

} // namespace

class TestTrendBuffer : public QObject {
    Q_OBJECT

private slots:
    void ringIsBoundedAndWrapsAround() {
        TrendBuffer buffer;
        const int key = buffer.addKey("t3");
        QCOMPARE(buffer.addKey("t3"), key);
        const int extra = 25;
        for (int i = 0; i < TrendBuffer::kCapacity + extra; ++i)
            QVERIFY(buffer.append(key, kStart + i * 1000, i));
        QCOMPARE(buffer.size(key), TrendBuffer::kCapacity);
        // The oldest were overwritten in order; the rest stay oldest first.
        QCOMPARE(buffer.at(key, 0).value, double(extra));
        QCOMPARE(buffer.at(key, 0).ms, kStart + extra * 1000);
        for (int i = 1; i < buffer.size(key); ++i) {
            QCOMPARE(buffer.at(key, i).ms - buffer.at(key, i - 1).ms, qint64(1000));
            QCOMPARE(buffer.at(key, i).value, buffer.at(key, i - 1).value + 1);
        }
        QCOMPARE(buffer.at(key, TrendBuffer::kCapacity - 1).value,
                 double(TrendBuffer::kCapacity + extra - 1));
        QCOMPARE(buffer.lowerBound(key, kStart + (extra + 10) * 1000 - 1), 10);
        QCOMPARE(buffer.lowerBound(key, kStart + 10'000'000), buffer.size(key));

        // Memory does not grow with run time, and 30 keys fit in 2 MB.
        const std::size_t bytes = buffer.bytes();
        for (int i = 0; i < 3 * TrendBuffer::kCapacity; ++i)
            buffer.append(key, kStart + (TrendBuffer::kCapacity + extra + i) * 1000, i);
        QCOMPARE(buffer.bytes(), bytes);
        for (int k = 1; k < 30; ++k)
            buffer.addKey("key" + std::to_string(k));
        QVERIFY(buffer.bytes() <= std::size_t(2) << 20);
    }

    void atMostOneSamplePerSecond_data() {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<int>("held");
        QTest::newRow("same millisecond") << kStart << kStart << false << 1;
        QTest::newRow("later in the same second") << kStart << kStart + 999 << false << 1;
        QTest::newRow("end of one second, start of the next")
            << kStart + 999 << kStart + 1000 << true << 2;
        QTest::newRow("a tick a little late") << kStart << kStart + 1012 << true << 2;
        QTest::newRow("slightly earlier") << kStart + 3000 << kStart + 1500 << false << 1;
        // The clock was set back: the key starts afresh instead of waiting a minute.
        QTest::newRow("clock set back") << kStart + 60'000 << kStart << true << 1;
    }
    void atMostOneSamplePerSecond() {
        QFETCH(qint64, first);
        QFETCH(qint64, second);
        QFETCH(bool, taken);
        QFETCH(int, held);
        TrendBuffer buffer;
        const int key = buffer.addKey("turbine_rpm");
        QVERIFY(buffer.append(key, first, 480));
        QCOMPARE(buffer.append(key, second, 481), taken);
        QCOMPARE(buffer.size(key), held);
        QCOMPARE(buffer.at(key, held - 1).value, taken ? 481.0 : 480.0);
    }

    void aSecondKeepsTheFirstValueShown() {
        TrendBuffer buffer;
        const int key = buffer.addKey("t1");
        // A flood of rebuilds within one second records the first only.
        for (int i = 0; i < 100; ++i)
            buffer.append(key, kStart + i * 10, 40 + i);
        QCOMPARE(buffer.size(key), 1);
        QCOMPARE(buffer.at(key, 0).value, 40.0);
    }

    void dashesAreGaps_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("gap");
        QTest::newRow("missing") << kNaN << true;
        QTest::newRow("infinite") << kInf << true;
        QTest::newRow("negative infinite") << -kInf << true;
        QTest::newRow("zero") << 0.0 << false;
        QTest::newRow("reading") << 46.5 << false;
    }
    void dashesAreGaps() {
        QFETCH(double, value);
        QFETCH(bool, gap);
        TrendBuffer buffer;
        const int key = buffer.addKey("t3");
        QVERIFY(buffer.append(key, kStart, value));
        QCOMPARE(buffer.size(key), 1);
        // A gap is a sample of its own, never dropped and never a number.
        QCOMPARE(std::isnan(buffer.at(key, 0).value), gap);
        if (!gap)
            QCOMPARE(buffer.at(key, 0).value, value);
    }

    void anotherModeEmptiesEveryRing() {
        TrendBuffer buffer;
        const int a = buffer.addKey("t1");
        const int b = buffer.addKey("low_a");
        QSignalSpy changed(&buffer, &TrendBuffer::changed);
        buffer.setMode(SourceMode::LocalPreview);
        buffer.append(a, kStart, 43.2);
        buffer.append(b, kStart, 230.9);
        buffer.publish();
        buffer.publish();
        QCOMPARE(changed.count(), 1);

        const quint64 revision = buffer.revision(a);
        buffer.setMode(SourceMode::LocalPreview);
        QCOMPARE(buffer.size(a), 1);
        QCOMPARE(buffer.revision(a), revision);
        buffer.publish();
        QCOMPARE(changed.count(), 1);

        // The simulation's samples never stand next to live data.
        buffer.setMode(SourceMode::PlainMqtt);
        QCOMPARE(buffer.mode(), std::optional(SourceMode::PlainMqtt));
        QCOMPARE(buffer.size(a), 0);
        QCOMPARE(buffer.size(b), 0);
        QVERIFY(buffer.revision(a) != revision);
        buffer.publish();
        QCOMPARE(changed.count(), 2);
        // The same second may take the new mode's first sample.
        QVERIFY(buffer.append(a, kStart + 10, 51.0));
        QCOMPARE(buffer.size(a), 1);

        buffer.clear();
        QCOMPARE(buffer.size(a), 0);
        QCOMPARE(buffer.mode(), std::optional(SourceMode::PlainMqtt));
    }

    void keysAreBounded() {
        TrendBuffer buffer;
        for (int i = 0; i < TrendBuffer::kMaxKeys; ++i)
            QVERIFY(buffer.addKey("k" + std::to_string(i)) >= 0);
        QCOMPARE(buffer.addKey("one too many"), -1);
        QCOMPARE(buffer.indexOf("one too many"), -1);
        QVERIFY(!buffer.append(-1, kStart, 1));
        QVERIFY(!buffer.append(TrendBuffer::kMaxKeys, kStart, 1));
    }
};

QTEST_GUILESS_MAIN(TestTrendBuffer)
#include "test_trend_buffer.moc"
