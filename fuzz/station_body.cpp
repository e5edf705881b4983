// Fuzz target: a request body of the stand-in station server, through the call it
// names (the first byte picks it), with a signed-in session.
#include "request_body.h"
#include "station.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace stationsim;

// Sends request bodies to one station that lives as long as the process, so a change made by one
// input can still be there for the next. Station and token are made once, on the first call; after
// that each parsed body goes to its path with that token, under the station's mutex. A Refusal is
// an accepted answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Station station = [] {
        Options options;
        options.station = "ST1";
        return Station(options);
    }();
    static const std::string token = [] {
        std::lock_guard lock(station.mutex);
        return station.login(Json{{"username", "admin"}, {"password", "kerbo"}})["token"].get<std::string>();
    }();
    static const char* const paths[] = {
        "/validate",     "/config",       "/services",        "/identity",        "/client/save",
        "/vpn/plan",     "/vpn/apply",    "/vpn/network/plan", "/vpn/network/apply", "/test-client",
        "/demo/prepare", "/demo/join",    "/profile/export",  "/profile/preview", "/profile/apply",
        "/run",          "/unlock",       "/setup-secondary", "/change-password", "/nope"};
    // Without this, data[0] would be read from nothing and size - 1 would wrap around.
    if (size == 0)
        return 0;
    const std::string path = paths[data[0] % (sizeof paths / sizeof *paths)];
    const auto body = parseRequestBody(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!body)
        return 0;
    std::lock_guard lock(station.mutex);
    try {
        station.call(path, token, *body);
    } catch (const Refusal&) {
    }
    return 0;
}
