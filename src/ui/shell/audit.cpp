#include "ui/shell/audit.h"

#include "common/json.h"
#include "model/linux_demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace talvero {

namespace {

Json finiteOrNull(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

} // namespace

AuditSink standardOutputSink() {
    return [](const QByteArray& line) {
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

bool auditEnabled(const char* variable) {
    return qgetenv(variable) == "1";
}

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

bool FrameTimingAudit::record(const std::vector<FrameTiming>& batch, int page, bool demoFresh) {
    if (page != 0 || !demoFresh)
        return false;
    timings_.insert(timings_.end(), batch.begin(), batch.end());
    if (timings_.size() < kFramesPerRecord)
        return false;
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

} // namespace talvero
