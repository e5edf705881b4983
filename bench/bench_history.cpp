// The local history with 30 keys at 1 Hz, on simulated time: the UI thread's
// cost per appended sample, the file's size per sample after 24 hours, a
// trend query of one key over 24 hours and over 7 days in 1 000 columns (the
// time to the answer, and the processor time, which a busy machine does not
// inflate), and the CSV export's rate (a week of one key, a day of thirty).
//
// The readings are what a station's instruments publish: temperatures to a
// tenth of a degree, speeds to a tenth of a revolution, openings to a tenth of
// a percent, flows to a litre a second, voltages to a tenth of a volt, each
// with its noise, every 1 s timer tick a few milliseconds late, and a
// two-minute link outage (gaps) every six hours. The local preview's and the
// stand-in's readings are full-precision doubles: their size is the extra
// figure history_bytes_per_sample_full_doubles (two hours of the same keys
// unrounded).

#include "bench_wait.h"
#include "services/history_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

using namespace talvero;
using talvero::bench::wait;

namespace {

constexpr int kKeys = 30;
constexpr qint64 kStart = 1'700'000'000'000;
constexpr qint64 kDay = 86'400;
// Seconds appended between two writes: the queue holds them all.
constexpr int kSecondsPerFlush = 256;
constexpr int kColumns = 1000;
constexpr int kQueryRuns = 15;
constexpr int kExportRuns = 5;

// One key's reading at second `s`.
class Reading {
public:
    Reading(int key, bool rounded) : key_(key), rounded_(rounded), random_(quint32(key + 1)) {}
    double at(qint64 s) {
        const double t = double(s);
        double value = 0;
        double scale = 10; // readings to a tenth
        switch (key_ / 10) {
        case 0: // bearings, stator, speeds
            if (key_ < 9) {
                value = 40 + 2 * key_ + 3 * std::sin(t / 5400 + key_) + noise(0.05);
            } else {
                value = 480 + 2 * std::sin(t / 900) + noise(0.3);
            }
            break;
        case 1: // openings and flows: set by the operator, held for a while
            if (s % 1800 == 0 || held_ == 0)
                held_ = 40 + random_.bounded(40);
            value = key_ < 15 ? held_ + noise(0.02) : held_ * 0.004 + noise(0.0004);
            scale = key_ < 15 ? 10 : 1000;
            break;
        default: // phase voltages and switch states
            if (key_ >= 26)
                return 1;
            value =
                (key_ < 23 ? 230.94 : 5773.5) * (1 + 0.003 * std::sin(t / 9 + key_)) + noise(0.4);
            break;
        }
        return rounded_ ? std::round(value * scale) / scale : value;
    }

private:
    double noise(double size) { return (random_.generateDouble() - 0.5) * 2 * size; }

    int key_;
    bool rounded_;
    QRandomGenerator random_;
    int held_ = 0;
};

struct Run {
    qint64 samples = 0;
    double appendNs = 0;
};

// Appends seconds [from, to) of every key; outages blank every key.
Run record(HistoryStore& store, const std::vector<int>& series, std::vector<Reading>& readings,
           qint64 from, qint64 to) {
    Run run;
    QRandomGenerator jitter(99);
    std::vector<double> values(series.size());
    for (qint64 s = from; s < to;) {
        const qint64 end = std::min(to, s + kSecondsPerFlush);
        std::vector<std::pair<qint64, std::vector<double>>> ticks;
        ticks.reserve(std::size_t(end - s));
        for (; s < end; ++s) {
            const bool outage = s % (6 * 3600) < 120 && s > 0;
            for (std::size_t k = 0; k < series.size(); ++k)
                values[k] = outage ? std::nan("") : readings[k].at(s);
            ticks.emplace_back(kStart + s * 1000 + 120 + jitter.bounded(15), values);
        }
        QElapsedTimer clock;
        clock.start();
        for (const auto& [ms, tick] : ticks)
            for (std::size_t k = 0; k < series.size(); ++k)
                store.append(series[k], ms, tick[k]);
        run.appendNs += double(clock.nsecsElapsed());
        run.samples += qint64(ticks.size() * series.size());
        wait(store.flush());
    }
    return run;
}

std::unique_ptr<HistoryStore> open(const QString& directory, std::vector<int>& series,
                                   qint64& now) {
    HistoryStore::Options options;
    options.directory = directory;
    options.clock = [&now] { return now; };
    options.flushInterval = std::chrono::hours(24);
    auto store = std::make_unique<HistoryStore>(options);
    if (store->state() == HistoryStore::State::Opening) {
        QEventLoop loop;
        QObject::connect(store.get(), &HistoryStore::stateChanged, &loop, &QEventLoop::quit);
        loop.exec();
    }
    series.clear();
    for (int k = 0; k < kKeys; ++k)
        series.push_back(store->series("key" + std::to_string(k), SourceMode::PlainMqtt));
    return store;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The median time from asking to the answer, and the processor time it took
// (all threads: the UI thread sleeps meanwhile). On a busy machine the first
// grows with the wait for a processor; the second does not.
struct QueryCost {
    double wallMs;
    double cpuMs;
};

QueryCost query(HistoryStore& store, qint64 from, qint64 to) {
    std::vector<double> times, cpu;
    for (int run = 0; run < kQueryRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = processCpuMs();
        const HistoryColumns answer =
            wait(store.columns(HistoryRange{"key3", SourceMode::PlainMqtt, from, to, kColumns}));
        cpu.push_back(processCpuMs() - cpuStart);
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (answer.samples == 0)
            std::fprintf(stderr, "the query found nothing\n");
    }
    return {median(times), median(cpu)};
}

// Rows written per second, the median of a few exports.
double exportRate(HistoryStore& store, const HistoryExport& request, const QString& path) {
    std::vector<double> rates;
    for (int run = 0; run < kExportRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        const qint64 rows = wait(store.exportCsv(request, path));
        rates.push_back(double(rows) / (double(clock.nsecsElapsed()) / 1e9));
    }
    return median(rates);
}

qint64 fileBytes(const QString& directory) {
    return QFileInfo(QDir(directory).filePath(QStringLiteral("history.sqlite3"))).size();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qint64 now = kStart;
    std::vector<int> series;
    std::vector<Reading> readings;
    for (int k = 0; k < kKeys; ++k)
        readings.emplace_back(k, true);

    // The first day; the store is closed after it, so the file holds everything.
    Run day;
    {
        auto store = open(dir.path(), series, now);
        day = record(*store, series, readings, 0, kDay);
        now = kStart + kDay * 1000;
    }
    std::printf("history_append_us %.4f us\n", day.appendNs / 1e3 / double(day.samples));
    std::printf("history_bytes_per_sample %.3f bytes\n",
                double(fileBytes(dir.path())) / double(day.samples));

    auto store = open(dir.path(), series, now);
    const qint64 dayEnd = kStart + kDay * 1000;
    const QueryCost day24 = query(*store, dayEnd - kDay * 1000, dayEnd);
    std::printf("history_query_24h_ms %.2f ms\n", day24.wallMs);
    std::printf("history_query_24h_cpu_ms %.2f ms\n", day24.cpuMs);

    // Six days more, for the week.
    record(*store, series, readings, kDay, 7 * kDay);
    const qint64 weekEnd = kStart + 7 * kDay * 1000;
    now = weekEnd;
    const QueryCost week = query(*store, weekEnd - 7 * kDay * 1000, weekEnd);
    std::printf("history_query_7d_ms %.2f ms\n", week.wallMs);
    std::printf("history_query_7d_cpu_ms %.2f ms\n", week.cpuMs);

    // A week of one key (the trend dialog's export), and a day of all thirty.
    HistoryExport oneKey;
    oneKey.keys = {"key3"};
    std::printf("history_export_rows_per_s %.0f rows/s\n",
                exportRate(*store, oneKey, dir.filePath("one.csv")));
    HistoryExport allKeys;
    allKeys.from = dayEnd - kDay * 1000;
    allKeys.to = dayEnd;
    std::printf("history_export_30_keys_rows_per_s %.0f rows/s\n",
                exportRate(*store, allKeys, dir.filePath("all.csv")));
    store.reset();

    // The same keys unrounded, for two hours, in a file of their own.
    QTemporaryDir doubles;
    std::vector<Reading> raw;
    for (int k = 0; k < kKeys; ++k)
        raw.emplace_back(k, false);
    Run exact;
    {
        auto other = open(doubles.path(), series, now);
        exact = record(*other, series, raw, 0, 2 * 3600);
    }
    std::printf("history_bytes_per_sample_full_doubles %.3f bytes\n",
                double(fileBytes(doubles.path())) / double(exact.samples));
    return 0;
}
