// The page host's history: every sample the trend buffer takes reaches the
// file, in its source mode; the CSV of the stand-in station's demo run holds
// exactly the frames the pages showed; a damaged history is said once in the
// status strip while the console keeps running.

#include "common/json.h"
#include "model/linux_demo.h"
#include "model/trend_buffer.h"
#include "services/dashboard_link.h"
#include "services/history_store.h"
#include "support/station_sim_fixture.h"
#include "ui/shell/audit.h"
#include "ui/shell/dashboard.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>
#include <set>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kEver = std::numeric_limits<qint64>::max() / 2;

// What the trend buffer holds of `key`, oldest first.
std::vector<HistorySample> buffered(const TrendBuffer& buffer, const char* key) {
    std::vector<HistorySample> samples;
    const int index = buffer.indexOf(key);
    for (int i = 0; i < buffer.size(index); ++i)
        samples.push_back({buffer.at(index, i).ms, buffer.at(index, i).value});
    return samples;
}

// Whether `stored` is `held` up to the last sample stored: the buffer, read
// after the history answered, may have taken a sample since.
bool sameSoFar(const std::vector<HistorySample>& stored, const std::vector<HistorySample>& held) {
    if (stored.empty() || stored.size() > held.size())
        return false;
    const auto& a = stored;
    const auto& b = held;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].ms != b[i].ms ||
            !(a[i].value == b[i].value || (std::isnan(a[i].value) && std::isnan(b[i].value))))
            return false;
    return true;
}

std::unique_ptr<Dashboard> shownDashboard() {
    auto dashboard = std::make_unique<Dashboard>(0, std::nullopt, false);
    dashboard->resize(1280, 800);
    dashboard->show();
    return dashboard;
}

QString historyFile() {
    return QDir(HistoryStore::defaultDirectory()).filePath(QStringLiteral("history.sqlite3"));
}

} // namespace

class TestHistoryHost : public QObject {
    Q_OBJECT

    std::unique_ptr<StationSim> sim_;

private slots:
    void initTestCase() {
        StationSim::Setup setup;
        setup.demo = true;
        sim_ = std::make_unique<StationSim>(setup);
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
    }
    void cleanupTestCase() { sim_.reset(); }

    void init() {
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        qunsetenv(kRenderAuditVariable);
        // Every test starts without a history.
        QDir(HistoryStore::defaultDirectory()).removeRecursively();
    }

    void theLocalPreviewGoesToTheHistoryAsTheTrendBufferTakesIt() {
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"))
            .setValue(QStringLiteral("local_demo"), true);
        auto dashboard = shownDashboard();
        TrendBuffer& buffer = *dashboard->trends();
        QVERIFY(waitUntil(
            [&] {
                return buffer.mode() == SourceMode::LocalPreview &&
                       buffer.size(buffer.indexOf("t1")) >= 3;
            },
            20s));
        HistoryStore& history = *dashboard->history();
        QCOMPARE(history.state(), HistoryStore::State::Recording);
        // The same instants and values, gaps included: the demo flow is shown
        // only in network-demo mode, so the preview records it as a dash.
        for (const char* key : {"t1", "stator_temp", "turbine_rpm", "low_a", "flow_m3_s"}) {
            const auto stored = finish(history.samples(key, SourceMode::LocalPreview, 0, kEver));
            QVERIFY2(sameSoFar(stored, buffered(buffer, key)), key);
        }
        QVERIFY(std::isnan(
            finish(history.samples("flow_m3_s", SourceMode::LocalPreview, 0, kEver)).back().value));
        QVERIFY(finish(history.samples("t1", SourceMode::NetworkDemo, 0, kEver)).empty());
        QCOMPARE(dashboard->historyNotice(), QString());
    }

    void theStandInsDemoRunExportsAsItWasShown() {
        qputenv(kRenderAuditVariable, "1");
        QList<Json> frames;
        auto dashboard = shownDashboard();
        dashboard->setAuditSink([&frames](const QByteArray& line) {
            if (auto record = parseJsonObject(line);
                record && (*record)["record"] == "SCADA_RENDER")
                frames << *record;
        });
        QVERIFY(waitUntil([&] { return !dashboard->link()->clientId().isEmpty(); }, 10s));
        const QString topic = QStringLiteral("demo/ST1/snapshot");
        Json settings = DashboardLink::defaultSettings();
        settings["port"] = sim_->mqttPort();
        settings["filters"] = Json::array({"demo/#"});
        settings["demo_topic"] = utf8(topic);
        Json bindings = Json::object();
        for (const char* key : demoTags)
            bindings[key] = utf8(topic) + "#" + key;
        settings["bindings"] = bindings;
        finish(dashboard->link()->connect(settings, QString()));
        QVERIFY(
            waitUntil([&] { return frames.size() >= 4 && frames.back()["fresh"] == true; }, 30s));

        HistoryExport request;
        request.keys = {"t1", "turbine_rpm", "high_c"};
        request.mode = SourceMode::NetworkDemo;
        QTemporaryDir dir;
        const QString path = dir.filePath("demo.csv");
        const qint64 rows = finish(dashboard->history()->exportCsv(request, path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.front(), QByteArray("time,source,t1,turbine_rpm,high_c"));
        QCOMPARE(lines.back(), QByteArray()); // the last row ends its line
        QCOMPARE(qint64(lines.size() - 2), rows);

        // Each row is a frame the stand-in published and the page showed.
        std::set<std::vector<double>> shown;
        for (const Json& frame : frames)
            shown.insert({frame["tags"]["t1"].get<double>(),
                          frame["tags"]["turbine_rpm"].get<double>(),
                          frame["tags"]["high_c"].get<double>()});
        int matched = 0;
        for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
            const QList<QByteArray> cells = lines[i].split(',');
            QCOMPARE(cells.size(), 5);
            QCOMPARE(cells[1], QByteArray("network_demo"));
            if (cells[2].isEmpty())
                continue; // before the first frame, the demo's cards show dashes
            QVERIFY2(shown.count({cells[2].toDouble(), cells[3].toDouble(), cells[4].toDouble()}),
                     lines[i].constData());
            ++matched;
        }
        QVERIFY(matched >= 3);
        // And the rows are the trend buffer's samples, no more and no fewer.
        const auto stored =
            finish(dashboard->history()->samples("t1", SourceMode::NetworkDemo, 0, kEver));
        QVERIFY(sameSoFar(stored, buffered(*dashboard->trends(), "t1")));
    }

    void aDamagedHistoryIsSaidOnceInTheStatusStrip() {
        QVERIFY(QDir().mkpath(HistoryStore::defaultDirectory()));
        QFile damaged(historyFile());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray("not a history\n").repeated(100));
        damaged.close();

        auto dashboard = shownDashboard();
        QSignalSpy notices(dashboard->history(), &HistoryStore::noticeRaised);
        QVERIFY(waitUntil([&] { return !dashboard->historyNotice().isEmpty(); }));
        const QStringList renamed = QDir(HistoryStore::defaultDirectory())
                                        .entryList({QStringLiteral("history.sqlite3.damaged-*")});
        QCOMPARE(renamed.size(), 1);
        QCOMPARE(dashboard->historyNotice(),
                 QStringLiteral("Файл истории повреждён или чужой: он сохранён как «%1», история "
                                "начата заново")
                     .arg(renamed[0]));
        QVERIFY(dashboard->findChild<QWidget*>("history-notice")->isVisible());
        // The console goes on: the strip still says the mode, the pages rebuild,
        // and recording goes on in the new file.
        QCOMPARE(dashboard->statusLine(),
                 QStringLiteral("ДАННЫЕ MQTT / ") + dashboard->link()->statusText());
        QVERIFY(waitUntil(
            [&] { return dashboard->history()->state() == HistoryStore::State::Recording; }));
        QTest::qWait(1500);
        QCOMPARE(notices.size(), 1);
        QVERIFY(
            !finish(dashboard->history()->samples("t1", SourceMode::PlainMqtt, 0, kEver)).empty());
    }
};

QTEST_MAIN(TestHistoryHost)
#include "test_history_host.moc"
