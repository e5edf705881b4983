// Paint cost of the electrical one-line diagram at full HD, as the page paints
// it on every animation tick: same snapshot, advancing phase.

#include "ui/drawings/schematics.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace talvero;

namespace {

constexpr int kWarmUp = 30;
constexpr int kFrames = 300;

// Sorts its own copy, so the caller's samples keep their frame order. The rank is rounded to the
// nearest: for 300 samples, 0.95 * 299 + 0.5 = 284.55 gives index 284, and p = 0.5 gives index
// 150. values must not be empty, or size() - 1 wraps around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index =
        std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// Holds the running count at the end of the warm-up first, then the difference by the end of the
// run. Each frameTimes call overwrites it, so main prints it before the direct run.
std::size_t textMissesAfterWarmUp = 0;

std::vector<double> frameTimes(const PlantSnapshot& snapshot, bool cached) {
    ElectricalPainter::setLayerCacheEnabled(cached);
    QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    times.reserve(kFrames);
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        image.fill(0xFF09131F);
        QElapsedTimer clock;
        // Started after the fill, so clearing the image is not counted; the block below destroys
        // the painter before the clock is read, so its closing work is.
        clock.start();
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            ElectricalPainter(snapshot, frame / 60.0).paint(painter, QSizeF(1920, 1080));
        }
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (frame >= kWarmUp)
            times.push_back(ms);
        if (frame == kWarmUp - 1)
            textMissesAfterWarmUp = ElectricalPainter::textLayoutMisses();
    }
    textMissesAfterWarmUp = ElectricalPainter::textLayoutMisses() - textMissesAfterWarmUp;
    return times;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    SimulationSource simulation;
    simulation.toggleSwitch(QStringLiteral("QS2"));
    const PlantSnapshot snapshot = simulation.snapshot();

    const auto times = frameTimes(snapshot, true);
    std::printf("electrical_paint_median_ms %.3f ms\n", percentile(times, 0.5));
    std::printf("electrical_paint_p95_ms %.3f ms\n", percentile(times, 0.95));
    std::printf("electrical_text_misses_after_warmup %zu texts\n", textMissesAfterWarmUp);
    // For comparison: every primitive drawn directly, as on a transformed painter.
    const auto direct = frameTimes(snapshot, false);
    std::printf("electrical_paint_direct_median_ms %.3f ms\n", percentile(direct, 0.5));
    // The setting is static, and the direct run left it off.
    ElectricalPainter::setLayerCacheEnabled(true);
    return 0;
}
