// Publishes `count` numeric messages (QoS 1) round-robin over 8 topics "bench/t0".."bench/t7"
// as fast as the broker takes them, then exits. Usage: mqtt_publisher <port> <count> <seconds>.
// The payload of message i is the decimal number i, so receivers can tell the last one.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mosquitto.h>
#include <string>
#include <thread>

namespace {
std::atomic<long> acknowledged{0};
std::atomic<bool> connected{false};
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mqtt_publisher <port> <count> <seconds>\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[2]);
    const auto limit = std::chrono::seconds(std::atol(argv[3]));
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("bench-publisher", true, nullptr);
    mosquitto_max_inflight_messages_set(mosq, 1000);
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void*, int rc) { connected = rc == 0; });
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void*, int) { ++acknowledged; });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 20) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    while (!connected && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (long i = 0; i < count && std::chrono::steady_clock::now() - start < limit; ++i) {
        const std::string topic = "bench/t" + std::to_string(i % 8);
        const std::string payload = std::to_string(i);
        // Keep the client's own queue short: wait while too many are unacknowledged.
        while (i - acknowledged > 5000 && std::chrono::steady_clock::now() - start < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        mosquitto_publish(mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, false);
    }
    while (acknowledged < count && std::chrono::steady_clock::now() - start < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return acknowledged >= count ? 0 : 1;
}
