// Paint cost of the electrical one-line diagram, as the page paints it on every
// animation tick: same snapshot, advancing phase. A whole paint at full HD; a
// whole paint of the page's diagram in a full-HD window (as scrolling, a resize
// or an expose has it) and a tick's repaint of what changed there (the moving
// dots: the changed region as the system clip, as a widget's repaint has it),
// these two at device pixel ratios 1 and 2.

#include "ui/drawings/schematics.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace talvero;

namespace {

constexpr int kWarmUp = 30;
constexpr int kFrames = 300;
// The page's pace: a turn of the phase in 3 s at 60 frames a second.
constexpr double kTurnPerFrame = 1.0 / 180;
// The diagram on the electrical page in a full-HD window (the page at its
// widest, within its panel).
const QSize kPageDiagram(1478, 480);
const QColor kPanel(0x11, 0x22, 0x33);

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

std::vector<double> frameTimes(const PlantSnapshot& snapshot, bool cached, QSize size, double dpr) {
    ElectricalPainter::setLayerCacheEnabled(cached);
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    std::vector<double> times;
    times.reserve(kFrames);
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        image.fill(0xFF09131F);
        QElapsedTimer clock;
        clock.start();
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            ElectricalPainter(snapshot, frame / 60.0).paint(painter, QSizeF(size));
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

// A tick as the drawing widget has it: the changed region asked for, then
// repainted under it (the panel colour, then the diagram), in microseconds.
std::vector<double> tickTimes(const PlantSnapshot& snapshot, double dpr) {
    ElectricalPainter::setLayerCacheEnabled(true);
    const QSizeF size(kPageDiagram);
    QImage image(kPageDiagram * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(kPanel);
    std::vector<double> times;
    times.reserve(kFrames);
    // The page asks one painter of its snapshot what changed, on every tick.
    const ElectricalPainter changes(snapshot, 0);
    double phase = 0;
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        const double next = phase + kTurnPerFrame;
        QElapsedTimer clock;
        clock.start();
        const QRegion changed = changes.changedBetween(size, phase, next);
        // The system clip is in device pixels and set before the painter begins.
        QRegion inDevice;
        for (const QRect& rect : changed)
            inDevice |= QRect(rect.topLeft() * dpr, rect.size() * dpr);
        image.paintEngine()->setSystemClip(inDevice);
        {
            QPainter painter(&image);
            painter.fillRect(QRectF(QPointF(), size), kPanel);
            painter.setRenderHint(QPainter::Antialiasing);
            ElectricalPainter(snapshot, next).paint(painter, size);
        }
        image.paintEngine()->setSystemClip(QRegion());
        const double us = double(clock.nsecsElapsed()) / 1e3;
        if (frame >= kWarmUp)
            times.push_back(us);
        phase = next;
    }
    return times;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    SimulationSource simulation;
    simulation.toggleSwitch(QStringLiteral("QS2"));
    const PlantSnapshot snapshot = simulation.snapshot();

    const QSize fullHd(1920, 1080);
    const auto times = frameTimes(snapshot, true, fullHd, 1);
    std::printf("electrical_paint_median_ms %.3f ms\n", percentile(times, 0.5));
    std::printf("electrical_paint_p95_ms %.3f ms\n", percentile(times, 0.95));
    std::printf("electrical_text_misses_after_warmup %zu texts\n", textMissesAfterWarmUp);
    // For comparison: every primitive drawn directly, as on a transformed painter.
    const auto direct = frameTimes(snapshot, false, fullHd, 1);
    std::printf("electrical_paint_direct_median_ms %.3f ms\n", percentile(direct, 0.5));

    for (const double dpr : {1.0, 2.0}) {
        const char* ratio = dpr == 1 ? "" : "_dpr2";
        const auto whole = frameTimes(snapshot, true, kPageDiagram, dpr);
        std::printf("electrical_page_paint%s_median_ms %.3f ms\n", ratio, percentile(whole, 0.5));
        const auto ticks = tickTimes(snapshot, dpr);
        std::printf("electrical_tick%s_median_us %.1f us\n", ratio, percentile(ticks, 0.5));
        std::printf("electrical_tick%s_p95_us %.1f us\n", ratio, percentile(ticks, 0.95));
    }
    ElectricalPainter::setLayerCacheEnabled(true);
    return 0;
}
