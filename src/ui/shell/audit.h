#pragma once
// The page host's audit records: JSON lines on standard output, each with a
// "record" member naming its kind, written only when something they describe
// changed (render, layout) or once per 300 frames (frame timing), so a steady
// display writes nothing. Each kind is switched on by its environment variable
// being exactly "1". UI thread only.

#include "model/plant.h"
#include "ui/shell/dashboard_sources.h"

#include <QByteArray>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <functional>
#include <vector>

namespace talvero {

class LinuxDemoFrame;

inline constexpr const char* kRenderAuditVariable = "TALVERO_FRAME_AUDIT";
inline constexpr const char* kLayoutAuditVariable = "TALVERO_LAYOUT_AUDIT";
inline constexpr const char* kPerfAuditVariable = "TALVERO_PERF_AUDIT";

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

} // namespace talvero
