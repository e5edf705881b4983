// The administration page, signed in to the stand-in station with a full state
// document, at 1280x800, while the telemetry link notifies 100 times a second
// (as under the demo stream): the time of one rebuild of the page host on
// page 3, and of one full repaint of the window. Also a rebuild in which the
// page has something to change, repaints while the operator scrolls, and the
// same at device pixel ratio 2 (a second run of this program with Qt's scale
// factor 2, started by the first).

#include "bench_profile.h"
#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "support/station_sim_fixture.h"
#include "ui/shell/audit.h"
#include "ui/shell/dashboard.h"
#include "ui/style/theme.h"
#include "ui/widgets/controls.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <vector>

using namespace talvero;
using namespace talvero::testing;

namespace {

constexpr int kWarmUp = 30;
constexpr int kNotifications = 600; // 6 s at 100 a second
constexpr int kChanged = 300;
constexpr int kScrollSteps = 300;
constexpr qint64 kTimeLimitMs = 90000;
constexpr const char* kChildFlag = "--dpr2-child";

qint64 micros(const QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1000;
}

// Everything the cards read, with the members the stand-in keeps constant set.
Json fullStateOverrides() {
    return Json{{"error", "Архив: диск почти заполнен"},
                {"control", {{"error", "HTTPS-канал не поднят"}}},
                {"observer",
                 {{"mqtt_connected", true},
                  {"archive_ready", true},
                  {"buffer_full", true},
                  {"last_history_ack", "2024-05-01T10:00:00"}}},
                {"pending_history", 12},
                {"default_password", true}};
}

int measure(const char* suffix) {
    StationSim sim;
    if (!sim.ready()) {
        std::fprintf(stderr, "station-sim did not start: %s\n", qPrintable(sim.output()));
        return 1;
    }
    ServerConsole probe;
    finish(probe.requestAt(sim.httpUrl(), "/sim/state", fullStateOverrides(), false));

    Dashboard dashboard(3, std::nullopt, false);
    dashboard.resize(1280, 800);
    dashboard.show();
    QElapsedTimer clock;
    clock.start();
    if (!waitUntil([&] { return !dashboard.console()->clientId().isEmpty(); })) {
        std::fprintf(stderr, "the page host did not start\n");
        return 1;
    }
    finish(dashboard.console()->login(sim.httpUrl(), "admin", "kerbo"));
    // Everything open that the operator can open on this page.
    if (auto* group = dashboard.findChild<ExpandableGroup*>("backup-group"))
        group->setExpanded(true);
    waitUntil([] { return false; }, std::chrono::milliseconds(300));

    DashboardLink* link = dashboard.link();
    ServerConsole* console = dashboard.console();
    std::vector<qint64> rebuild, raster, changed, scroll;
    int ticks = 0;
    QTimer notifier;
    notifier.setTimerType(Qt::PreciseTimer);
    notifier.setInterval(10);
    QObject::connect(&notifier, &QTimer::timeout, [&] {
        ++ticks;
        const bool measuring = ticks > kWarmUp;
        QElapsedTimer timer;
        timer.start();
        if (ticks <= kWarmUp + kNotifications) {
            // The steady case: a batch arrived, nothing on this page changes.
            link->notifyListeners();
            if (measuring)
                rebuild.push_back(micros(timer));
        } else {
            // Something to show: the scope switch and the run-state line change.
            console->setControlServer(!console->controlServer());
            changed.push_back(micros(timer));
        }
        timer.restart();
        dashboard.repaint();
        if (measuring)
            raster.push_back(micros(timer));
    });
    notifier.start();
    while (int(changed.size()) < kChanged && clock.elapsed() < kTimeLimitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    notifier.stop();

    // The operator scrolls through the page while the link keeps notifying.
    QScrollBar* bar = dashboard.pageScroll()->verticalScrollBar();
    const int range = std::max(1, bar->maximum());
    for (int step = 0; step < kScrollSteps && clock.elapsed() < kTimeLimitMs; ++step) {
        bar->setValue((step * 37) % range);
        link->notifyListeners();
        QElapsedTimer timer;
        timer.start();
        dashboard.repaint();
        scroll.push_back(micros(timer));
        QCoreApplication::processEvents();
    }
    if (int(changed.size()) < kChanged || int(scroll.size()) < kScrollSteps) {
        std::fprintf(stderr, "ran out of time\n");
        return 1;
    }
    std::printf("admin_page_rebuild%s_p95_ms %.3f ms\n", suffix,
                FrameTimingAudit::percentile95Ms(rebuild));
    std::printf("admin_page_raster%s_p95_ms %.3f ms\n", suffix,
                FrameTimingAudit::percentile95Ms(raster));
    std::printf("admin_page_rebuild_changed%s_p95_ms %.3f ms\n", suffix,
                FrameTimingAudit::percentile95Ms(changed));
    std::printf("admin_page_scroll_raster%s_p95_ms %.3f ms\n", suffix,
                FrameTimingAudit::percentile95Ms(scroll));
    std::printf("admin_page_notifications%s %zu notifications\n", suffix, rebuild.size());
    std::fflush(stdout);
    dashboard.dispose();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool child = argc > 1 && QByteArray(argv[1]) == kChildFlag;
    if (child)
        qputenv("QT_SCALE_FACTOR", "2");
    // The benchmark never touches the user's preferences or history.
    const talvero::bench::ThrowAwayProfile profile;
    QApplication::setOrganizationName(QStringLiteral("TALVERO"));
    QApplication::setApplicationName(QStringLiteral("TALVERO SCADA"));
    QApplication app(argc, argv);
    applyTheme(app);

    if (child)
        return measure("_dpr2");
    const int status = measure("");
    if (status != 0)
        return status;
    QProcess dpr2;
    dpr2.setProcessChannelMode(QProcess::ForwardedChannels);
    dpr2.start(QCoreApplication::applicationFilePath(), {kChildFlag});
    if (!dpr2.waitForFinished(int(kTimeLimitMs) + 30000) || dpr2.exitCode() != 0) {
        std::fprintf(stderr, "the run at device pixel ratio 2 failed\n");
        return 1;
    }
    return 0;
}
