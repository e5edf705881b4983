// The local history: the block encoding, queries across blocks and gaps, the
// CSV, the retention, a damaged file, a read-only folder, a full queue, a
// restart and a second copy on the same profile. Every store writes a file of
// its own in a temporary folder, on its own worker thread.

#include "common/failures.h"
#include "services/history_codec.h"
#include "services/history_file.h"
#include "services/history_sqlite.h"
#include "services/history_store.h"
#include "services/preferences.h"
#include "support/finish_task.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <bit>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <ctime>
#include <exception>
#include <grp.h>
#include <limits>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

using Samples = std::vector<HistorySample>;
using ColumnFigures =
    QList<QList<double>>; // per column {min, max, first, last, joined}; {} when empty
// Works from the inside outwards: blocks are encoded and decoded directly, then samples go through
// a HistoryStore and are read back from its queue, from its file after a reopening, and as CSV.
// openStore() waits for the worker and gives the store a fixed clock and an hour between flushes,
// so that no timer writes in the middle of a test. Queries and flushes return tasks, which
// finish() waits for. NaN stands for a moment without a value throughout, and sameBits() compares
// wherever NaN or minus zero may occur.
Q_DECLARE_METATYPE(Samples)
Q_DECLARE_METATYPE(ColumnFigures)

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The start of a minute, in UTC milliseconds.
constexpr qint64 kStart = 1'700'000'040'000;
constexpr qint64 kDayMs = 86'400'000;

// Any NaN equals any other here, whatever its sign or payload. All other values must agree bit for
// bit, so 0.0 and -0.0 differ, which the ordinary comparison would hide.
bool sameBits(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::bit_cast<quint64>(a) == std::bit_cast<quint64>(b);
}

// A store in `directory`, flushed only when a test says so, once its worker has opened the file.
std::unique_ptr<HistoryStore> openStore(const QString& directory,
                                        HistoryStore::Options options = {}) {
    options.directory = directory;
    // A day after the samples the tests write, so that none is expired at the start.
    if (!options.clock)
        options.clock = [] { return kStart + kDayMs; };
    // Only the default is replaced, so a test may set an interval of its own. Passing the default
    // on purpose has no effect.
    if (options.flushInterval == HistoryStore::Options::kFlushInterval)
        options.flushInterval = std::chrono::hours(1);
    auto store = std::make_unique<HistoryStore>(std::move(options));
    // The state leaves Opening on the worker's initiative, whatever the outcome. A failure aborts
    // the run, because QVERIFY returns without a value and cannot be used in a function that
    // returns one.
    if (!waitUntil([&] { return store->state() != HistoryStore::State::Opening; }))
        qFatal("the history did not open");
    return store;
}

// Appends `samples` to `series`, flushing before the queue fills.
void record(HistoryStore& store, int series, const Samples& samples) {
    int queued = 0;
    for (const HistorySample& sample : samples) {
        // The count goes back to zero only when the flush has finished and the queue is empty.
        // 9000 samples, for example, go out as 4000, 4000 and 1000.
        if (queued == 4000) {
            finish(store.flush());
            queued = 0;
        }
        QVERIFY(store.append(series, sample.ms, sample.value));
        ++queued;
    }
    // After this everything recorded is in the file and not merely queued.
    finish(store.flush());
}

// The value is a plain function pointer, so callers can pass only lambdas without captures.
Samples everySecond(qint64 from, int count, double (*value)(int)) {
    Samples samples;
    for (int s = 0; s < count; ++s)
        samples.push_back({from + s * 1000, value(s)});
    return samples;
}

QStringList damagedCopies(const QString& directory) {
    return QDir(directory).entryList({QStringLiteral("history.sqlite3.damaged-*")}, QDir::Files);
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestHistory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Central European time with its daylight-saving rule, without tzdata.
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        // The C library takes up a changed TZ only when asked to. The CSV rows depend on this zone
        // for their offsets.
        tzset();
    }

    // Each row has a ceiling on the encoded size as well as the samples, so the test guards
    // compactness too. For comparison, 60 samples held as two 8-byte numbers each take 960 bytes,
    // and the steady row has to fit into 20.
    void blockEncodingRoundTrips_data() {
        QTest::addColumn<Samples>("samples");
        QTest::addColumn<int>("maxBytes");
        // A fixed seed, so every run sees the same samples.
        QRandomGenerator random(7);
        Samples steady, noisy, sensor, gaps, jumps, negative, zeros, infinities, sparse;
        for (int s = 0; s < 60; ++s)
            steady.push_back({kStart + s * 1000, 45.0});
        double walk = 41.7;
        // The jitter runs from -40 to 39 ms around an offset of 100, so the times stay in
        // ascending order and inside the minute: the earliest possible is 60 ms and the latest
        // 59,139 ms after its start.
        for (int s = 0; s < 60; ++s) {
            walk += (random.generateDouble() - 0.5) * 0.3;
            // A timer that fires a few milliseconds early or late.
            noisy.push_back({kStart + 100 + s * 1000 + random.bounded(-40, 40), walk});
        }
        // The walk is kept in whole tenths and divided only when stored, 4170 becoming 417.0, so
        // rounding errors do not pile up and each value is the double nearest to one decimal.
        qint64 tenths = 4170;
        for (int s = 0; s < 60; ++s) {
            tenths += random.bounded(-2, 3);
            sensor.push_back({kStart + s * 1000 + 250, double(tenths) / 10});
        }
        // Runs of seven: seconds 0 to 6 have values, 7 to 13 are NaN, and so on in turn.
        for (int s = 0; s < 60; ++s)
            gaps.push_back({kStart + s * 1000, (s / 7) % 2 ? kNaN : 480.0 + s});
        // The extremes of a double, down to the smallest subnormal and up to the largest finite
        // value. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself
        // already rounds to an even neighbour.
        const double bigOnes[] = {0.0,       1e300,  -1e-300, 5e-324, DBL_MAX,
                                  -DBL_MAX,  1.0,    2e15,    -2e15,  9007199254740993.0,
                                  123.456e7, -0.001, 1e-7,    42};
        // Uneven steps between the samples. The last one falls at 13 * 4000 + 997 = 52,997 ms,
        // still inside the block.
        for (int i = 0; i < int(std::size(bigOnes)); ++i)
            jumps.push_back({kStart + i * 4000 + (i % 3) * 997, bigOnes[i]});
        // A sawtooth: each second drops by about 1000, and every fifth jumps back up.
        for (int s = 0; s < 60; ++s)
            negative.push_back({kStart + s * 1000, -273.15 + s * 0.01 - (s % 5) * 1000.25});
        const double signedZeros[] = {0.0, -0.0, -0.0, 0.0, 1.5, -0.0, 0.0};
        for (int i = 0; i < int(std::size(signedZeros)); ++i)
            zeros.push_back({kStart + i * 1000, signedZeros[i]});
        // Infinities of both signs and NaNs with a payload or a sign. All of them are expected
        // back as a plain gap.
        const double odd[] = {1.0, kInf, -kInf, 2.0, std::nan("7"), -kNaN, kInf, 3.25};
        for (int i = 0; i < int(std::size(odd)); ++i)
            infinities.push_back({kStart + i * 1000, odd[i]});
        // The first and the last millisecond of the minute, and one in between.
        sparse = {{kStart, 1.0}, {kStart + 31'337, kNaN}, {kStart + 59'999, 2.0}};

        QTest::newRow("steady") << steady << 20;
        // Nine bytes a sample, against two for the decimals of the next row: random low bits leave
        // little to compress.
        QTest::newRow("noisy doubles, jittering times") << noisy << 60 * 9;
        QTest::newRow("sensor decimals") << sensor << 60 * 2;
        QTest::newRow("NaN gaps") << gaps << 60 * 2;
        QTest::newRow("large jumps") << jumps << 14 * 20;
        QTest::newRow("negative values") << negative << 60 * 8;
        QTest::newRow("plus and minus zero") << zeros << 60;
        QTest::newRow("infinities become gaps") << infinities << 60;
        QTest::newRow("sparse") << sparse << 40;
        QTest::newRow("one sample") << Samples{{kStart + 12, -1.5}} << 16;
    }
    // Goes through three stages on the same block: an exact round trip, every possible truncation,
    // and random bit damage.
    void blockEncodingRoundTrips() {
        QFETCH(Samples, samples);
        QFETCH(int, maxBytes);
        const std::string block = history::encodeBlock(kStart, samples);
        Samples decoded;
        QVERIFY(history::decodeBlock(block, kStart, HistoryFile::kBlockMs, decoded));
        QCOMPARE(decoded.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            QCOMPARE(decoded[i].ms, samples[i].ms);
            // Only finite values survive as they are; anything else must decode as NaN.
            const double expected = std::isfinite(samples[i].value) ? samples[i].value : kNaN;
            QVERIFY2(sameBits(decoded[i].value, expected),
                     qPrintable(QStringLiteral("sample %1: %2 for %3")
                                    .arg(i)
                                    .arg(decoded[i].value, 0, 'g', 17)
                                    .arg(expected, 0, 'g', 17)));
        }
        QVERIFY2(int(block.size()) <= maxBytes, qPrintable(QString::number(block.size())));
        // Cut short anywhere, a block is refused rather than misread.
        for (std::size_t size = 0; size < block.size(); ++size) {
            // The single sample already in the output must still be alone afterwards, so a refused
            // block adds nothing to it. Size 0 is tried as well, which means an empty block is
            // refused too.
            Samples partial{{1, 1.0}};
            QVERIFY(!history::decodeBlock(std::string_view(block).substr(0, size), kStart,
                                          HistoryFile::kBlockMs, partial));
            QCOMPARE(partial.size(), std::size_t(1));
        }
        // Damaged anywhere, a block is refused or read within its minute, in order.
        QRandomGenerator random(quint32(block.size()));
        // The seed depends only on the block's size, so a failing round can be repeated.
        for (int round = 0; round < 300; ++round) {
            std::string damaged = block;
            // One to three flipped bits. Two flips may hit the same bit and cancel each other out,
            // which leaves a good block and is fine for the checks below.
            for (int flips = 1 + int(random.bounded(3)); flips > 0; --flips)
                damaged[random.bounded(quint32(damaged.size()))] ^= char(1 << random.bounded(8));
            Samples read;
            // A flipped bit in a value may go unnoticed, so the test does not ask for refusal. It
            // asks only that whatever is returned has times inside the minute, strictly ascending.
            if (!history::decodeBlock(damaged, kStart, HistoryFile::kBlockMs, read))
                continue;
            for (std::size_t i = 0; i < read.size(); ++i) {
                QVERIFY(read[i].ms >= kStart && read[i].ms < kStart + HistoryFile::kBlockMs);
                QVERIFY(i == 0 || read[i].ms > read[i - 1].ms);
            }
        }
    }

    void queriesAcrossBlocksAndGaps_data() {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<ColumnFigures>("columns");
        // The dash counts as a sample but not towards the minimum and maximum: 180 seconds less
        // the 10 missing ones give 170. The current figure is that of the newest sample in the
        // range, and NaN when this is a dash.
        QTest::addColumn<QList<double>>("figures"); // current, min, max, samples
        // Seconds 0..179 from half a minute before a block's start, the value
        // the second itself; 59 shown as "—", 100..109 not shown at all.
        // Columns of 15 s; block borders at 30, 90 and 150. A line is broken by
        // the dash although 58 and 60 are close enough in time to be joined.
        QTest::newRow("three minutes in twelve columns")
            << qint64(0) << qint64(179'999)
            << ColumnFigures{{0, 14, 0, 14, 0},       {15, 29, 15, 29, 1},
                             {30, 44, 30, 44, 1},     {45, 58, 45, 58, 1},
                             {60, 74, 60, 74, 0},     {75, 89, 75, 89, 1},
                             {90, 99, 90, 99, 1},     {110, 119, 110, 119, 0},
                             {120, 134, 120, 134, 1}, {135, 149, 135, 149, 1},
                             {150, 164, 150, 164, 1}, {165, 179, 165, 179, 1}}
            << QList<double>{179, 0, 179, 170};
        // The range of 59.5 s splits into two columns of 29.75 s, so the border lies at 82.25 and
        // the first column ends with second 82. Seconds 53 to 99 make 47 samples and 110 to 112
        // three more, 50 in all.
        QTest::newRow("across the dash and the missing seconds")
            << qint64(52'500) << qint64(112'000)
            << ColumnFigures{{53, 82, 53, 82, 0}, {83, 112, 83, 112, 1}}
            << QList<double>{112, 53, 112, 50};
        // Second 59 alone falls in this range: one sample, yet no column and no figure has a
        // value.
        QTest::newRow("nothing but the dash")
            << qint64(58'500) << qint64(59'500) << ColumnFigures{{}, {}, {}}
            << QList<double>{kNaN, kNaN, kNaN, 1};
        QTest::newRow("after the last sample")
            << qint64(180'000) << qint64(600'000) << ColumnFigures{{}, {}}
            << QList<double>{kNaN, kNaN, kNaN, 0};
    }
    void queriesAcrossBlocksAndGaps() {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(ColumnFigures, columns);
        QFETCH(QList<double>, figures);
        // Half a minute before a block's start, so the first 30 samples belong to the block before
        // it.
        const qint64 base = kStart - 30'000;
        Samples samples;
        for (int s = 0; s < 180; ++s)
            if (s < 100 || s >= 110)
                samples.push_back({base + s * 1000, s == 59 ? kNaN : double(s)});
        const HistoryRange range{"t3", SourceMode::NetworkDemo, base + from, base + to,
                                 int(columns.size())};
        // The same answer is demanded of the queue, the file and a reopened store, so the checks
        // are shared.
        auto check = [&](const HistoryColumns& answer) {
            QCOMPARE(answer.columns.size(), std::size_t(columns.size()));
            for (int c = 0; c < columns.size(); ++c) {
                const HistoryColumn& column = answer.columns[std::size_t(c)];
                const QList<double>& expected = columns[c];
                QVERIFY2(column.any == !expected.isEmpty(), qPrintable(QString::number(c)));
                // An empty column has no figures worth comparing; that it reports none is checked
                // just above.
                if (expected.isEmpty())
                    continue;
                const QList<double> got{column.min, column.max, column.first, column.last,
                                        column.joined ? 1.0 : 0.0};
                QCOMPARE(got, expected);
            }
            // Compared by bits because the expected figure may be NaN, which an ordinary
            // comparison would never match.
            QVERIFY(sameBits(answer.current, figures[0]));
            QVERIFY(sameBits(answer.min, figures[1]));
            QVERIFY(sameBits(answer.max, figures[2]));
            QCOMPARE(double(answer.samples), figures[3]);
        };

        QTemporaryDir dir;
        {
            // The inner scope closes this store before the next one opens the same folder, so that
            // the second has only the file to read from.
            auto store = openStore(dir.path());
            const int series = store->series("t3", SourceMode::NetworkDemo);
            for (const HistorySample& sample : samples)
                QVERIFY(store->append(series, sample.ms, sample.value));
            // Still queued: the query sees the samples before they are written.
            check(finish(store->columns(range)));
            finish(store->flush());
            // The same key in the local preview is another series.
            const int preview = store->series("t3", SourceMode::LocalPreview);
            // Inside the first row's range and far below everything else there, so it would show
            // up as the minimum if the two series were mixed.
            QVERIFY(store->append(preview, base + 20'000, -1000));
            check(finish(store->columns(range)));
        }
        // From the file alone, after a restart.
        auto store = openStore(dir.path());
        check(finish(store->columns(range)));
        // The third mode has no samples under this key, so its columns must stay empty.
        QVERIFY(
            !finish(store->columns(HistoryRange{"t3", SourceMode::PlainMqtt, base, base + to, 4}))
                 .columns[0]
                 .any);
    }

    void csvMatchesByteForByte_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("mode"); // -1: every mode
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<QByteArray>("csv");
        // The two ends of the integer range together leave the export unbounded.
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        // 2024-03-31 01:00 UTC, when Central Europe moves its clocks forward.
        constexpr qint64 change = 1'711'846'800'000;
        // A dash and a missing sample both leave the field empty. Minus zero is written as -0,
        // small numbers without an exponent, and doubles with all the digits they need. The same
        // instant in two modes gives two rows. The clock jumps from 01:59:59 to 03:00:00 and the
        // offset changes with it.
        QTest::newRow("every key, every mode, across the change to summer time")
            << QStringList() << -1 << min << max
            << QByteArray("time,source,t1,low_a\n"
                          "2024-03-31T01:59:58.000+01:00,local_preview,45.3,230.94010767585033\n"
                          "2024-03-31T01:59:59.000+01:00,local_preview,,\n"
                          "2024-03-31T03:00:00.123+02:00,local_preview,-0,231\n"
                          "2024-03-31T03:00:01.000+02:00,local_preview,0.0000001,\n"
                          "2024-03-31T03:00:01.000+02:00,network_demo,46.25,\n");
        // The columns follow the order of the request and not that in which the series were
        // created.
        QTest::newRow("keys in the order asked, one mode")
            << QStringList{"low_a", "t1"} << int(SourceMode::NetworkDemo) << min << max
            << QByteArray("time,source,low_a,t1\n"
                          "2024-03-31T03:00:01.000+02:00,network_demo,,46.25\n");
        // A sample without a value still gets its row, and the samples exactly on both ends are
        // included.
        QTest::newRow("a range, both ends inclusive")
            << QStringList{"t1"} << -1 << change - 1000 << change + 123
            << QByteArray("time,source,t1\n"
                          "2024-03-31T01:59:59.000+01:00,local_preview,\n"
                          "2024-03-31T03:00:00.123+02:00,local_preview,-0\n");
        // With nothing to export the file still has its heading.
        QTest::newRow("nothing in the range") << QStringList{"t1"} << -1 << change + 5000
                                              << change + 9000 << QByteArray("time,source,t1\n");
    }
    void csvMatchesByteForByte() {
        QFETCH(QStringList, keys);
        QFETCH(int, mode);
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(QByteArray, csv);
        constexpr qint64 change = 1'711'846'800'000;
        QTemporaryDir dir;
        auto store = openStore(dir.path());
        const int t1 = store->series("t1", SourceMode::LocalPreview);
        const int low = store->series("low_a", SourceMode::LocalPreview);
        const int demo = store->series("t1", SourceMode::NetworkDemo);
        QVERIFY(store->append(t1, change - 2000, 45.3));
        // Shares its time and mode with the sample above, so the two end up in one row.
        QVERIFY(store->append(low, change - 2000, 230.94010767585033));
        QVERIFY(store->append(t1, change - 1000, kNaN));
        QVERIFY(store->append(t1, change + 123, -0.0));
        QVERIFY(store->append(low, change + 123, 231));
        QVERIFY(store->append(t1, change + 1000, 1e-7));
        QVERIFY(store->append(demo, change + 1000, 46.25));

        HistoryExport request;
        for (const QString& key : keys)
            request.keys.push_back(key.toStdString());
        // Left unset for -1, which asks for every mode.
        if (mode >= 0)
            request.mode = SourceMode(mode);
        request.from = from;
        request.to = to;
        const QString path = dir.filePath("export.csv");
        const qint64 rows = finish(store->exportCsv(request, path));
        QCOMPARE(readAll(path), csv);
        // The returned count leaves out the heading, so it is one less than the number of lines.
        QCOMPARE(rows, qint64(csv.count('\n') - 1));

        // A key that was never recorded makes the export fail instead of producing an empty
        // column.
        request.keys = {"t9"};
        QVERIFY_THROWS_EXCEPTION(Failure, finish(store->exportCsv(request, path)));
    }

    void retentionDeletesExactlyWhatIsTooOld() {
        QTemporaryDir dir;
        // The store's clock reads this variable, so the test moves time forward by assigning to
        // it. It is declared ahead of the stores and outlives them.
        qint64 now = kStart;
        HistoryStore::Options options;
        options.retentionDays = 2;
        options.clock = [&now] { return now; };
        // One sample a minute for three days, and every second for ten minutes
        // around the day-old mark, where the cut falls inside a block.
        const qint64 cutoff = kStart + kDayMs + 12'000;
        // The cut lies 12 s into a minute, so one block holds samples on both sides of it and
        // cannot simply be deleted whole.
        Samples dense, sparse;
        for (qint64 s = 0; s <= 3 * 86'400; ++s) {
            const qint64 ms = kStart + s * 1000;
            // The window runs from 300 s before the cut to 300 s after it. 300 samples by the
            // second and 1436 by the minute are older than the cut, 1736 in all; the sparse series
            // has 1441.
            if (s % 60 == 0 || std::abs(ms - cutoff) <= 300'000)
                dense.push_back({ms, double(s)});
            if (s % 60 == 0)
                sparse.push_back({ms, -double(s)});
        }
        auto older = [cutoff](const Samples& samples) {
            return qint64(
                std::count_if(samples.begin(), samples.end(),
                              [cutoff](const HistorySample& s) { return s.ms < cutoff; }));
        };
        {
            auto store = openStore(dir.path(), options);
            record(*store, store->series("t1", SourceMode::LocalPreview), dense);
            record(*store, store->series("t1", SourceMode::NetworkDemo), sparse);
            // Two days of retention back from here lands exactly on the cut.
            now = cutoff + 2 * kDayMs;
            QCOMPARE(finish(store->removeExpired()), older(dense) + older(sparse));
            // Nothing is left to delete the second time, so repeating the removal does no harm.
            QCOMPARE(finish(store->removeExpired()), qint64(0));
        }
        // Reopened at the same clock reading, so what follows comes from the file and the opening
        // has nothing more to expire.
        auto store = openStore(dir.path(), options);
        const auto kept =
            finish(store->samples("t1", SourceMode::LocalPreview, 0, kStart + 4 * kDayMs));
        QCOMPARE(qint64(kept.size()), qint64(dense.size()) - older(dense));
        QCOMPARE(kept.front().ms, cutoff); // the sample at the cut itself is not too old
        QCOMPARE(kept.back().ms, dense.back().ms);
        const auto other =
            finish(store->samples("t1", SourceMode::NetworkDemo, 0, kStart + 4 * kDayMs));
        QCOMPARE(qint64(other.size()), qint64(sparse.size()) - older(sparse));
        QVERIFY(other.front().ms >= cutoff);
    }

    void damagedFileIsRenamedAndReplaced_data() {
        QTest::addColumn<QByteArray>("content");
        QByteArray noise(8192, '\0');
        QRandomGenerator random(11);
        for (char& byte : noise)
            byte = char(random.bounded(256));
        QTest::newRow("text") << QByteArray("not a database\n").repeated(300);
        QTest::newRow("random bytes") << noise;
        // The last two rows hold no file content. They are keywords by which the test chooses how
        // to build the file.
        QTest::newRow("another program's database") << QByteArray("sqlite");
        QTest::newRow("a history cut short") << QByteArray("cut");
    }
    void damagedFileIsRenamedAndReplaced() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("history.sqlite3");
        if (content == "sqlite") {
            // A sound database with foreign tables opens without an error, so it has to be
            // recognised by what it contains. It is closed at the end of this branch, before the
            // bytes are read for comparison.
            sqlite::Database other(path, sqlite::Database::Access::Create);
            other.exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('keep me');");
        } else if (content == "cut") {
            {
                // The scope closes the store before the file is cut, so nothing is written to it
                // afterwards. Twenty series of an hour each give it enough content to lose.
                auto store = openStore(dir.path());
                for (int k = 0; k < 20; ++k)
                    record(*store, store->series("key" + std::to_string(k), SourceMode::PlainMqtt),
                           everySecond(kStart, 3600, [](int s) { return s * 0.25; }));
            }
            QFile file(path);
            QVERIFY(file.resize(file.size() * 2 / 5));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const QByteArray before = readAll(path);

        HistoryStore::Options options;
        options.directory = dir.path();
        options.clock = [] { return kStart + 3600'000; };
        // Built directly and not by openStore(), which returns only when the opening is over, too
        // late for a spy to catch the notice.
        HistoryStore store(options);
        QSignalSpy notices(&store, &HistoryStore::noticeRaised);
        // Nothing waits for the worker here, so these five samples may be queued while the damaged
        // file is still being dealt with. They must not be lost: the count of six below includes
        // them.
        const int series = store.series("t5", SourceMode::LocalPreview);
        for (int s = 0; s < 5; ++s)
            QVERIFY(store.append(series, kStart + s * 1000, 60 + s));
        QVERIFY(waitUntil([&] { return !damagedCopies(dir.path()).isEmpty(); }));
        const QStringList copies = damagedCopies(dir.path());
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readAll(dir.filePath(copies[0])), before); // kept as it was
        QVERIFY(waitUntil([&] { return notices.size() > 0; }));
        QCOMPARE(notices.size(), 1);
        // The notice names the renamed file, so the user can find it.
        QVERIFY2(notices[0][0].toString().contains(copies[0]), qPrintable(store.notice()));
        QCOMPARE(store.state(), HistoryStore::State::Recording);

        // The new file records, and that file is ours.
        QVERIFY(store.append(series, kStart + 5000, 65));
        const auto kept =
            finish(store.samples("t5", SourceMode::LocalPreview, kStart, kStart + 9000));
        QCOMPARE(kept.size(), std::size_t(6));
        finish(store.flush());
        // Opened past the store and after a flush, so the count shows that the samples are in the
        // file and not just in the queue.
        HistoryFile file(dir.filePath("history.sqlite3"), HistoryFile::Access::Read);
        QCOMPARE(file.samples("t5", SourceMode::LocalPreview, kStart, kStart + 9000).size(),
                 std::size_t(6));
        // Leaves time for a second notice, which must not come.
        QTest::qWait(300);
        QCOMPARE(notices.size(), 1);
    }

    void readOnlyFolderStopsRecordingWithAMessage() {
        QTemporaryDir dir;
        const QString folder = dir.filePath("data");
        QVERIFY(QDir().mkpath(folder));
        // The probe may run as "nobody" (below): it must reach the folder.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        // Everyone may read and enter the folder, but nobody may write in it.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
        QProcess probe;
        probe.setProgram(buildPath("tests/history-probe"));
        probe.setArguments({folder});
        // Runs in the child process just before the program starts, so only the probe gives up its
        // rights. The groups are changed before the user, because an ordinary user could no longer
        // change them. Exit code 99 means that this step failed.
        probe.setChildProcessModifier([] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The superuser writes anywhere: the probe runs as an ordinary user.
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(99);
        });
        probe.start();
        QVERIFY(probe.waitForFinished(30000));
        const QString output = QString::fromUtf8(probe.readAllStandardOutput());
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
                 qPrintable(output + probe.readAllStandardError()));
        // The probe reports as lines of text: the state, the notice itself and the number of
        // notices raised.
        QVERIFY2(output.contains(QStringLiteral("state stopped\n")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("notice Запись истории остановлена: папка «%1» "
                                                "недоступна для записи\n")
                                     .arg(folder)),
                 qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("notices 1\n")), qPrintable(output));
        // No file was left behind.
        QVERIFY(QDir(folder).isEmpty());
    }

    void aFullQueueDropsAndCounts() {
        QTemporaryDir dir;
        HistoryStore::Options options;
        // The store's hour between flushes keeps the worker from emptying the queue during the
        // loop, so exactly 64 of the 100 samples fit and 36 are dropped.
        options.queueCapacity = 64;
        auto store = openStore(dir.path(), options);
        const int series = store->series("turbine_rpm", SourceMode::PlainMqtt);
        int taken = 0;
        for (int s = 0; s < 100; ++s)
            taken += store->append(series, kStart + s * 1000, 480) ? 1 : 0;
        QCOMPARE(taken, 64);
        QCOMPARE(store->dropped(), quint64(36));
        const auto kept =
            finish(store->samples("turbine_rpm", SourceMode::PlainMqtt, kStart, kStart + 100'000));
        QCOMPARE(kept.size(), std::size_t(64));
        // Second 63 is the last one kept: a full queue turns away new samples and does not push
        // out old ones.
        QCOMPARE(kept.back().ms, kStart + 63'000);
        // Emptied by the worker, the queue takes samples again.
        QVERIFY(store->append(series, kStart + 100'000, 481));
    }

    void recordingOverARestart_data() {
        QTest::addColumn<int>(
            "pause"); // seconds from the first run's last sample to the second's first
        QTest::addColumn<bool>("restart"); // closed and opened again, or interrupted in place
        QTest::newRow("restarted in the next second") << 1 << true;
        QTest::newRow("restarted after a pause: a gap between") << 4 << true;
        QTest::newRow("interrupted: a gap between") << 3 << false;
    }
    void recordingOverARestart() {
        QFETCH(int, pause);
        QFETCH(bool, restart);
        QTemporaryDir dir;
        // The restart falls inside a block: the second run extends the first's.
        const Samples first = everySecond(kStart + 20'000, 90, [](int s) { return 0.5 * s; });
        // The first run ends 109 s after kStart. With a pause of 1 the second starts at 110 s,
        // with 4 at 113 s, and all of these fall in the same minute.
        const Samples second =
            everySecond(first.back().ms + pause * 1000, 90, [](int s) { return 100 - 0.25 * s; });
        // The break: in the first free second after the first run, or a
        // millisecond after its last sample when there is none.
        Samples expected = first;
        // After a pause of 4 the break goes to second 110. After a pause of 1 that second is
        // already taken, so it goes to 109.001.
        expected.push_back({first.back().ms + (pause > 1 ? 1000 : 1), kNaN});
        expected.insert(expected.end(), second.begin(), second.end());

        auto store = openStore(dir.path());
        for (const Samples* run : {&first, &second}) {
            if (run == &second) {
                if (restart) {
                    // Has to be closed before the next one opens. While the first still records, a
                    // second store on the same folder would only read, as
                    // aSecondCopyRecordsNothingAndSaysWhy() shows.
                    store.reset(); // closed: its last samples are written on the way out
                    store = openStore(dir.path());
                } else {
                    // The store stays open, and the break comes from this call alone.
                    store->interrupt(store->series("stator_temp", SourceMode::LocalPreview));
                }
            }
            // Asked for again on each pass, as store may by now be another object.
            const int series = store->series("stator_temp", SourceMode::LocalPreview);
            for (const HistorySample& sample : *run)
                QVERIFY(store->append(series, sample.ms, sample.value));
            // A second sample in a second already taken is not kept.
            QVERIFY(store->append(series, run->front().ms + 500, -1));
        }
        store.reset();
        store = openStore(dir.path());
        const auto kept = finish(
            store->samples("stator_temp", SourceMode::LocalPreview, kStart, kStart + 600'000));
        // 90 samples, the break and 90 more make 181. The two samples of -1 were accepted by
        // append() but must be missing here.
        QCOMPARE(kept.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(kept[i].ms, expected[i].ms);
            QVERIFY(sameBits(kept[i].value, expected[i].value));
        }
    }

    void aSecondCopyRecordsNothingAndSaysWhy() {
        QTemporaryDir dir;
        auto first = openStore(dir.path());
        QCOMPARE(first->state(), HistoryStore::State::Recording);
        HistoryStore::Options options;
        options.directory = dir.path();
        // Built directly, so that the spy is attached while the store is still opening.
        auto second = std::make_unique<HistoryStore>(options);
        QSignalSpy notices(second.get(), &HistoryStore::noticeRaised);
        QVERIFY(waitUntil([&] { return second->state() != HistoryStore::State::Opening; }));
        QCOMPARE(second->state(), HistoryStore::State::Reading);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(second->notice(), QStringLiteral("История не записывается: её уже записывает "
                                                  "другая копия клиента с этим профилем"));
        const int mine = second->series("t1", SourceMode::LocalPreview);
        // A store that only reads hands out series as usual but refuses the sample itself.
        QVERIFY(!second->append(mine, kStart, 1));

        const int theirs = first->series("t1", SourceMode::LocalPreview);
        QVERIFY(first->append(theirs, kStart + 1000, 2));
        // The second copy cannot see the queue of the first, so the sample has to be in the file
        // before it is asked for.
        finish(first->flush());
        // The second copy still reads what the first records.
        const auto seen =
            finish(second->samples("t1", SourceMode::LocalPreview, kStart, kStart + 5000));
        // Only the first copy's sample is there; the refused one at kStart left nothing behind.
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(seen[0].value, 2.0);
        QCOMPARE(first->notice(), QString());
    }

    // Values that are out of range or not numbers fall back to 90 days and are not moved to the
    // nearest limit: both 0 and 3651 give 90. Numbers stored as text are accepted.
    void retentionPreference_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("days");
        QTest::newRow("absent") << QVariant() << 90;
        QTest::newRow("a month") << QVariant(30) << 30;
        QTest::newRow("as text") << QVariant("7") << 7;
        QTest::newRow("zero") << QVariant(0) << 90;
        QTest::newRow("ten years and a day") << QVariant(3651) << 90;
        QTest::newRow("not a number") << QVariant("forever") << 90;
    }
    void retentionPreference() {
        QFETCH(QVariant, stored);
        QFETCH(int, days);
        QSettings settings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"));
        // Removes what an earlier row stored, so that the absent row really finds nothing.
        settings.clear();
        if (stored.isValid())
            settings.setValue(Preferences::kHistoryRetentionDays, stored);
        // Written out before Preferences reads the settings on its own.
        settings.sync();
        QCOMPARE(Preferences().historyRetentionDays(), days);
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
