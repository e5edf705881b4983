/*
 * Turns the command line into an Options value, starting from the defaults in the struct.
 * parseOptions walks through the arguments once, stops at the first bad one, and then checks the
 * options that depend on each other. A flag given twice keeps its last value.
 */
#include "options.h"

#include <cstdlib>
#include <string_view>

namespace stationsim {

const char* kUsage =
    "station-sim [--port N] [--mqtt-port N | --broker HOST:PORT] [--station ID]\n"
    "            [--data DIR] [--tls-cert FILE --tls-key FILE [--tls-port N]]\n"
    "            [--tls-ca FILE --mqtt-tls-port N] [--initial-password TEXT]\n"
    "            [--mosquitto PATH] [--demo] [--faults]\n";

namespace {

// Accepts a whole decimal number from 1 to 65535. "80x" fails because parsing stops at the x, and
// a number too large for long is clamped by strtol and fails the upper limit. On failure `port`
// keeps its value.
bool parsePort(const std::string& text, int& port) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

} // namespace

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Takes the word after the flag and moves i past it, so the loop does not read it as a
        // flag. Returns false when the flag is the last word.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        bool ok = true;
        if (flag == "--port")
            ok = value(text) && parsePort(text, options.port);
        else if (flag == "--tls-port")
            ok = value(text) && parsePort(text, options.tlsPort);
        else if (flag == "--mqtt-port")
            ok = value(text) && parsePort(text, options.mqttPort);
        else if (flag == "--mqtt-tls-port")
            ok = value(text) && parsePort(text, options.mqttTlsPort);
        else if (flag == "--tls-cert")
            ok = value(options.tlsCert);
        else if (flag == "--tls-key")
            ok = value(options.tlsKey);
        else if (flag == "--tls-ca")
            ok = value(options.tlsCa);
        else if (flag == "--broker")
            ok = value(options.broker) && options.broker.find(':') != std::string::npos;
        else if (flag == "--station")
            ok = value(options.station) && !options.station.empty();
        else if (flag == "--data")
            ok = value(options.dataDir);
        else if (flag == "--initial-password")
            ok = value(options.initialPassword) && !options.initialPassword.empty();
        else if (flag == "--mosquitto")
            ok = value(options.mosquitto);
        else if (flag == "--demo")
            options.demo = true;
        else if (flag == "--faults")
            options.faults = true;
        else
            ok = false;
        if (!ok) {
            error = "bad argument: " + std::string(flag);
            return std::nullopt;
        }
    }
    // True when exactly one of the two is given.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    // The key needs no test of its own, since the check above ties it to the certificate.
    // parsePort refuses 0, so 0 here means the flag was not given.
    if (options.mqttTlsPort && (options.tlsCa.empty() || options.tlsCert.empty())) {
        error = "--mqtt-tls-port needs --tls-ca, --tls-cert and --tls-key";
        return std::nullopt;
    }
    return options;
}

} // namespace stationsim
