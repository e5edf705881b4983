#pragma once
// One frame of the demo publisher (schema "talvero.demo.v4"): a small model of
// the unit whose numbers stay consistent the way receivers check them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace stationsim {

struct DemoStream {
    std::string station;
    std::string streamId;
    std::string hostname;
    double intervalSeconds = 1.0;
};

// `modelSeconds` since the publisher started; `sentAt` in seconds since the Unix epoch.
nlohmann::ordered_json demoFrame(const DemoStream& stream, std::int64_t sequence,
                                 double modelSeconds, double sentAt);

std::string demoTopic(const std::string& station);

} // namespace stationsim
