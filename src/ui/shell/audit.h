#pragma once
// The page host's audit records: JSON lines on standard output, each with a
// "record" member naming its kind, written only when something they describe
// changed (render, layout) or once per 300 frames (frame timing), so a steady
// display writes nothing. Each kind is switched on by its environment variable
// being exactly "1". UI thread only.

#include "model/plant.h"
#include "ui/shell/dashboard_sources.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <functional>
#include <vector>

namespace talvero {

class LinuxDemoFrame;

inline constexpr const char* kRenderAuditVariable = "TALVERO_FRAME_AUDIT";
inline constexpr const char* kLayoutAuditVariable = "TALVERO_LAYOUT_AUDIT";
inline constexpr const char* kPerfAuditVariable = "TALVERO_PERF_AUDIT";
// The two below serve long runs under faults (tools/soak.sh): when fresh demo
// values reach the plant pages, and how long the UI thread went unresponsive.
inline constexpr const char* kFreshnessAuditVariable = "TALVERO_FRESHNESS_AUDIT";
inline constexpr const char* kStallAuditVariable = "TALVERO_STALL_AUDIT";

// Receives one complete JSON text without the line break.
using AuditSink = std::function<void(const QByteArray& line)>;

// Writes the line and a line break to standard output and flushes it.
AuditSink standardOutputSink();

// True exactly when the variable's value is "1".
bool auditEnabled(const char* variable);

struct RenderAuditInputs {
    QString clientId;
    QString topic; // the link's "demo_topic" setting
    const LinuxDemoFrame& frame;
    bool fresh;
    int page;
    const PlantSnapshot& snapshot;
    const TagValues& values;
};

class RenderAudit {
public:
    explicit RenderAudit(AuditSink sink) : sink_(std::move(sink)) {}
    // Writes a record when the frame, the freshness or the page changed since
    // the last one; returns whether it wrote.
    bool observe(const RenderAuditInputs& inputs);

private:
    AuditSink sink_;
    QString lastKey_;
};

class LayoutAudit {
public:
    explicit LayoutAudit(AuditSink sink) : sink_(std::move(sink)) {}
    // `content` is the largest size the content viewport may take.
    bool observe(const QSize& window, double devicePixelRatio, const QSizeF& content);

private:
    AuditSink sink_;
    QString lastKey_;
};

struct FrameTiming {
    qint64 buildMicros = 0;
    qint64 rasterMicros = 0;
};

class FrameTimingAudit {
public:
    static constexpr std::size_t kFramesPerRecord = 300;
    static constexpr qint64 kFrameBudgetMicros = 16667;

    explicit FrameTimingAudit(AuditSink sink) : sink_(std::move(sink)) {}
    // Buffers a batch of timings while page 0 shows a fresh demo stream and
    // writes one record per 300 or more buffered frames.
    bool record(const std::vector<FrameTiming>& batch, int page, bool demoFresh);

    int batches() const { return batch_; }
    std::size_t buffered() const { return timings_.size(); }

    // The 95th percentile in milliseconds: the sorted element at index
    // (n - 1) * 0.95 rounded half away from zero. NaN for no values.
    static double percentile95Ms(std::vector<qint64> micros);

private:
    AuditSink sink_;
    std::vector<FrameTiming> timings_;
    int batch_ = 0;
};

struct FreshnessAuditInputs {
    const LinuxDemoFrame& frame; // the link's last accepted frame
    bool fresh;                  // the link's demoFresh
    qint64 staleLimitMs;         // the link's demoStaleMs
    int page;
    QString status; // the link's statusText
    const TagValues& values;
    // Messages the MQTT session left out under a flood for newer ones of their topic.
    quint64 mqttDropped = 0;
};

// "SCADA_FRESHNESS": one line whenever the frame behind the shown values, their
// freshness or the page changes, stamped with this computer's clock, so that a
// reader can tell when fresh values came back after a fault and whether what
// was called fresh really was. Keys, in order: "record", "at_ms" (now, ms since
// the Unix epoch), "stream", "sequence", "sent_at_ms" (the frame's send time,
// ms since the epoch), "age_ms" (at_ms - sent_at_ms), "limit_ms" (the
// freshness limit), "fresh", "shown" (how many of the 30 demo tags read as a
// finite number), "page", "status" (the link's status line), "mqtt_dropped"
// (messages the MQTT session gave up under a flood for newer ones of their
// topic, since it opened).
class FreshnessAudit {
public:
    explicit FreshnessAudit(AuditSink sink) : sink_(std::move(sink)) {}
    bool observe(const FreshnessAuditInputs& inputs, qint64 nowMs);

private:
    AuditSink sink_;
    QString lastKey_;
};

// Watches the event loop of the thread it lives on through a timer due every
// kBeatMs: a beat that comes late means the loop was busy (or the process got
// no processor) for that long. A stall is the gap between two beats less
// kBeatMs, so stalls shorter than a beat go unseen and longer ones are measured
// to within a beat. On a loaded machine much of a stall can be time the thread
// waited for a processor; where the kernel reports the thread's running and
// waiting times (/proc/thread-self/schedstat) a stall is also split: less that
// wait it is what this process held its loop for (its own work, or waiting on
// something such as the X server), and of that, the time the thread ran.
// "SCADA_UI_STALL" is written once per window of beats (kWindowMs): "record",
// "at_ms" (ms since the Unix epoch), "window_ms" (the time the window's beats
// span), "beats", "max_stall_ms" (the window's longest), "stalls_over_100ms",
// "max_stall_own_ms" (the longest stall less the wait for a processor),
// "own_stalls_over_100ms", "max_stall_busy_ms" (the longest time the thread
// ran within one stall); the last three null or 0 when the kernel does not say.
// A steady loop therefore writes one line per window.
struct ThreadTimes {
    qint64 runMicros = -1;  // processor time so far; -1 unknown
    qint64 waitMicros = -1; // time runnable but waiting for a processor so far; -1 unknown
};

class UiStallMeter {
public:
    static constexpr qint64 kBeatMs = 20;
    static constexpr qint64 kWindowMs = 10000;
    static constexpr qint64 kNoticedStallMs = 100;

    explicit UiStallMeter(AuditSink sink, qint64 windowMs = kWindowMs)
        : sink_(std::move(sink)), windowMs_(windowMs) {}
    // One beat at `monotonicMicros` with the thread's times so far. Returns
    // whether it closed a window and wrote.
    bool beat(qint64 monotonicMicros, qint64 wallMs, ThreadTimes times = {});

private:
    AuditSink sink_;
    qint64 windowMs_;
    qint64 windowStart_ = -1;
    qint64 lastBeat_ = -1;
    ThreadTimes last_;
    qint64 beats_ = 0;
    qint64 maxStallMicros_ = 0;
    qint64 maxOwnStallMicros_ = -1;
    qint64 maxBusyMicros_ = -1;
    qint64 noticed_ = 0;
    qint64 ownNoticed_ = 0;
};

// Drives a UiStallMeter from a precise timer on the current thread (the UI
// thread when the page host creates it) until it is destroyed.
class UiStallAudit : public QObject {
public:
    explicit UiStallAudit(AuditSink sink, QObject* parent = nullptr,
                          qint64 windowMs = UiStallMeter::kWindowMs);
    ~UiStallAudit() override;

private:
    ThreadTimes threadTimes() const;

    int schedstat_ = -1; // the creating thread's /proc/thread-self/schedstat
    QTimer timer_;
    QElapsedTimer clock_;
    UiStallMeter meter_;
};

} // namespace talvero
