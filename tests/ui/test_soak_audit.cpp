// The two audit records that long runs under faults read (tools/soak.sh):
// "SCADA_FRESHNESS", when the plant pages show fresh demo values, and
// "SCADA_UI_STALL", how long the UI thread's loop went without turning.

#include "common/json.h"
#include "model/linux_demo.h"
#include "ui/map_values.h"
#include "ui/shell/audit.h"

#include <QTest>
#include <ctime>

using namespace talvero;

namespace {

using testing::kNaN;
using testing::MapValues;

// Collects what an audit writes. The sink captures this object's address, so it has to outlive the
// audit and stay where it is; each test declares it first, which makes it the last to be
// destroyed.
struct Lines {
    QList<QByteArray> lines;
    AuditSink sink() {
        return [this](const QByteArray& line) { lines << line; };
    }
    // Dereferences the parser's result without a check, so the line must exist and hold a JSON
    // object. Tests make sure of the number of lines before they call it.
    Json at(int i) const { return *parseJsonObject(lines.at(i)); }
};

// Returns the keys in the object's own order. The expected lists are not alphabetical, so
// comparing with them fixes the order in which the record is written as well as the names.
QStringList keys(const Json& object) {
    QStringList result;
    for (const auto& item : object.items())
        result << qstr(item.key());
    return result;
}

// The sending time grows by 500 ms with each sequence number, in step with the interval of 0.5 s:
// frame 42 is sent 21 000 ms after the base. Converting to local time does not move the instant.
LinuxDemoFrame frame(std::int64_t sequence, const QString& stream = QStringLiteral("stream-a")) {
    LinuxDemoFrame f;
    f.sequence = sequence;
    f.streamId = stream;
    f.station = QStringLiteral("ST1");
    f.sentAt =
        QDateTime::fromMSecsSinceEpoch(1'767'225'600'000 + sequence * 500, Qt::UTC).toLocalTime();
    f.intervalSeconds = 0.5;
    return f;
}

// Every demo tag bound and finite, as after an accepted frame.
MapValues allDemoValues() {
    MapValues values;
    for (const char* key : demoTags)
        values.values[key] = 1.5;
    return values;
}

// Time this thread spent on a processor, in microseconds: 2 s and 5 000 000 ns give 2 005 000. It
// stands still while the thread sleeps or waits for its turn, which a wall clock does not.
qint64 threadCpuMicros() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

} // namespace

// Most tests hand the times in as arguments, so their figures are exact and do not depend on the
// machine. The last one runs the real timer and therefore checks lower bounds.
class TestSoakAudit : public QObject {
    Q_OBJECT

private slots:
    void freshnessRecordKeysAndValues() {
        Lines out;
        FreshnessAudit audit(out.sink());
        MapValues values = allDemoValues();
        values.values["t3"] = kNaN; // one tag without a current value
        const LinuxDemoFrame f = frame(42);
        const qint64 sentAt = f.sentAt.toMSecsSinceEpoch();
        QVERIFY(audit.observe({f, true, 5000, 0, QStringLiteral("MQTT подключён"), values, 17},
                              sentAt + 180));
        QCOMPARE(out.lines.size(), 1);
        const Json record = out.at(0);
        QCOMPARE(keys(record),
                 QStringList({"record", "at_ms", "stream", "sequence", "sent_at_ms", "age_ms",
                              "limit_ms", "fresh", "shown", "page", "status", "mqtt_dropped"}));
        QVERIFY(record["record"] == "SCADA_FRESHNESS");
        QVERIFY(record["at_ms"] == sentAt + 180);
        QVERIFY(record["stream"] == "stream-a");
        QVERIFY(record["sequence"] == 42);
        QVERIFY(record["sent_at_ms"] == sentAt);
        // The difference between the time of observation and the time of sending, sentAt + 180 and
        // sentAt. Both are passed in, so the age is exact.
        QVERIFY(record["age_ms"] == 180);
        QVERIFY(record["limit_ms"] == 5000);
        QVERIFY(record["fresh"] == true);
        // The tag set to NaN above is bound but has no value to show, so it is left out of the
        // count. Adding a tag to demoTags changes this number.
        QVERIFY(record["shown"] == 29);
        QVERIFY(record["page"] == 0);
        QCOMPARE(qstr(record["status"].get<std::string>()), QStringLiteral("MQTT подключён"));
        QVERIFY(record["mqtt_dropped"] == 17);
    }

    // One line per change of what the page shows, none for a repeated rebuild.
    void freshnessWrittenOnlyWhenWhatIsShownChanges_data() {
        QTest::addColumn<qint64>("sequence");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<bool>("fresh");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("written");
        QTest::newRow("same frame rebuilt") << qint64(7) << "stream-a" << true << 0 << false;
        QTest::newRow("next frame") << qint64(8) << "stream-a" << true << 0 << true;
        QTest::newRow("went stale") << qint64(7) << "stream-a" << false << 0 << true;
        QTest::newRow("other page") << qint64(7) << "stream-a" << true << 1 << true;
        // The sequence number alone does not identify a frame: 7 from "stream-b" is a different
        // frame than the 7 already shown from "stream-a" and needs its own line.
        QTest::newRow("publisher restarted") << qint64(7) << "stream-b" << true << 0 << true;
    }
    void freshnessWrittenOnlyWhenWhatIsShownChanges() {
        QFETCH(qint64, sequence);
        QFETCH(QString, stream);
        QFETCH(bool, fresh);
        QFETCH(int, page);
        QFETCH(bool, written);
        Lines out;
        FreshnessAudit audit(out.sink());
        const MapValues values = allDemoValues();
        const LinuxDemoFrame first = frame(7);
        QVERIFY(audit.observe({first, true, 5000, 0, "s", values}, 1000));
        // The status line and the clock alone are no change of what is shown.
        QVERIFY(!audit.observe({first, true, 5000, 0, "other status", values}, 2000));
        const LinuxDemoFrame next = frame(sequence, stream);
        // The call before this one wrote nothing, so the comparison is still with the first
        // observation: frame 7 of "stream-a", fresh, on page 0. Each row changes at most one of
        // these.
        QCOMPARE(audit.observe({next, fresh, 5000, page, "s", values}, 3000), written);
        QCOMPARE(out.lines.size(), written ? 2 : 1);
        if (written) {
            QVERIFY(out.at(1)["fresh"] == fresh);
            QVERIFY(out.at(1)["page"] == page);
            QCOMPARE(qstr(out.at(1)["stream"].get<std::string>()), stream);
        }
    }

    // Beats in ms of the monotonic clock with the thread's processor time and
    // its wait for a processor so far (ms, -1 unknown); the window closes at
    // the last beat.
    void stallWindow_data() {
        QTest::addColumn<QList<qint64>>("beats");
        QTest::addColumn<QList<qint64>>("runs");
        QTest::addColumn<QList<qint64>>("waits");
        QTest::addColumn<double>("maxStall");
        QTest::addColumn<int>("over100");
        QTest::addColumn<double>("maxOwn"); // negative: null
        QTest::addColumn<int>("ownOver100");
        QTest::addColumn<double>("maxBusy"); // negative: null
        const QList<qint64> none{-1, -1, -1, -1, -1};
        const QList<qint64> zero{0, 0, 0, 0, 0};
        QTest::newRow("steady beats")
            << QList<qint64>{0, 20, 40, 60, 80} << QList<qint64>{0, 1, 2, 3, 4} << zero << 0.0 << 0
            << 0.0 << 0 << 0.0;
        // A beat is due every 20 ms, so the gap from 20 to 170 is a stall of 150 - 20 = 130. The
        // thread ran for 150 ms of it and waited for none, so the whole stall is its own.
        QTest::newRow("the loop worked late")
            << QList<qint64>{0, 20, 170, 190, 210} << QList<qint64>{0, 1, 151, 152, 153} << zero
            << 130.0 << 1 << 130.0 << 1 << 130.0;
        // The gap of 250 ms is a stall of 230. For 200 ms the thread was ready but had no
        // processor, which leaves 30 of its own, below the limit of 100, so just the first counter
        // rises.
        QTest::newRow("waiting for a processor is not the client's")
            << QList<qint64>{0, 20, 270, 290, 300} << QList<qint64>{0, 1, 31, 32, 33}
            << QList<qint64>{0, 0, 200, 200, 200} << 230.0 << 1 << 30.0 << 0 << 30.0;
        QTest::newRow("blocked, not running")
            << QList<qint64>{0, 20, 270, 290, 300} << QList<qint64>{0, 1, 11, 12, 13} << zero
            << 230.0 << 1 << 230.0 << 1 << 10.0;
        // With both readings unknown the stall is still measured by the clock. Its own and busy
        // parts become null instead of 0, which would claim that the client had no share in it.
        QTest::newRow("kernel says nothing") << QList<qint64>{0, 20, 270, 290, 300} << none << none
                                             << 230.0 << 1 << -1.0 << 0 << -1.0;
    }
    void stallWindow() {
        QFETCH(QList<qint64>, beats);
        QFETCH(QList<qint64>, runs);
        QFETCH(QList<qint64>, waits);
        QFETCH(double, maxStall);
        QFETCH(int, over100);
        QFETCH(double, maxOwn);
        QFETCH(int, ownOver100);
        QFETCH(double, maxBusy);
        Lines out;
        UiStallMeter meter(out.sink(), beats.last());
        // Keeps -1 as the mark for an unknown reading; multiplied like the others it would turn
        // into -1000.
        auto micros = [](qint64 ms) { return ms < 0 ? -1 : ms * 1000; };
        for (int i = 0; i < beats.size(); ++i) {
            const bool closes = i == beats.size() - 1;
            QCOMPARE(
                meter.beat(beats[i] * 1000, 5000 + beats[i], {micros(runs[i]), micros(waits[i])}),
                closes);
        }
        QCOMPARE(out.lines.size(), 1);
        const Json record = out.at(0);
        QCOMPARE(keys(record), QStringList({"record", "at_ms", "window_ms", "beats", "max_stall_ms",
                                            "stalls_over_100ms", "max_stall_own_ms",
                                            "own_stalls_over_100ms", "max_stall_busy_ms"}));
        QVERIFY(record["record"] == "SCADA_UI_STALL");
        QVERIFY(record["at_ms"] == 5000 + beats.last());
        QCOMPARE(record["window_ms"].get<double>(), double(beats.last()));
        // The first beat has nothing before it to measure from and just starts the window, so five
        // calls count as four beats.
        QVERIFY(record["beats"] == beats.size() - 1);
        QCOMPARE(record["max_stall_ms"].get<double>(), maxStall);
        QVERIFY(record["stalls_over_100ms"] == over100);
        if (maxOwn < 0)
            QVERIFY(record["max_stall_own_ms"].is_null());
        else
            QCOMPARE(record["max_stall_own_ms"].get<double>(), maxOwn);
        QVERIFY(record["own_stalls_over_100ms"] == ownOver100);
        if (maxBusy < 0)
            QVERIFY(record["max_stall_busy_ms"].is_null());
        else
            QCOMPARE(record["max_stall_busy_ms"].get<double>(), maxBusy);

        // The next window starts from nothing.
        const qint64 last = beats.last();
        // The closing beat also starts the next window, so here both calls count. With last = 300
        // the beats fall at 320 and 900: the gap of 580 ms is a stall of 560. The shortest row,
        // last = 80, still gives 140 - 20 = 120, above the limit.
        QVERIFY(!meter.beat((last + 20) * 1000, 0));
        QVERIFY(meter.beat((last + 2 * last) * 1000, 0));
        QCOMPARE(out.lines.size(), 2);
        QVERIFY(out.at(1)["beats"] == 2);
        QVERIFY(out.at(1)["stalls_over_100ms"] == 1); // a gap of 2 x last - 20 ms
    }

    // The real timer on this thread: a loop held for 300 ms of the thread's
    // own processor time shows in the window's record, whatever the load.
    void stallOfTheLoopIsRecorded() {
        Lines out;
        UiStallAudit audit(out.sink(), nullptr, 400);
        // Lets the event loop turn so that the timer delivers beats before the spin. The stall is
        // measured from the latest of them.
        QTest::qWait(100);
        const auto before = out.lines.size();
        const qint64 start = threadCpuMicros();
        // Spins on processor time, not on the clock. On a busy machine it takes longer, but the
        // loop is held for at least 300 ms, so the stall cannot come out shorter.
        while (threadCpuMicros() - start < 300'000) {
        }
        // The first beat after the spin carries the stall into the next record.
        QVERIFY(QTest::qWaitFor([&] { return out.lines.size() > before; }, 10000));
        const Json record = out.at(int(before));
        // 280 is the 300 ms of the spin less the 20 ms after which a beat is due anyway. There is
        // no upper bound, because load may stretch the gap.
        QVERIFY2(record["max_stall_ms"].get<double>() >= 280, out.lines.at(before).constData());
        if (!record["max_stall_own_ms"].is_null())
            QVERIFY2(record["max_stall_own_ms"].get<double>() >= 280,
                     out.lines.at(before).constData());
        QVERIFY(record["stalls_over_100ms"].get<int>() >= 1);
    }
};

QTEST_MAIN(TestSoakAudit)
#include "test_soak_audit.moc"
