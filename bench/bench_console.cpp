// Round trips of the station API client against the stand-in station server
// on loopback: an unauthenticated /health and an authenticated /state refresh.

#include "bench_profile.h"
#include "services/console.h"
#include "support/station_sim_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <cstdio>

using namespace talvero;
using namespace talvero::testing;

namespace {

// Runs `rounds` sequential calls on a plain event loop, so that the figure holds
// the exchange and not a polling interval. Returns milliseconds per call.
template <typename Call>
double timed(int rounds, Call call) {
    QEventLoop loop;
    QElapsedTimer clock;
    auto driver = [](int count, Call step, QEventLoop& l) -> QCoro::Task<> {
        try {
            for (int i = 0; i < count; ++i)
                co_await step();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        l.quit();
    };
    clock.start();
    driver(rounds, call, loop);
    loop.exec();
    return clock.nsecsElapsed() / 1e6 / rounds;
}

} // namespace

int main(int argc, char** argv) {
    // The login below would otherwise store the stand-in's address as the user's station.
    const talvero::bench::ThrowAwayProfile profile;
    QCoreApplication app(argc, argv);
    StationSim sim;
    if (!sim.ready()) {
        std::fprintf(stderr, "station-sim did not start\n%s\n", qPrintable(sim.output()));
        return 1;
    }
    ServerConsole console;
    constexpr int kRounds = 200;

    const QString url = sim.httpUrl();
    finish(console.inspectEndpoint(url)); // warm-up: the first connection
    const double health = timed(kRounds, [&] { return console.inspectEndpoint(url); });
    std::printf("console_health_roundtrip_ms %.3f ms\n", health);

    finish(console.login(url, QStringLiteral("admin"), QStringLiteral("kerbo")));
    const double state = timed(kRounds, [&] { return console.refresh(); });
    std::printf("console_state_refresh_ms %.3f ms\n", state);
    finish(console.logout());
    return 0;
}
