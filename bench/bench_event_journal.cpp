// The event journal page while the telemetry link floods it with notifications:
// 200 server rows from the stand-in station server, a real Mosquitto and a
// publisher process sending as fast as the broker takes it, the page in a
// 1280x800 scrolling window. One rebuild is the page's own work on one
// notification plus the relayout it causes. Wall-clock figures (_ms) and the
// UI thread's own processor time (_cpu_ms, which the load of other processes
// on the machine does not inflate).
//
//   journal_rebuild_p95_ms        server rows shown, a link notification per MQTT batch
//   journal_local_rebuild_p95_ms  local traffic shown (200 entries), new entries per batch
//   journal_local_rebuild_max_ms  the same, the slowest: a rebuild that refilled the list
//   journal_rows_replace_p95_ms   all 200 server rows replaced (a filter change)
//   journal_scroll_raster_p95_ms  one frame of the scrolled page at device pixel ratio 2

#include "bench_profile.h"
#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "support/mosquitto_broker.h"
#include "support/station_sim_fixture.h"
#include "ui/pages/event_journal.h"
#include "ui/style/theme.h"
#include "ui/widgets/text_cards.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace talvero;
using namespace talvero::testing;

namespace {

constexpr long kMessages = 40000;
constexpr int kPublishSeconds = 60;
constexpr int kMaxSamples = 20000;

double p95(std::vector<double> samples) {
    if (samples.empty())
        return -1;
    std::sort(samples.begin(), samples.end());
    return samples[std::size_t(std::lround((samples.size() - 1) * 0.95))];
}

double largest(const std::vector<double>& samples) {
    return samples.empty() ? -1 : *std::max_element(samples.begin(), samples.end());
}

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
    void clear() {
        wall.clear();
        cpu.clear();
    }
};

// Times what the page does on every `changed` of `source`: one connection made
// before the page's and one after it, the later one also running the relayout.
class Stopwatch {
public:
    template <typename Source, typename Signal>
    void before(Source* source, Signal signal) {
        QObject::connect(source, signal, [this] {
            clock_.start();
            cpuStart_ = threadCpuMs();
        });
    }
    template <typename Source, typename Signal>
    void after(Source* source, Signal signal) {
        QObject::connect(source, signal, [this] {
            if (!armed || !clock_.isValid())
                return;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (int(samples.wall.size()) < kMaxSamples) {
                samples.wall.push_back(clock_.nsecsElapsed() / 1e6);
                samples.cpu.push_back(threadCpuMs() - cpuStart_);
            }
        });
    }
    bool armed = false;
    Samples samples;

private:
    QElapsedTimer clock_;
    double cpuStart_ = 0;
};

bool flood(MosquittoBroker& broker) {
    QProcess publisher;
    publisher.setProgram(buildPath(QStringLiteral("bench/mqtt_publisher")));
    publisher.setArguments({QString::number(broker.plainPort), QString::number(kMessages),
                            QString::number(kPublishSeconds)});
    publisher.start();
    if (!publisher.waitForStarted(5000))
        return false;
    return waitUntil([&] { return publisher.state() == QProcess::NotRunning; },
                     std::chrono::seconds(kPublishSeconds + 10));
}

} // namespace

int main(int argc, char** argv) {
    // The login below would otherwise store the stand-in's address as the user's station.
    const talvero::bench::ThrowAwayProfile profile;
    QApplication app(argc, argv);
    applyTheme(app);
    StationSim sim;
    MosquittoBroker broker;
    if (!sim.ready() || !broker.start()) {
        std::fprintf(stderr, "station-sim or mosquitto did not start\n%s\n", qPrintable(sim.output()));
        return 1;
    }
    ServerConsole console;
    finish(console.login(sim.httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
    const char* severities[] = {"info", "info", "warning", "error"};
    Json rows = Json::array();
    for (int i = 0; i < 400; ++i)
        rows.push_back(Json{{"ts", 1767225600.0 + i * 0.731},
                            {"origin", "ST1"},
                            {"category", i % 2 ? "mqtt" : "alarm"},
                            {"severity", severities[i % 4]},
                            {"direction", "in"},
                            {"topic", "scada/ST1/telemetry/unit/t" + std::to_string(i % 8)},
                            {"payload", "{\"value\":" + std::to_string(40 + i % 30) +
                                            ",\"unit\":\"°C\",\"quality\":\"good\"}"}});
    finish(console.requestAt(sim.httpUrl(), QStringLiteral("/sim/events"),
                             Json{{"clear", true}, {"rows", rows}}, false));

    DashboardLink link;
    Json settings = DashboardLink::defaultSettings();
    settings["port"] = broker.plainPort;
    settings["filters"] = Json::array({"bench/#"});
    finish(link.connect(settings, QString()));

    Stopwatch linkWatch;
    linkWatch.before(&link, &DashboardLink::changed);
    Stopwatch consoleWatch;
    consoleWatch.before(&console, &ServerConsole::changed);
    PageContext context;
    context.console = &console;
    context.link = &link;
    QScrollArea window;
    window.setWidgetResizable(true);
    window.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new EventJournal(context);
    window.setWidget(page);
    linkWatch.after(&link, &DashboardLink::changed);
    consoleWatch.after(&console, &ServerConsole::changed);
    window.resize(1280, 800);
    window.show();
    if (!waitUntil([&] { return page->serverRows()->count() == 200; })) {
        std::fprintf(stderr, "the server rows did not arrive\n");
        return 1;
    }

    linkWatch.armed = true;
    if (!flood(broker))
        return 1;
    const Samples serverShown = linkWatch.samples;
    linkWatch.samples.clear();

    page->localSwitch()->setChecked(true);
    QApplication::processEvents();
    if (!flood(broker))
        return 1;
    const Samples localShown = linkWatch.samples;
    linkWatch.armed = false;
    page->localSwitch()->setChecked(false);
    QApplication::processEvents();

    // A filter change replaces every row: alarm and mqtt rows alternate.
    consoleWatch.armed = true;
    Samples replaced;
    for (int i = 0; i < 20; ++i) {
        consoleWatch.samples.clear();
        const int index = i % 2 ? 1 : 2;
        page->categoryMenu()->setCurrentIndex(index);
        const std::string category = utf8(EventJournal::categories().at(index));
        const bool arrived = waitUntil([&] {
            const Json& events = console.events();
            return !events.empty() && events.front()["category"] == category &&
                   !consoleWatch.samples.wall.empty();
        });
        if (arrived) {
            replaced.wall.push_back(largest(consoleWatch.samples.wall));
            replaced.cpu.push_back(largest(consoleWatch.samples.cpu));
        }
    }
    consoleWatch.armed = false;

    // Scrolling through the rows, each frame drawn at device pixel ratio 2.
    std::vector<double> raster;
    QImage frame(window.size() * 2, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(2);
    QScrollBar* bar = window.verticalScrollBar();
    for (int i = 0; i < 60; ++i) {
        bar->setValue(bar->maximum() * i / 59);
        QApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        frame.fill(theme::kBackground);
        window.render(&frame);
        raster.push_back(clock.nsecsElapsed() / 1e6);
    }

    std::printf("journal_rebuild_p95_ms %.3f ms\n", p95(serverShown.wall));
    std::printf("journal_rebuild_cpu_p95_ms %.3f ms\n", p95(serverShown.cpu));
    std::printf("journal_rebuild_samples %zu count\n", serverShown.wall.size());
    std::printf("journal_local_rebuild_p95_ms %.3f ms\n", p95(localShown.wall));
    std::printf("journal_local_rebuild_cpu_p95_ms %.3f ms\n", p95(localShown.cpu));
    std::printf("journal_local_rebuild_max_ms %.3f ms\n", largest(localShown.wall));
    std::printf("journal_local_rebuild_cpu_max_ms %.3f ms\n", largest(localShown.cpu));
    std::printf("journal_local_rebuild_samples %zu count\n", localShown.wall.size());
    std::printf("journal_rows_replace_p95_ms %.3f ms\n", p95(replaced.wall));
    std::printf("journal_rows_replace_cpu_p95_ms %.3f ms\n", p95(replaced.cpu));
    std::printf("journal_scroll_raster_p95_ms %.3f ms\n", p95(raster));
    std::printf("journal_cards_made %d count\n", page->serverRows()->made() + page->localRows()->made());
    link.disconnect();
    return 0;
}
