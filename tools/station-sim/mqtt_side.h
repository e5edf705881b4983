#pragma once
// The MQTT side of station-sim: its own Mosquitto (or a running broker), the
// demo publisher, the test command handler and the archive of test telemetry.
// Threads: libmosquitto's loop thread and one publisher thread; both reach the
// Station only under its mutex.

#include "options.h"
#include "station.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <sys/types.h>

struct mosquitto;
struct mosquitto_message;

namespace stationsim {

class MqttSide {
public:
    MqttSide(Station& station, const Options& options);
    ~MqttSide();

    // Starts the broker when none is given, then the client and the publisher.
    bool start(std::string& error);
    void stop();
    std::string brokerAddress() const { return host_ + ":" + std::to_string(port_); }

private:
    bool startBroker(std::string& error);
    void removeBrokerFiles();
    void onMessage(const mosquitto_message* message);
    void handleCommand(const std::string& station, const std::string& topic, const std::string& payload);
    void publish(const std::string& topic, const Json& payload);
    void publishLoop();
    // Sleeps until `until` in short steps, archiving late telemetry as it falls due.
    void pauseUntil(std::chrono::steady_clock::time_point until);
    void archiveLate();

    // Telemetry held back by the archive delay fault; under the station's mutex.
    struct LateRecord {
        std::chrono::steady_clock::time_point due;
        std::string topic;
        std::string payload;
    };
    std::deque<LateRecord> late_;

    Station& station_;
    Options options_;
    std::string host_ = "127.0.0.1";
    int port_ = 1883;
    pid_t brokerPid_ = 0;
    std::string brokerDir_;
    mosquitto* client_ = nullptr;
    std::thread publisher_;
    std::atomic<bool> stopping_{false};
};

} // namespace stationsim
