// What the console costs while it is simply shown: the page host at 1920x1080
// in the local preview, the mechanical page for 10 s with the unit running and
// 10 s with it stopped, then the electrical page for 10 s with the unit
// running. Process CPU time (user + system, every thread) over wall time, in
// percent of one core; and how many frames were drawn meanwhile.

#include "bench_profile.h"
#include "services/preferences.h"
#include "ui/drawings/crossflow.h"
#include "ui/shell/audit.h"
#include "ui/shell/dashboard.h"
#include "ui/style/theme.h"

#include "model/plant.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

using namespace talvero;

namespace {

constexpr qint64 kSettleMs = 2000;
constexpr qint64 kMeasureMs = 10000;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Lets the event loop run (and sleep between events) for `ms`.
void runFor(qint64 ms) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Share {
    double percent;
    std::size_t frames;
    quint64 images; // of the crossflow drawing made meanwhile, still and moving parts
};

quint64 crossflowImages() {
    return CrossflowPainter::layerRenders() + CrossflowPainter::spriteRenders();
}

// Settles (layers made, pending work done), then measures.
Share measure(const std::size_t& frames) {
    runFor(kSettleMs);
    const std::size_t framesBefore = frames;
    const quint64 imagesBefore = crossflowImages();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(kMeasureMs);
    const double cpu = cpuSeconds() - cpuBefore;
    return {100 * cpu / (wall.nsecsElapsed() / 1e9), frames - framesBefore,
            crossflowImages() - imagesBefore};
}

} // namespace

int main(int argc, char** argv) {
    // The benchmark never touches the user's preferences or history.
    const talvero::bench::ThrowAwayProfile profile;
    QApplication::setOrganizationName(QStringLiteral("TALVERO"));
    QApplication::setApplicationName(QStringLiteral("TALVERO SCADA"));
    QApplication app(argc, argv);
    applyTheme(app);
    {
        Preferences preferences;
        preferences.setLocalDemo(true);
        preferences.sync();
    }

    Dashboard dashboard(0, std::nullopt, false);
    dashboard.resize(1920, 1080);
    std::size_t frames = 0;
    dashboard.setFrameTimingCallback(
        [&](const std::vector<FrameTiming>& batch) { frames += batch.size(); });
    dashboard.show();
    if (!dashboard.localPreview() || !dashboard.source()->running()) {
        std::fprintf(stderr, "not the running local preview\n");
        return 1;
    }

    const Share running = measure(frames);
    dashboard.source()->toggleRunning();
    const Share still = measure(frames);
    dashboard.source()->toggleRunning();
    dashboard.setPage(1);
    const Share electrical = measure(frames);

    std::printf("page_cpu_running_pct %.2f %%\n", running.percent);
    std::printf("page_cpu_still_pct %.2f %%\n", still.percent);
    std::printf("electrical_cpu_running_pct %.2f %%\n", electrical.percent);
    std::printf("page_frames_running %zu frames\n", running.frames);
    std::printf("page_frames_still %zu frames\n", still.frames);
    std::printf("electrical_frames_running %zu frames\n", electrical.frames);
    std::printf("page_images_made_running %llu count\n",
                static_cast<unsigned long long>(running.images));
    return 0;
}
