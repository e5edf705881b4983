#pragma once
// The HTTP side of station-sim: every endpoint of the management API, plus the
// /sim/... fault routes that tests of the client use (only with --faults).

#include "station.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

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
    // Every reply on `delayRoute` (a path without its query) leaves `delayMs` after
    // it was made, so that it reaches the client after whatever the client did
    // meanwhile. Guarded by `recordMutex`.
    std::string delayRoute;
    int delayMs = 0;
    int delaysLeft = -1;             // how many more replies are held back; -1: every one
    std::atomic<int> heldReplies{0}; // made and waiting to be sent now
    // GET /events as received: how many, and the last request target untouched
    // (path and query before any decoding), so tests see the client's encoding.
    std::atomic<int> eventsRequests{0};
    std::mutex targetMutex;
    std::string lastEventsTarget;
    bool countPosts = false; // set once before the server starts

    // Set by POST /sim/state, applied to every later /state document; and what
    // tests read back through /sim/stats. Guarded by `recordMutex`.
    std::mutex recordMutex;
    Json stateOverride = Json::object();
    std::map<std::string, int> stateByToken; // answered /state requests per bearer token
    std::map<std::string, int> posts;        // POST requests per path
};

void installRoutes(httplib::Server& server, Station& station, FaultControls& faults,
                   bool withFaults);

} // namespace stationsim
