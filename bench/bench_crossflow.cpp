// Paint time of the crossflow drawing at 1920 x 1080, antialiased, with an
// advancing phase, after a warm-up; also while the page scrolls (the drawing
// moves by a few pixels every frame), while the window is resized (every frame
// a new size), at device pixel ratio 2, and the memory its cached layers take
// there. The warm-up is the first turn, over which the
// images of the moving parts are made: its frames are given apart.
//
// The first paint of a process, with every class-level cache empty, is timed
// in fresh processes (this program started again with "--first-paint <ratio>"):
// Qt's own font and glyph caches start as cold as the console's do.

#include "bench_stats.h"
#include "ui/drawings/crossflow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace talvero;
using talvero::bench::quantile;

namespace {

constexpr int kFrames = 600;
// A tenth of the turbine's 8 turns per second: 75 frames a turn.
constexpr double kPhaseStep = 1.0 / 60 * 480 / 60 / 10;
constexpr int kWarmUp = 76;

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

struct Times {
    std::vector<double> warmUp;   // milliseconds per frame of the first turn, sorted
    std::vector<double> measured; // and of those after it
};

Times run(double devicePixelRatio, bool scrolling = false) {
    const QSize logical(1920, 1080);
    QImage image(logical * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    const PlantSnapshot snapshot = runningUnit();
    Times times;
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
        (frame >= kWarmUp ? times.measured : times.warmUp).push_back(ms);
        phase += kPhaseStep;
    }
    std::sort(times.warmUp.begin(), times.warmUp.end());
    std::sort(times.measured.begin(), times.measured.end());
    return times;
}

// Milliseconds for one paint of the whole drawing at `logical` size into a
// fresh image of the page's background, as a new size or a fresh process has it.
double paintWhole(const PlantSnapshot& snapshot, double phase, QSize logical, double devicePixelRatio) {
    QImage image(logical * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(QColor(0x09, 0x13, 0x1F));
    QElapsedTimer timer;
    timer.start();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    MechanicalPainter(snapshot, phase).paint(painter, QSizeF(logical));
    painter.end();
    return timer.nsecsElapsed() / 1e6;
}

// A window's corner dragged: from full screen, every frame 12 px narrower and
// 6 px lower, so that every paint is of a new size and makes its images anew
// (the texts are laid out by then). Milliseconds per frame, sorted.
constexpr int kResizeFrames = 40;

std::vector<double> resizing(double devicePixelRatio) {
    const PlantSnapshot snapshot = runningUnit();
    std::vector<double> times;
    double phase = 0;
    for (int frame = 0; frame < kResizeFrames; ++frame) {
        times.push_back(paintWhole(snapshot, phase, QSize(1920 - 12 * frame, 1080 - 6 * frame),
                                   devicePixelRatio));
        phase += kPhaseStep;
    }
    std::sort(times.begin(), times.end());
    return times;
}

constexpr int kFreshStarts = 10;

// In a fresh process: the first paint of a full-screen drawing. The console
// has laid out its widgets' texts in Inter by then, so the font database is
// loaded first; the drawing's own texts, sizes and images are not.
int firstPaint(int argc, char** argv, double devicePixelRatio) {
    QGuiApplication app(argc, argv);
    QFontMetricsF(QFont(QStringLiteral("Inter"))).horizontalAdvance(QStringLiteral("Канал"));
    std::printf("%.3f\n", paintWhole(runningUnit(), 0.37, QSize(1920, 1080), devicePixelRatio));
    return 0;
}

// The median of the first paint over fresh processes; negative when one fails.
double freshFirstPaint(double devicePixelRatio) {
    std::vector<double> times;
    for (int run = 0; run < kFreshStarts; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--first-paint"), QString::number(devicePixelRatio)});
        if (!child.waitForFinished(30000) || child.exitCode() != 0)
            return -1;
        bool ok = false;
        const double ms = child.readAllStandardOutput().trimmed().toDouble(&ok);
        if (!ok)
            return -1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return quantile(times, 0.5);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--first-paint") == 0)
        return firstPaint(argc, argv, std::atof(argv[2]));
    QGuiApplication app(argc, argv);
    const double firstMs = freshFirstPaint(1);
    const double firstMsRetina = freshFirstPaint(2);
    if (firstMs < 0 || firstMsRetina < 0) {
        std::fprintf(stderr, "a first paint failed\n");
        return 1;
    }
    // The first frame lays out every text; from the second on, none may be laid out.
    {
        QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        MechanicalPainter(runningUnit(), 0).paint(painter, QSizeF(1920, 1080));
    }
    const quint64 layoutsBefore = CrossflowPainter::textLayouts();
    const Times times = run(1);
    const quint64 misses = CrossflowPainter::textLayouts() - layoutsBefore;
    const std::size_t spriteBytes = CrossflowPainter::spriteCacheBytes();
    const Times scrolling = run(1, true);
    const quint64 spritesBefore = CrossflowPainter::spriteRenders();
    const Times retina = run(2);
    const quint64 retinaSprites = CrossflowPainter::spriteRenders() - spritesBefore;
    // What the images of a full-screen drawing on a high-density screen hold.
    const std::size_t cacheBytes = CrossflowPainter::layerCacheBytes();
    const std::size_t retinaSpriteBytes = CrossflowPainter::spriteCacheBytes();
    const Times retinaScrolling = run(2, true);
    const std::vector<double> resized = resizing(1);
    const std::vector<double> retinaResized = resizing(2);
    std::printf("crossflow_first_paint_ms %.3f ms\n", firstMs);
    std::printf("crossflow_first_paint_ms_dpr2 %.3f ms\n", firstMsRetina);
    std::printf("crossflow_paint_median_ms %.3f ms\n", quantile(times.measured, 0.5));
    std::printf("crossflow_paint_p95_ms %.3f ms\n", quantile(times.measured, 0.95));
    std::printf("crossflow_first_turn_paint_p95_ms %.3f ms\n", quantile(times.warmUp, 0.95));
    std::printf("crossflow_scroll_paint_p95_ms %.3f ms\n", quantile(scrolling.measured, 0.95));
    std::printf("crossflow_paint_median_ms_dpr2 %.3f ms\n", quantile(retina.measured, 0.5));
    std::printf("crossflow_paint_p95_ms_dpr2 %.3f ms\n", quantile(retina.measured, 0.95));
    std::printf("crossflow_first_turn_paint_p95_ms_dpr2 %.3f ms\n", quantile(retina.warmUp, 0.95));
    std::printf("crossflow_scroll_paint_p95_ms_dpr2 %.3f ms\n",
                quantile(retinaScrolling.measured, 0.95));
    std::printf("crossflow_resize_paint_median_ms %.3f ms\n", quantile(resized, 0.5));
    std::printf("crossflow_resize_paint_p95_ms %.3f ms\n", quantile(resized, 0.95));
    std::printf("crossflow_resize_paint_median_ms_dpr2 %.3f ms\n", quantile(retinaResized, 0.5));
    std::printf("crossflow_resize_paint_p95_ms_dpr2 %.3f ms\n", quantile(retinaResized, 0.95));
    std::printf("crossflow_cache_bytes_dpr2 %zu bytes\n", cacheBytes);
    std::printf("crossflow_sprite_bytes %zu bytes\n", spriteBytes);
    std::printf("crossflow_sprite_bytes_dpr2 %zu bytes\n", retinaSpriteBytes);
    std::printf("crossflow_sprites_made_dpr2 %llu count\n",
                static_cast<unsigned long long>(retinaSprites));
    std::printf("crossflow_text_misses_after_warmup %llu count\n",
                static_cast<unsigned long long>(misses));
    return 0;
}
