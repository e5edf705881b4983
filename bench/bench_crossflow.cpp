// Paint time of the crossflow drawing at 1920 x 1080, antialiased, with an
// advancing phase, after a warm-up; also while the page scrolls (the drawing
// moves by a few pixels every frame), at device pixel ratio 2, and the memory
// its cached layers take there.

#include "ui/drawings/crossflow.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace talvero;

namespace {

constexpr int kFrames = 600;
constexpr int kWarmUp = 30;

PlantSnapshot runningUnit() {
    SwitchStates switches;
    for (const auto& entry : switchLabels)
        switches[QString::fromUtf8(entry.id)] = true;
    return PlantSnapshot(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 70,
                         61.5, 72, 55, 0.3, 0.2, 10, true, switches,
                         SimulationSource::kRunningTemperatures);
}

// How far the page is scrolled at a frame: down and back up by 120 px, 3 px a
// frame, as a wheel or a dragged scroll bar moves it.
int scrolledBy(int frame) {
    const int step = (frame * 3) % 240;
    return step < 120 ? step : 240 - step;
}

// Milliseconds per frame, one entry per measured frame.
std::vector<double> run(double devicePixelRatio, bool scrolling = false) {
    const QSize logical(1920, 1080);
    QImage image(logical * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    const PlantSnapshot snapshot = runningUnit();
    std::vector<double> times;
    double phase = 0;
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        image.fill(QColor(0x09, 0x13, 0x1F));
        QElapsedTimer timer;
        timer.start();
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            if (scrolling)
                painter.translate(0, -scrolledBy(frame));
            MechanicalPainter(snapshot, phase).paint(painter, QSizeF(logical));
        }
        const double ms = timer.nsecsElapsed() / 1e6;
        if (frame >= kWarmUp)
            times.push_back(ms);
        phase += 1.0 / 60 * 480 / 60 / 10; // a tenth of the turbine's 8 turns per second
    }
    std::sort(times.begin(), times.end());
    return times;
}

double quantile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The first frame lays out every text; from the second on, none may be laid out.
    {
        QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        MechanicalPainter(runningUnit(), 0).paint(painter, QSizeF(1920, 1080));
    }
    const quint64 layoutsBefore = CrossflowPainter::textLayouts();
    const std::vector<double> times = run(1);
    const quint64 misses = CrossflowPainter::textLayouts() - layoutsBefore;
    const std::vector<double> scrolling = run(1, true);
    const std::vector<double> retina = run(2);
    // What the layers of a full-screen drawing on a high-density screen hold.
    const std::size_t cacheBytes = CrossflowPainter::layerCacheBytes();
    const std::vector<double> retinaScrolling = run(2, true);
    std::printf("crossflow_paint_median_ms %.3f ms\n", quantile(times, 0.5));
    std::printf("crossflow_paint_p95_ms %.3f ms\n", quantile(times, 0.95));
    std::printf("crossflow_scroll_paint_p95_ms %.3f ms\n", quantile(scrolling, 0.95));
    std::printf("crossflow_paint_median_ms_dpr2 %.3f ms\n", quantile(retina, 0.5));
    std::printf("crossflow_paint_p95_ms_dpr2 %.3f ms\n", quantile(retina, 0.95));
    std::printf("crossflow_scroll_paint_p95_ms_dpr2 %.3f ms\n", quantile(retinaScrolling, 0.95));
    std::printf("crossflow_cache_bytes_dpr2 %zu bytes\n", cacheBytes);
    std::printf("crossflow_text_misses_after_warmup %llu count\n",
                static_cast<unsigned long long>(misses));
    return 0;
}
