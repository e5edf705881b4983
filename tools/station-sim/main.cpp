// station-sim: the stand-in station server for development and tests. Serves
// the management API on 127.0.0.1 (HTTP, and HTTPS with a certificate), runs
// its own Mosquitto or uses a given one, and prints one line when ready.

#include "mqtt_side.h"
#include "options.h"
#include "routes.h"
#include "station.h"

#include <httplib.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <thread>

using namespace stationsim;

namespace {

// The server takes its port here but serves nothing until listen_after_bind, so a failure is
// reported before main starts a thread or prints the ready line. is_valid is checked first because
// an SSLServer that could not load its certificate or key is invalid.
bool bindServer(httplib::Server& server, int port, const char* what) {
    if (!server.is_valid()) {
        std::cerr << "station-sim: " << what << " server cannot start (certificate or key?)\n";
        return false;
    }
    if (!server.bind_to_port("127.0.0.1", port)) {
        std::cerr << "station-sim: " << what << " port " << port << " is taken\n";
        return false;
    }
    return true;
}

} // namespace

// Exit codes: 2 for a bad command line, 1 when something cannot start, 0 after SIGINT or SIGTERM.
int main(int argc, char** argv) {
    std::string error;
    const std::optional<Options> options = parseOptions(argc, argv, error);
    if (!options) {
        std::cerr << "station-sim: " << error << "\n" << kUsage;
        return 2;
    }

    // Signals are taken by sigwait below, not by whichever thread happens to run.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so this must come before
    // mqtt.start and the HTTP threads.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<Station> loaded;
    try {
        loaded = std::make_unique<Station>(*options);
    } catch (const std::exception& failure) {
        std::cerr << "station-sim: " << failure.what() << "\n";
        return 1;
    }
    Station& station = *loaded;
    FaultControls faults;
    // Declared after station, so destroyed before it. On the early returns below, its destructor
    // stops the broker and the threads that use station.
    MqttSide mqtt(station, *options);
    if (!mqtt.start(error)) {
        std::cerr << "station-sim: " << error << "\n";
        return 1;
    }

    httplib::Server http;
    installRoutes(http, station, faults, options->faults);
    if (!bindServer(http, options->port, "HTTP"))
        return 1;
    std::unique_ptr<httplib::SSLServer> https;
    if (!options->tlsCert.empty()) {
        https = std::make_unique<httplib::SSLServer>(options->tlsCert.c_str(), options->tlsKey.c_str());
        installRoutes(*https, station, faults, options->faults);
        if (!bindServer(*https, options->tlsPort, "HTTPS"))
            return 1;
    }
    // Both ports are bound by now. Starting this thread earlier would let the HTTPS failure return
    // destroy a joinable std::thread, which ends the process.
    std::thread httpThread([&] { http.listen_after_bind(); });
    std::thread httpsThread;
    if (https)
        httpsThread = std::thread([&] { https->listen_after_bind(); });

    std::cout << "station-sim ready station=" << options->station
              << " http=127.0.0.1:" << options->port;
    if (https)
        std::cout << " https=127.0.0.1:" << options->tlsPort;
    std::cout << " mqtt=" << mqtt.brokerAddress();
    if (options->mqttTlsPort)
        std::cout << " mqtts=127.0.0.1:" << options->mqttTlsPort;
    // std::endl flushes, so a parent process reading through a pipe sees the ready line at once.
    std::cout << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    faults.stopping = true;
    http.stop();
    if (https)
        https->stop();
    httpThread.join();
    if (httpsThread.joinable())
        httpsThread.join();
    mqtt.stop();
    return 0;
}
