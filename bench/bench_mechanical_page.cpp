// Page 0 at 1920x1080 in the local preview: 600 animation frames timed the way
// the frame-timing record times them (build: the host's work between frames;
// raster: repainting and flushing the window). Prints the two 95th percentiles.

#include "bench_profile.h"
#include "services/preferences.h"
#include "ui/shell/audit.h"
#include "ui/shell/dashboard.h"
#include "ui/style/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <vector>

using namespace talvero;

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

    constexpr std::size_t kWarmUpFrames = 30;
    constexpr std::size_t kFrames = 600;
    constexpr qint64 kTimeLimitMs = 60000;

    Dashboard dashboard(0, std::nullopt, false);
    dashboard.resize(1920, 1080);
    std::vector<FrameTiming> timings;
    std::size_t seen = 0;
    dashboard.setFrameTimingCallback([&](const std::vector<FrameTiming>& batch) {
        for (const FrameTiming& timing : batch)
            if (seen++ >= kWarmUpFrames && timings.size() < kFrames)
                timings.push_back(timing);
    });
    dashboard.show();

    QElapsedTimer clock;
    clock.start();
    while (timings.size() < kFrames && clock.elapsed() < kTimeLimitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (timings.size() < kFrames) {
        std::fprintf(stderr, "only %zu frames in %lld ms\n", timings.size(),
                     static_cast<long long>(kTimeLimitMs));
        return 1;
    }

    std::vector<qint64> build;
    std::vector<qint64> raster;
    for (const FrameTiming& timing : timings) {
        build.push_back(timing.buildMicros);
        raster.push_back(timing.rasterMicros);
    }
    std::printf("mechanical_page_raster_p95_ms %.3f ms\n",
                FrameTimingAudit::percentile95Ms(raster));
    std::printf("mechanical_page_build_p95_ms %.3f ms\n", FrameTimingAudit::percentile95Ms(build));
    std::printf("mechanical_page_frames %zu frames\n", timings.size());
    return 0;
}
