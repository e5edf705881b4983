// The trend dialog's long ranges: a week of one key at 1 Hz in the history on
// simulated time, then the time to the answer of a 7-day query in the chart's
// columns, and one picture of a 900 x 420 chart over those 7 days against one
// over the last 5 and 30 minutes of the trend buffer. A picture's cost follows
// its columns, never its samples: the week's 600 000 draw like the 1 800 of
// half an hour (one min/max pair a column), the 300 of five minutes fewer.
//
//   bench_trend_dialog                      prints the figures
//   bench_trend_dialog --fill-day FOLDER    writes a day of the local preview
//                                           into FOLDER/history.sqlite3, ending
//                                           two minutes ago (for screenshots)
//
// The day is the local preview's own samples, recorded as the page host does
// (every key, every second), with the machine stopped for two hours in the
// afternoon and a restart an hour before the end; simulated time, no waiting.

#include "bench_wait.h"
#include "model/plant.h"
#include "model/trend_buffer.h"
#include "services/history_store.h"
#include "ui/shell/dashboard_trends.h"
#include "ui/widgets/trend_chart.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

using namespace talvero;
using talvero::bench::wait;

namespace {

constexpr qint64 kDayMs = 86'400'000;
constexpr int kRuns = 15;
constexpr int kFrames = 200;
const QSizeF kChartSize(900, 420);

void flush(HistoryStore& store) {
    wait([](HistoryStore& history) -> QCoro::Task<int> {
        co_await history.flush();
        co_return 0;
    }(store));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile95(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(0.95 * double(values.size() - 1) + 0.5))];
}

std::vector<double> paintTimes(const TrendChart& chart) {
    QImage image(kChartSize.toSize(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    for (int frame = 0; frame < kFrames + 10; ++frame) {
        QElapsedTimer clock;
        clock.start();
        {
            QPainter painter(&image);
            chart.paintChart(painter, kChartSize);
        }
        if (frame >= 10)
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return times;
}

// A bearing that swings with the load, to a tenth of a degree, and its noise.
double bearing(qint64 s) {
    return std::round((46 + 3 * std::sin(double(s) / 5400) + 0.4 * std::sin(double(s) / 37)) * 10) /
           10;
}

int fillDay(const QString& folder) {
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return 1;
    }
    HistoryStore::Options options;
    options.directory = folder;
    options.queueCapacity = 1 << 17;
    HistoryStore store(options);
    TrendBuffer buffer;
    TrendRecorder recorder(buffer, &store);
    SimulationSource simulation;
    const qint64 end = QDateTime::currentMSecsSinceEpoch() - 120'000;
    const qint64 start = end - kDayMs;
    // The operator stopped the machine for two hours, and the client was
    // restarted (closed for ten minutes) an hour before the end.
    const qint64 stop = start + 14 * 3'600'000;
    const qint64 restart = end - 3'600'000;
    bool stopped = false;
    int link = 0;
    for (qint64 ms = start; ms <= end; ms += 1000) {
        if (ms >= restart && ms < restart + 600'000)
            continue;
        const bool shouldStop = ms >= stop && ms < stop + 2 * 3'600'000;
        if (shouldStop != stopped) {
            simulation.toggleRunning();
            stopped = shouldStop;
        }
        simulation.advance();
        // A new session after the restart: the recorder starts its lines afresh.
        recorder.record(simulation.snapshot(), SourceMode::LocalPreview,
                        std::numeric_limits<double>::quiet_NaN(),
                        ms >= restart ? "{\"session\":2}" : "{\"session\":1}", ms);
        if (++link == 2000) {
            flush(store);
            link = 0;
        }
    }
    flush(store);
    std::printf("history_fill_dropped %llu samples\n",
                static_cast<unsigned long long>(store.dropped()));
    std::printf("history_fill_file %s\n", qPrintable(store.filePath()));
    return store.dropped() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--fill-day") == 0)
        return fillDay(QString::fromLocal8Bit(argv[2]));

    QTemporaryDir folder;
    HistoryStore::Options options;
    options.directory = folder.path();
    options.queueCapacity = 1 << 17;
    const qint64 now = 1'700'000'040'000;
    options.clock = [now] { return now; };
    HistoryStore store(options);
    const int series = store.series("t3", SourceMode::LocalPreview);
    TrendBuffer buffer;
    const int key = buffer.addKey("t3");
    buffer.setMode(SourceMode::LocalPreview);
    const qint64 week = 7 * kDayMs;
    int queued = 0;
    for (qint64 ms = now - week; ms <= now; ms += 1000) {
        const double value = bearing(ms / 1000);
        store.append(series, ms, value);
        if (ms > now - TrendBuffer::kSpanMs)
            buffer.append(key, ms, value);
        if (++queued == 100'000) {
            flush(store);
            queued = 0;
        }
    }
    flush(store);
    buffer.publish();

    TrendChart chart(&buffer);
    chart.setClock([now] { return now; });
    chart.setSeries({{key, QColor(0xFF, 0xC8, 0x57)}}, 1, QStringLiteral("°C"));
    const int columns = int(TrendChart::plotRect(kChartSize).width());

    // The 7-day query in the chart's columns, as the dialog asks it.
    std::vector<double> queries;
    HistoryColumns answer;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        answer = wait(
            store.columns(HistoryRange{"t3", SourceMode::LocalPreview, now - week, now, columns}));
        queries.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("trend_7d_samples %lld samples\n", static_cast<long long>(answer.samples));
    std::printf("trend_7d_query_ms %.3f ms\n", median(queries));
    std::printf("trend_7d_query_p95_ms %.3f ms\n", percentile95(queries));

    chart.showSupplied(week);
    std::vector<TrendColumn> shown;
    for (const HistoryColumn& column : answer.columns)
        shown.push_back(
            {column.min, column.max, column.first, column.last, column.any, column.joined});
    chart.setColumns(now - week, now, {shown});
    const auto week7 = paintTimes(chart);
    std::printf("trend_7d_paint_ms %.3f ms\n", median(week7));
    std::printf("trend_7d_paint_p95_ms %.3f ms\n", percentile95(week7));

    chart.setSpan(5 * 60'000);
    const auto minutes5 = paintTimes(chart);
    std::printf("trend_5m_paint_ms %.3f ms\n", median(minutes5));
    std::printf("trend_5m_paint_p95_ms %.3f ms\n", percentile95(minutes5));
    // The buffer's longest window: as many points to draw as the week has columns.
    chart.setSpan(TrendBuffer::kSpanMs);
    const auto minutes30 = paintTimes(chart);
    std::printf("trend_30m_paint_ms %.3f ms\n", median(minutes30));
    return 0;
}
