// The audit records: their keys and order, and that each is written only when
// its key changes (render, layout) or once per 300 frames (frame timing).

#include "common/json.h"
#include "model/linux_demo.h"
#include "services/preferences.h"
#include "ui/shell/audit.h"
#include "ui/shell/dashboard.h"

#include <QSettings>
#include "ui/map_values.h"

#include <QTest>
#include <limits>
#include <map>

using namespace talvero;

namespace {

using testing::kNaN;
using testing::MapValues;

// Collects what an audit writes, one entry per record. The sink captures this, so a Lines object
// has to outlive the audit or dashboard that holds the sink and must not be moved meanwhile.
struct Lines {
    QList<QByteArray> lines;
    AuditSink sink() {
        return [this](const QByteArray& line) { lines << line; };
    }
    // Dereferences the parse result directly: the index must exist and the line must be a valid
    // JSON object.
    Json at(int i) const { return *parseJsonObject(lines.at(i)); }
};

// Returns the names in the order the object yields them. The expected lists aren't alphabetical,
// so the comparisons hold only while Json keeps the order of insertion.
QStringList keys(const Json& object) {
    QStringList result;
    for (const auto& item : object.items())
        result << qstr(item.key());
    return result;
}

// Everything but the sequence is fixed, so two frames differ only in the number that the render
// audit watches. The 45 ms in the time check the padding: they must come out as .045.
LinuxDemoFrame frame(std::int64_t sequence) {
    LinuxDemoFrame f;
    f.sequence = sequence;
    f.streamId = QStringLiteral("stream-a");
    f.hostname = QStringLiteral("station-host");
    f.station = QStringLiteral("ges-1");
    f.sentAt = QDateTime(QDate(2026, 12, 16), QTime(10, 20, 30, 45));
    f.intervalSeconds = 1;
    return f;
}

// Frame i takes (i + 1) steps, in microseconds. With the defaults, 300 frames run from 10 to 3000
// us for build and from 100 to 30000 us for raster, so percentiles can be worked out by hand. A
// step of 0 makes all times 0.
std::vector<FrameTiming> frames(int n, qint64 buildStep = 10, qint64 rasterStep = 100) {
    std::vector<FrameTiming> result;
    for (int i = 0; i < n; ++i)
        result.push_back({(i + 1) * buildStep, (i + 1) * rasterStep});
    return result;
}

} // namespace

// Most tests feed the audit classes directly and read the lines back through Lines. The last two
// run a real Dashboard with the environment variable set, to check when it calls the layout audit.
class TestDashboardAudit : public QObject {
    Q_OBJECT

private slots:
    // Clears stored preferences only. The audit variable lives in the environment, so the tests
    // that set it also unset it.
    void init() { QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear(); }

    void renderRecordKeysAndValues() {
        Lines out;
        RenderAudit audit(out.sink());
        MapValues values;
        values.values = {{"t1", 43.5}, {"turbine_rpm", 480}, {"flow_m3_s", 0.52}, {"QF1", 1}};
        const PlantSnapshot snapshot = assembleSnapshot(values, true);
        const LinuxDemoFrame f = frame(7);
        // The snapshot and the raw values are both passed because the record holds both:
        // measurements as fields of their own and the tag values under "tags".
        QVERIFY(audit.observe({"abc", "demo/ges-1/snapshot", f, true, 0, snapshot, values}));
        QCOMPARE(out.lines.size(), 1);
        // One record is one line; a line break inside would split it for a reader that works line
        // by line.
        QVERIFY(!out.lines[0].contains('\n'));
        const Json record = out.at(0);
        QCOMPARE(keys(record), QStringList({"record",
                                            "client_id",
                                            "topic",
                                            "station",
                                            "stream",
                                            "sequence",
                                            "sent_at",
                                            "fresh",
                                            "page",
                                            "temperatures",
                                            "turbine_rpm",
                                            "generator_rpm",
                                            "distributor_open_pct",
                                            "channel1_open_pct",
                                            "channel2_open_pct",
                                            "channel1_flow_m3_s",
                                            "channel2_flow_m3_s",
                                            "stator_temp",
                                            "flow_m3_s",
                                            "tags"}));
        QVERIFY(record["record"] == std::string("SCADA_RENDER"));
        QVERIFY(record["client_id"] == std::string("abc"));
        QVERIFY(record["topic"] == std::string("demo/ges-1/snapshot"));
        QVERIFY(record["station"] == std::string("ges-1"));
        QVERIFY(record["stream"] == std::string("stream-a"));
        // Comparing with 7 would also accept 7.0, so the integer type is checked separately.
        QVERIFY(record["sequence"].is_number_integer());
        QVERIFY(record["sequence"] == 7);
        QVERIFY(record["sent_at"] == std::string("2026-12-16T10:20:30.045"));
        QVERIFY(record["fresh"] == true);
        QVERIFY(record["page"] == 0);
        QCOMPARE(record["temperatures"].size(), 8u);
        QVERIFY(record["temperatures"][0] == 43.5);
        // t2 was never set. NaN has no form in JSON, so a missing value is written as null and the
        // array keeps its eight places.
        QVERIFY(record["temperatures"][1].is_null());
        QVERIFY(record["turbine_rpm"] == 480.0);
        QVERIFY(record["generator_rpm"].is_null());
        QVERIFY(record["flow_m3_s"] == 0.52);
        // The tags object lists all of demoTags in their order, also those without a value: QF1 is
        // 1 and QS1 is null. A reader can therefore count on the same keys in every record.
        QCOMPARE(record["tags"].size(), demoTags.size());
        QStringList tagKeys;
        for (const char* key : demoTags)
            tagKeys << QString::fromLatin1(key);
        QCOMPARE(keys(record["tags"]), tagKeys);
        QVERIFY(record["tags"]["QF1"] == 1.0);
        QVERIFY(record["tags"]["QS1"].is_null());
    }

    // The key includes the page, the freshness and the frame's sequence. Each is changed alone and
    // adds one line, taking the count from 1 to 4, while repeated calls add none.
    void renderWrittenOnlyWhenItsKeyChanges() {
        Lines out;
        RenderAudit audit(out.sink());
        MapValues values;
        const PlantSnapshot snapshot = assembleSnapshot(values, true);
        LinuxDemoFrame f = frame(1);
        for (int i = 0; i < 20; ++i)
            audit.observe({"id", "t", f, true, 0, snapshot, values});
        QCOMPARE(out.lines.size(), 1);
        audit.observe({"id", "t", f, true, 1, snapshot, values}); // page switch
        QCOMPARE(out.lines.size(), 2);
        audit.observe({"id", "t", f, false, 1, snapshot, values}); // stream went stale
        QCOMPARE(out.lines.size(), 3);
        QVERIFY(out.at(2)["fresh"] == false);
        f.sequence = 2; // the next frame
        audit.observe({"id", "t", f, false, 1, snapshot, values});
        audit.observe({"id", "t", f, false, 1, snapshot, values});
        QCOMPARE(out.lines.size(), 4);
    }

    // Device pixel ratio, content size and window size each trigger a record on their own. Of the
    // five calls only the exact repeat is refused, which leaves four lines.
    void layoutRecord() {
        Lines out;
        LayoutAudit audit(out.sink());
        QVERIFY(audit.observe(QSize(1280, 800), 1.0, QSizeF(1280, 712)));
        QVERIFY(!audit.observe(QSize(1280, 800), 1.0, QSizeF(1280, 712)));
        QVERIFY(audit.observe(QSize(1280, 800), 2.0, QSizeF(1280, 712)));
        QVERIFY(audit.observe(QSize(1280, 800), 2.0, QSizeF(1280, 700)));
        QVERIFY(audit.observe(QSize(1920, 1080), 2.0, QSizeF(1280, 700)));
        QCOMPARE(out.lines.size(), 4);
        const Json record = out.at(0);
        QCOMPARE(keys(record),
                 QStringList({"record", "window_logical_width", "window_logical_height",
                              "device_pixel_ratio", "content_width", "content_height",
                              "navigation_reserves_height"}));
        QVERIFY(record["record"] == std::string("SCADA_LAYOUT"));
        QVERIFY(record["window_logical_width"] == 1280.0);
        QVERIFY(record["window_logical_height"] == 800.0);
        QVERIFY(record["device_pixel_ratio"] == 1.0);
        QVERIFY(record["content_height"] == 712.0);
        QVERIFY(record["navigation_reserves_height"] == false);
    }

    // Worked through: for 300 values 299 * 0.95 = 284.05 gives index 284, which holds 285 ms. For
    // 11 values 10 * 0.95 = 9.5 rounds up to index 10, which holds 11 ms; cutting off the fraction
    // would give 10 ms.
    void percentile_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<double>("p95");
        // Values 1..n ms: the element at round((n - 1) * 0.95).
        QTest::newRow("300 frames: index 284") << 300 << 285.0;
        QTest::newRow("301 frames: index 285") << 301 << 286.0;
        QTest::newRow("one frame") << 1 << 1.0;
        QTest::newRow("11 frames: 9.5 rounds up") << 11 << 11.0;
    }

    void percentile() {
        QFETCH(int, n);
        QFETCH(double, p95);
        std::vector<qint64> micros;
        // The largest value comes first, so the function has to sort for itself. The times go in
        // as microseconds and the result comes back in milliseconds.
        for (int i = n; i >= 1; --i) // unsorted on purpose
            micros.push_back(i * 1000);
        QCOMPARE(FrameTimingAudit::percentile95Ms(micros), p95);
    }

    void frameTimingRecord() {
        Lines out;
        FrameTimingAudit audit(out.sink());
        // One frame short of 300: nothing is written, but the frames stay in the buffer and count
        // towards the next call.
        QVERIFY(!audit.record(frames(299), 0, true));
        QVERIFY(out.lines.isEmpty());
        // The 300th frame has a build time of 20 ms and a raster time of 0. It is the only build
        // over 16.67 ms, yet it leaves the build percentile alone because it sorts behind index
        // 284.
        auto batch = frames(1, 20000, 0);
        QVERIFY(audit.record(batch, 0, true));
        QCOMPARE(audit.buffered(), 0u);
        QCOMPARE(out.lines.size(), 1);
        const Json record = out.at(0);
        QCOMPARE(keys(record),
                 QStringList({"record", "batch", "frames", "build_p95_ms", "raster_p95_ms",
                              "build_over_16_67ms", "raster_over_16_67ms"}));
        QVERIFY(record["record"] == std::string("SCADA_FRAME_TIMING"));
        QVERIFY(record["batch"] == 1);
        QVERIFY(record["frames"] == 300);
        QVERIFY(record["build_p95_ms"].is_number_float());
        QCOMPARE(record["build_p95_ms"].get<double>(), 2.85); // 285 * 10 us
        // The extra frame rastered in 0 us shifts the sorted rasters by one.
        QCOMPARE(record["raster_p95_ms"].get<double>(), 28.4);
        QVERIFY(record["build_over_16_67ms"] == 1);
        QVERIFY(record["raster_over_16_67ms"] == 133); // 16.7 ms to 29.9 ms
        QVERIFY(record["build_over_16_67ms"].is_number_integer());

        // A batch that crosses 300 is taken whole; the next record counts up.
        audit.record(frames(250), 0, true);
        QVERIFY(audit.record(frames(120), 0, true));
        QVERIFY(out.at(1)["batch"] == 2);
        QVERIFY(out.at(1)["frames"] == 370);
    }

    // Each of the two refused calls brings 400 frames, enough for a record by itself. That the
    // buffer still holds 200 shows they were dropped, and 100 more then complete the 300.
    void frameTimingOnlyOnFreshPageZero() {
        Lines out;
        FrameTimingAudit audit(out.sink());
        audit.record(frames(200), 0, true);
        QCOMPARE(audit.buffered(), 200u);
        // Elsewhere, or with a stale stream, nothing is collected and the buffer stays.
        QVERIFY(!audit.record(frames(400), 1, true));
        QVERIFY(!audit.record(frames(400), 0, false));
        QCOMPARE(audit.buffered(), 200u);
        QVERIFY(audit.record(frames(100), 0, true));
        QVERIFY(out.at(0)["frames"] == 300);
    }

    // The comparison is exact: no trimming, and no other spelling of yes.
    void enabledOnlyByExactlyOne_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("true") << QByteArray("true") << false;
        QTest::newRow("1 with space") << QByteArray("1 ") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void enabledOnlyByExactlyOne() {
        QFETCH(QByteArray, value);
        QFETCH(bool, enabled);
        qputenv(kLayoutAuditVariable, value);
        QCOMPARE(auditEnabled(kLayoutAuditVariable), enabled);
        // The process keeps its environment between tests, so a value left behind would switch the
        // layout audit on for dashboards built later.
        qunsetenv(kLayoutAuditVariable);
    }

    // The window system may give the window another size than the one it was
    // built with before it is first shown; the first record is for the size
    // the window is shown at.
    void firstLayoutRecordIsForTheShownSize() {
        Preferences preferences;
        preferences.setLocalDemo(true);
        preferences.sync();
        qputenv(kLayoutAuditVariable, "1");
        // Declared outside the inner block so that the dashboard, which holds the sink, is
        // destroyed first.
        Lines out;
        {
            Dashboard dashboard(0, std::nullopt, false);
            // The sink goes in before show(), so the first record can't slip past it.
            dashboard.setAuditSink(out.sink());
            dashboard.resize(1280, 800);
            dashboard.show();
            dashboard.resize(1075, 800); // as a -geometry option does, before the first frame
            QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
            QTRY_VERIFY(!out.lines.isEmpty());
            // Looks at all lines, not just the first: a record with 1280 anywhere would mean that
            // a size was written that the window was never shown at.
            for (int i = 0; i < out.lines.size(); ++i)
                QVERIFY2(out.at(i)["window_logical_width"] == 1075.0, out.lines[i].constData());
        }
        qunsetenv(kLayoutAuditVariable);
    }

    void dashboardWritesLayoutRecordsOnChangeOnly() {
        Preferences preferences;
        preferences.setLocalDemo(true);
        preferences.sync();
        qputenv(kLayoutAuditVariable, "1");
        Lines out;
        {
            Dashboard dashboard(0, std::nullopt, false);
            dashboard.setAuditSink(out.sink());
            dashboard.resize(1280, 800);
            dashboard.show();
            QTRY_VERIFY(!out.lines.isEmpty());
            QTest::qWait(300); // animation frames and simulation ticks change no layout
            // The number of records written while the window settles isn't fixed, so the test
            // counts on from here instead of assuming one.
            const int settled = out.lines.size();
            const Json last = out.at(settled - 1);
            QVERIFY(last["record"] == std::string("SCADA_LAYOUT"));
            QVERIFY(last["window_logical_width"] == 1280.0);
            QVERIFY(last["window_logical_height"] == 800.0);
            // The content gets less than the full 800 px of window height.
            QVERIFY(last["content_height"].get<double>() < 800);
            dashboard.resize(1000, 700);
            // One resize must give exactly one more record, stored at index settled. The count is
            // taken again after 200 ms, so a late second record for the same resize would also
            // fail the test.
            QTRY_COMPARE(out.lines.size(), settled + 1);
            QVERIFY(out.at(settled)["window_logical_width"] == 1000.0);
            QTest::qWait(200);
            QCOMPARE(out.lines.size(), settled + 1);
        }
        qunsetenv(kLayoutAuditVariable);
    }
};

QTEST_MAIN(TestDashboardAudit)
#include "test_dashboard_audit.moc"
