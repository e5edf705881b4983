/*
 * Turns what the interface shows, and how promptly it responds, into JSON records, each handed to
 * an AuditSink as one piece of text. The render, layout and freshness audits compare a key with
 * the previous one and stay silent while it is the same. The frame audit and the stall meter
 * gather samples instead and report once per batch or time window. UiStallAudit drives the meter
 * from a timer and supplies the thread's scheduler counters. The observe, record and beat calls
 * return true exactly when they wrote a record.
 */
#include "ui/shell/audit.h"

#include "common/json.h"
#include "model/linux_demo.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace talvero {

namespace {

// JSON has no NaN or infinity, so a missing reading is written as null.
Json finiteOrNull(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

} // namespace

// Writes the line by its length, ends it with a newline and flushes. Without the flush, a reader
// on a pipe would wait until the output buffer fills.
AuditSink standardOutputSink() {
    return [](const QByteArray& line) {
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

// Only the exact value 1 enables the audit; an unset variable, an empty one or "true" does not.
bool auditEnabled(const char* variable) {
    return qgetenv(variable) == "1";
}

// Writes one record per combination of stream, sequence, freshness and page. The same frame is
// recorded again when it goes stale or the page changes, but changed values alone under the same
// key are not.
bool RenderAudit::observe(const RenderAuditInputs& in) {
    const QString key = QStringLiteral("%1/%2/%3/%4")
                            .arg(in.frame.streamId)
                            .arg(in.frame.sequence)
                            .arg(in.fresh ? QStringLiteral("true") : QStringLiteral("false"))
                            .arg(in.page);
    if (key == lastKey_)
        return false;
    lastKey_ = key;

    const PlantSnapshot& s = in.snapshot;
    Json temperatures = Json::array();
    for (double t : s.temperatures)
        temperatures.push_back(finiteOrNull(t));
    Json tags = Json::object();
    for (const char* tagKey : demoTags)
        tags[tagKey] = finiteOrNull(in.values.value(tagKey));

    Json record = Json::object();
    record["record"] = "SCADA_RENDER";
    record["client_id"] = utf8(in.clientId);
    record["topic"] = utf8(in.topic);
    record["station"] = utf8(in.frame.station);
    record["stream"] = utf8(in.frame.streamId);
    record["sequence"] = in.frame.sequence;
    // Local time without an offset; the freshness record gives the same moment as epoch
    // milliseconds.
    record["sent_at"] = utf8(in.frame.sentAt.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    record["fresh"] = in.fresh;
    record["page"] = in.page;
    record["temperatures"] = std::move(temperatures);
    record["turbine_rpm"] = finiteOrNull(s.turbineRpm());
    record["generator_rpm"] = finiteOrNull(s.generatorRpm());
    record["distributor_open_pct"] = finiteOrNull(s.distributorOpenPct);
    record["channel1_open_pct"] = finiteOrNull(s.channel1OpenPct);
    record["channel2_open_pct"] = finiteOrNull(s.channel2OpenPct);
    record["channel1_flow_m3_s"] = finiteOrNull(s.channel1Flow);
    record["channel2_flow_m3_s"] = finiteOrNull(s.channel2Flow);
    record["stator_temp"] = finiteOrNull(s.statorTemp);
    record["flow_m3_s"] = finiteOrNull(in.values.value(tag::flow));
    record["tags"] = std::move(tags);
    sink_(dumpJson(record));
    return true;
}

bool LayoutAudit::observe(const QSize& window, double devicePixelRatio, const QSizeF& content) {
    // Seventeen significant digits tell any two different doubles apart, so even the smallest
    // change of ratio or content size counts as a new layout.
    const QString key = QStringLiteral("%1x%2/%3/%4x%5")
                            .arg(window.width())
                            .arg(window.height())
                            .arg(devicePixelRatio, 0, 'g', 17)
                            .arg(content.width(), 0, 'g', 17)
                            .arg(content.height(), 0, 'g', 17);
    if (key == lastKey_)
        return false;
    lastKey_ = key;

    Json record = Json::object();
    record["record"] = "SCADA_LAYOUT";
    record["window_logical_width"] = static_cast<double>(window.width());
    record["window_logical_height"] = static_cast<double>(window.height());
    record["device_pixel_ratio"] = devicePixelRatio;
    record["content_width"] = content.width();
    record["content_height"] = content.height();
    // The navigation overlays the content and takes no height from it.
    record["navigation_reserves_height"] = false;
    sink_(dumpJson(record));
    return true;
}

double FrameTimingAudit::percentile95Ms(std::vector<qint64> micros) {
    if (micros.empty())
        return std::nan("");
    std::sort(micros.begin(), micros.end());
    const auto index = static_cast<std::size_t>(std::lround((micros.size() - 1) * 0.95));
    return micros[index] / 1000.0;
}

// Frames count only on page 0 with fresh demo data; other batches are dropped. Frames already
// gathered stay, so one record can span such a gap.
bool FrameTimingAudit::record(const std::vector<FrameTiming>& batch, int page, bool demoFresh) {
    if (page != 0 || !demoFresh)
        return false;
    timings_.insert(timings_.end(), batch.begin(), batch.end());
    if (timings_.size() < kFramesPerRecord)
        return false;
    // Takes everything gathered, so a record may hold more than kFramesPerRecord frames. The clear
    // gives the moved-from vector a known empty state.
    const std::vector<FrameTiming> frames = std::move(timings_);
    timings_.clear();
    ++batch_;

    std::vector<qint64> build;
    std::vector<qint64> raster;
    std::int64_t buildOver = 0;
    std::int64_t rasterOver = 0;
    for (const FrameTiming& frame : frames) {
        build.push_back(frame.buildMicros);
        raster.push_back(frame.rasterMicros);
        // The comparison adds 0 or 1; a frame exactly on budget is not over it.
        buildOver += frame.buildMicros > kFrameBudgetMicros;
        rasterOver += frame.rasterMicros > kFrameBudgetMicros;
    }
    Json record = Json::object();
    record["record"] = "SCADA_FRAME_TIMING";
    record["batch"] = batch_;
    record["frames"] = static_cast<std::int64_t>(frames.size());
    record["build_p95_ms"] = percentile95Ms(std::move(build));
    record["raster_p95_ms"] = percentile95Ms(std::move(raster));
    record["build_over_16_67ms"] = buildOver;
    record["raster_over_16_67ms"] = rasterOver;
    sink_(dumpJson(record));
    return true;
}

// Uses the same kind of key as the render audit, so the age is the one at the first call with that
// key, not a running value.
bool FreshnessAudit::observe(const FreshnessAuditInputs& in, qint64 nowMs) {
    const QString key = QStringLiteral("%1/%2/%3/%4")
                            .arg(in.frame.streamId)
                            .arg(in.frame.sequence)
                            .arg(in.fresh ? QStringLiteral("true") : QStringLiteral("false"))
                            .arg(in.page);
    if (key == lastKey_)
        return false;
    lastKey_ = key;

    std::int64_t shown = 0;
    for (const char* tagKey : demoTags)
        shown += std::isfinite(in.values.value(tagKey));
    const qint64 sentAtMs = in.frame.sentAt.toMSecsSinceEpoch();
    Json record = Json::object();
    record["record"] = "SCADA_FRESHNESS";
    record["at_ms"] = nowMs;
    record["stream"] = utf8(in.frame.streamId);
    record["sequence"] = in.frame.sequence;
    record["sent_at_ms"] = sentAtMs;
    // Negative when the frame's time stamp lies ahead of nowMs.
    record["age_ms"] = nowMs - sentAtMs;
    record["limit_ms"] = in.staleLimitMs;
    record["fresh"] = in.fresh;
    record["shown"] = shown;
    record["page"] = in.page;
    record["status"] = utf8(in.status);
    record["mqtt_dropped"] = static_cast<std::uint64_t>(in.mqttDropped);
    sink_(dumpJson(record));
    return true;
}

// Measures how much later than kBeatMs each beat arrives and reports the worst cases once the
// window has passed. The first call only sets the starting point.
bool UiStallMeter::beat(qint64 monotonicMicros, qint64 wallMs, ThreadTimes times) {
    if (lastBeat_ < 0) {
        windowStart_ = lastBeat_ = monotonicMicros;
        last_ = times;
        return false;
    }
    // A beat that comes early counts as no stall, not a negative one.
    const qint64 stall = std::max<qint64>(0, monotonicMicros - lastBeat_ - kBeatMs * 1000);
    lastBeat_ = monotonicMicros;
    ++beats_;
    maxStallMicros_ = std::max(maxStallMicros_, stall);
    noticed_ += stall > kNoticedStallMs * 1000;
    // The counters only grow, so a difference needs valid readings from both this beat and the
    // previous one.
    if (times.waitMicros >= 0 && last_.waitMicros >= 0) {
        // Removes the time the thread was ready but waiting for a processor. A stall of 130 ms
        // with 50 ms of waiting leaves 80 ms of its own.
        const qint64 own =
            std::max<qint64>(0, stall - std::max<qint64>(0, times.waitMicros - last_.waitMicros));
        maxOwnStallMicros_ = std::max(maxOwnStallMicros_, own);
        ownNoticed_ += own > kNoticedStallMs * 1000;
    }
    // Run time covers the whole interval between beats, so it is capped at the stall.
    if (times.runMicros >= 0 && last_.runMicros >= 0)
        maxBusyMicros_ =
            std::max(maxBusyMicros_, std::min(stall, times.runMicros - last_.runMicros));
    last_ = times;
    // Checked only when a beat arrives, so a window can run longer than windowMs_; window_ms
    // reports its real length.
    if (monotonicMicros - windowStart_ < windowMs_ * 1000)
        return false;

    // A maximum still at -1 means no usable counters in this window, and is written as null, not
    // as 0.
    auto msOrNull = [](qint64 micros) {
        return micros < 0 ? Json(nullptr) : Json(micros / 1000.0);
    };
    Json record = Json::object();
    record["record"] = "SCADA_UI_STALL";
    record["at_ms"] = wallMs;
    record["window_ms"] = (monotonicMicros - windowStart_) / 1000.0;
    record["beats"] = beats_;
    record["max_stall_ms"] = maxStallMicros_ / 1000.0;
    record["stalls_over_100ms"] = noticed_;
    record["max_stall_own_ms"] = msOrNull(maxOwnStallMicros_);
    record["own_stalls_over_100ms"] = ownNoticed_;
    record["max_stall_busy_ms"] = msOrNull(maxBusyMicros_);
    sink_(dumpJson(record));
    // Starts the next window at this beat. lastBeat_ and last_ keep their values, so the next beat
    // is still measured against this one.
    windowStart_ = monotonicMicros;
    beats_ = 0;
    maxStallMicros_ = 0;
    maxOwnStallMicros_ = -1;
    maxBusyMicros_ = -1;
    noticed_ = 0;
    ownNoticed_ = 0;
    return true;
}

UiStallAudit::UiStallAudit(AuditSink sink, QObject* parent, qint64 windowMs)
    : QObject(parent), meter_(std::move(sink), windowMs) {
    // The path names the thread that opens it, so the object must be created on the thread to be
    // measured.
    schedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    // A coarse timer may fire some percent late, which would show up as stall.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(static_cast<int>(UiStallMeter::kBeatMs));
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        meter_.beat(clock_.nsecsElapsed() / 1000, QDateTime::currentMSecsSinceEpoch(),
                    threadTimes());
    });
    clock_.start();
    // Sets the meter's starting point at clock zero, before the first timeout can arrive.
    meter_.beat(0, QDateTime::currentMSecsSinceEpoch(), threadTimes());
    timer_.start();
}

UiStallAudit::~UiStallAudit() {
    if (schedstat_ >= 0)
        ::close(schedstat_);
}

// schedstat: nanoseconds run, nanoseconds runnable but waiting, timeslices.
ThreadTimes UiStallAudit::threadTimes() const {
    if (schedstat_ < 0)
        return {};
    char text[128];
    // Reading at offset 0 gets current counters through the same open file without a seek. One
    // byte is kept free for the terminator.
    const ssize_t n = ::pread(schedstat_, text, sizeof text - 1, 0);
    if (n <= 0)
        return {};
    text[n] = '\0';
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2)
        return {};
    // Nanoseconds to the microseconds the meter works in.
    return {static_cast<qint64>(running / 1000), static_cast<qint64>(waiting / 1000)};
}

} // namespace talvero
