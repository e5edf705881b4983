// The crossflow drawing as a live station drives it: the page's pace of 60
// frames a second, each tick repainting only what moved (the changed region
// as the system clip, as the drawing widget has it), and every 0.5 s a new
// snapshot from the demo publisher's own frames, in which the gate openings,
// the flows, the speeds and the temperatures move as they do on a plant. A
// snapshot that changes what is drawn repaints the whole drawing, as the
// page does. At 1920 x 1080, device pixel ratios 1 and 2.
//
// Figures per ratio: the wall time of the paints of a new snapshot (median,
// p95, max) and of every frame (p95); the CPU time those paints take on
// every thread of the process (the pool's workers included); the share of
// a core the drawing takes at this pace, all work after the paints
// included; and the allocations of a megabyte or more per new snapshot
// (images of the whole drawing among them).

#include "ui/drawings/crossflow.h"
#include "bench_stats.h"
#include "ui/shell/dashboard_sources.h"

#include "common/json.h"
#include "demo_frame.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace talvero;
using talvero::bench::quantile;

// Every allocation of a megabyte or more while `countingLarge` is set (on
// any thread: the drawing's workers too): the images of the whole drawing
// are such, and glibc serves blocks that large from the heap too once it has
// given a few back, so its high-water mark and the process's RSS step up
// when they come in bursts.
namespace {
constexpr std::size_t kLarge = std::size_t(1) << 20;
std::atomic<bool> countingLarge = false;
std::atomic<std::size_t> largeCount = 0;
std::atomic<std::size_t> largeBytes = 0;
} // namespace

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
    if (size >= kLarge && countingLarge.load(std::memory_order_relaxed)) {
        largeCount.fetch_add(1, std::memory_order_relaxed);
        largeBytes.fetch_add(size, std::memory_order_relaxed);
    }
    return __libc_malloc(size);
}

namespace {

const QSize kLogical(1920, 1080);
const QColor kPanel(0x11, 0x22, 0x33);
constexpr double kFramesPerSecond = 60;
// The demo publisher at its fastest period.
constexpr double kSnapshotSeconds = 0.5;
constexpr int kFramesPerSnapshot = static_cast<int>(kFramesPerSecond * kSnapshotSeconds);
// The drawing turns once in 5 s at the nominal speed.
constexpr double kTurnsPerSecond = 0.2;
// One turn first, over which the moving parts' images are made; then the
// measured snapshots.
constexpr int kWarmUpSnapshots = 10;
constexpr int kMeasuredSnapshots = 100;
// Some time into the publisher's run, where its slow swings are under way.
constexpr double kStartSeconds = 1000;

class FrameTags : public TagValues {
public:
    explicit FrameTags(const Json& frame) : tags_(frame.at("tags")) {}
    double value(std::string_view key) const override {
        const auto it = tags_.find(std::string(key));
        return it != tags_.end() && it->is_number() ? it->get<double>()
                                                    : std::numeric_limits<double>::quiet_NaN();
    }

private:
    const Json& tags_;
};

// The snapshots the console assembles from the publisher's frames, one per period.
std::vector<PlantSnapshot> demoSnapshots(int count) {
    const stationsim::DemoStream stream{"ges-01", "bench", "bench-host", kSnapshotSeconds};
    std::vector<PlantSnapshot> snapshots;
    for (int k = 0; k < count; ++k) {
        const double t = kStartSeconds + k * kSnapshotSeconds;
        const Json frame = stationsim::demoFrame(stream, k, t, 1.7e9 + t);
        snapshots.push_back(assembleSnapshot(FrameTags(frame), true));
    }
    return snapshots;
}

double cpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Figures {
    std::vector<double> changeWallMs; // paints of a new snapshot
    std::vector<double> changeCpuMs;
    std::vector<double> frameWallMs; // every frame
    double cpuPercent = 0;           // of one core, at the page's pace
    double largePerChange = 0;
    double largeMegabytesPerChange = 0;
};

Figures live(const std::vector<PlantSnapshot>& snapshots, double dpr) {
    QImage image(kLogical * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(kPanel);
    const QSizeF size(kLogical);
    Figures figures;
    std::optional<PlantSnapshot> drawn;
    double drawnPhase = 0;
    double cpuAtStart = 0;
    int changes = 0;
    const int frames = static_cast<int>(snapshots.size()) * kFramesPerSnapshot;
    const int warmUpFrames = kWarmUpSnapshots * kFramesPerSnapshot;
    for (int frame = 0; frame < frames; ++frame) {
        const bool measured = frame >= warmUpFrames;
        if (frame == warmUpFrames) {
            QThreadPool::globalInstance()->waitForDone();
            cpuAtStart = cpuMs();
            largeCount = 0;
            largeBytes = 0;
        }
        const double phase = kTurnsPerSecond * frame / kFramesPerSecond;
        bool whole = !drawn;
        if (frame % kFramesPerSnapshot == 0) {
            const PlantSnapshot& next = snapshots[frame / kFramesPerSnapshot];
            if (!drawn || !CrossflowPainter::samePicture(*drawn, next)) {
                drawn = next;
                whole = true;
            }
        }
        QRegion clip;
        if (!whole) {
            // What a tick changed, in device pixels.
            const QRegion changed =
                CrossflowPainter(*drawn, 0).changedBetween(size, drawnPhase, phase);
            for (const QRect& rect : changed)
                clip |= QRect(rect.topLeft() * dpr, rect.size() * dpr);
        }
        // The widget takes the phase on every tick, drawn or not.
        drawnPhase = phase;
        if (!whole && clip.isEmpty())
            continue;
        const double cpuBefore = cpuMs();
        QElapsedTimer wall;
        wall.start();
        image.paintEngine()->setSystemClip(clip);
        {
            QPainter painter(&image);
            painter.fillRect(QRectF(QPointF(), size), kPanel);
            painter.setRenderHint(QPainter::Antialiasing);
            // The drawing's own: the panel's fill under a clip makes Qt
            // allocate too, as it does under the widget's.
            countingLarge = measured;
            MechanicalPainter(*drawn, phase).paint(painter, size);
            countingLarge = false;
        }
        image.paintEngine()->setSystemClip(QRegion());
        const double wallMs = wall.nsecsElapsed() / 1e6;
        const double cpu = cpuMs() - cpuBefore;
        if (!measured)
            continue;
        figures.frameWallMs.push_back(wallMs);
        if (whole) {
            ++changes;
            figures.changeWallMs.push_back(wallMs);
            figures.changeCpuMs.push_back(cpu);
        }
    }
    QThreadPool::globalInstance()->waitForDone();
    const double seconds = (frames - warmUpFrames) / kFramesPerSecond;
    figures.cpuPercent = (cpuMs() - cpuAtStart) / 10 / seconds;
    figures.largePerChange = double(largeCount) / std::max(1, changes);
    figures.largeMegabytesPerChange = double(largeBytes) / (1 << 20) / std::max(1, changes);
    return figures;
}

void print(const Figures& figures, const char* suffix) {
    std::printf("crossflow_live_paint_median_ms%s %.3f ms\n", suffix,
                quantile(figures.changeWallMs, 0.5));
    std::printf("crossflow_live_paint_p95_ms%s %.3f ms\n", suffix,
                quantile(figures.changeWallMs, 0.95));
    std::printf("crossflow_live_paint_max_ms%s %.3f ms\n", suffix,
                quantile(figures.changeWallMs, 1));
    std::printf("crossflow_live_paint_cpu_median_ms%s %.3f ms\n", suffix,
                quantile(figures.changeCpuMs, 0.5));
    std::printf("crossflow_live_paint_cpu_p95_ms%s %.3f ms\n", suffix,
                quantile(figures.changeCpuMs, 0.95));
    std::printf("crossflow_live_frame_p95_ms%s %.3f ms\n", suffix,
                quantile(figures.frameWallMs, 0.95));
    std::printf("crossflow_live_cpu_pct%s %.2f %%\n", suffix, figures.cpuPercent);
    std::printf("crossflow_live_large_allocs_per_change%s %.2f count\n", suffix,
                figures.largePerChange);
    std::printf("crossflow_live_large_alloc_mb_per_change%s %.2f MB\n", suffix,
                figures.largeMegabytesPerChange);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const std::vector<PlantSnapshot> snapshots =
        demoSnapshots(kWarmUpSnapshots + kMeasuredSnapshots);
    const Figures plain = live(snapshots, 1);
    const Figures retina = live(snapshots, 2);
    print(plain, "");
    print(retina, "_dpr2");
    return 0;
}
