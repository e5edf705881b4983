#pragma once
// The HTTP side of station-sim: every endpoint of the management API, plus the
// /sim/... fault routes that tests of the client use (only with --faults).

#include "station.h"

#include <atomic>

namespace httplib {
class Server;
}

namespace stationsim {

struct FaultControls {
    std::atomic<int> stateDelayMs{0};
    std::atomic<int> stateRequests{0};
    std::atomic<int> stateInFlight{0};
    std::atomic<int> maxStateInFlight{0};
    std::atomic<bool> stopping{false};
};

void installRoutes(httplib::Server& server, Station& station, FaultControls& faults,
                   bool withFaults);

} // namespace stationsim
