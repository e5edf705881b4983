#pragma once
// Command line of station-sim.

#include <optional>
#include <string>

namespace stationsim {

struct Options {
    int port = 8787;              // HTTP on 127.0.0.1
    int tlsPort = 8788;           // HTTPS on 127.0.0.1, with tlsCert and tlsKey
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsCa;            // with a CA, the own broker also gets a TLS listener
    int mqttPort = 1883;          // the broker started here
    int mqttTlsPort = 0;          // its TLS listener (0: none)
    std::string broker;           // HOST:PORT of a running broker instead
    std::string station = "ST1";
    std::string dataDir;          // empty: state in memory only
    std::string initialPassword = "kerbo";
    std::string mosquitto = "mosquitto";
    bool demo = false;            // publish demo frames from the start
    bool faults = false;          // /sim/... routes for tests
};

// Parses argv; on a bad argument returns nullopt and sets `error`.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error);

extern const char* kUsage;

} // namespace stationsim
