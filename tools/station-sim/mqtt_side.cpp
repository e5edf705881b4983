/*
 * Runs an MQTT client next to a broker, which is either a child Mosquitto process or one already
 * running elsewhere. start() brings up the broker, then the client's loop thread, then the
 * publisher thread; stop() ends the publisher, the client and the broker in that order. Incoming
 * messages reach onMessage on the loop thread, which records them in the Station and passes test
 * commands on to handleCommand. The publisher thread sends demo frames while they are wanted and,
 * between frames, archives telemetry that was held back. Both threads share the Station and the
 * late queue under the station's mutex, and they publish only after releasing it.
 */
#include "mqtt_side.h"

#include "crypto.h"
#include "demo_frame.h"
#include "request_members.h"

#include "common/json_depth.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stationsim {

namespace {

// Ten seconds for the child broker to accept a connection; after that start() fails.
constexpr auto kBrokerStartLimit = std::chrono::seconds(10);
// Bounds the memory that held-back telemetry can take while the delay fault is on.
constexpr std::size_t kMaxLate = 1000;

// Tests for a listener by making a real TCP connection and closing it at once. The host must be a
// numeric IPv4 address, since no name lookup is done.
bool portAccepts(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

MqttSide::MqttSide(Station& station, const Options& options) : station_(station), options_(options) {}

// Covers the paths where start() failed or main returned early; after an explicit stop() it does
// nothing.
MqttSide::~MqttSide() { stop(); }

bool MqttSide::startBroker(std::string& error) {
    char pattern[] = "/tmp/station-sim-broker-XXXXXX";
    if (!::mkdtemp(pattern)) {
        error = "cannot create the broker directory";
        return false;
    }
    // Kept in the member from here on, so that stop() can remove the directory whichever later
    // step fails.
    brokerDir_ = pattern;
    const std::string config = brokerDir_ + "/mosquitto.conf";
    {
        std::ofstream out(config);
        // With per_listener_settings false, the anonymous access set here applies to the plain and
        // the TLS listener alike.
        out << "per_listener_settings false\nallow_anonymous true\npersistence false\n"
               "log_dest stderr\nlog_type error\nlog_type warning\n";
        // Started by root, Mosquitto would drop to its own user and lose access to
        // the caller's private certificate files: stay the user who started us.
        if (const passwd* user = ::getpwuid(::getuid()))
            out << "user " << user->pw_name << "\n";
        out << "listener " << options_.mqttPort << " 127.0.0.1\n";
        if (options_.mqttTlsPort) {
            out << "listener " << options_.mqttTlsPort << " 127.0.0.1\n"
                << "cafile " << options_.tlsCa << "\ncertfile " << options_.tlsCert
                << "\nkeyfile " << options_.tlsKey << "\n";
        }
    }
    // The child replaces itself with Mosquitto, looked up in PATH when the name has no slash. If
    // that fails it leaves with _exit, which skips the parent's exit handlers and stream buffers
    // copied by fork. The parent then finds the ended child in the loop below and reports it.
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The broker must not outlive the stand-in, however the stand-in ends.
        // The signal mask survives exec: the broker must see SIGTERM, which we block for sigwait.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execlp(options_.mosquitto.c_str(), options_.mosquitto.c_str(), "-c", config.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Set before the wait, so that after a timeout stop() can still end the child.
    brokerPid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + kBrokerStartLimit;
    while (!portAccepts("127.0.0.1", options_.mqttPort)) {
        int status = 0;
        // WNOHANG only looks: it returns 0 while the child runs and its pid once it has ended. By
        // then the child is reaped, so brokerPid_ is cleared to keep stop() from signalling a pid
        // the system may have given to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            brokerPid_ = 0;
            error = "mosquitto ended at start (port " + std::to_string(options_.mqttPort) + " taken?)";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error = "mosquitto did not start listening";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Mosquitto has read its configuration; nothing is left behind even after a kill.
    removeBrokerFiles();
    return true;
}

// Can be called repeatedly: clearing brokerDir_ turns later calls into no-ops. rmdir removes only
// an empty directory, so the configuration file has to go first.
void MqttSide::removeBrokerFiles() {
    if (brokerDir_.empty())
        return;
    std::remove((brokerDir_ + "/mosquitto.conf").c_str());
    ::rmdir(brokerDir_.c_str());
    brokerDir_.clear();
}

bool MqttSide::start(std::string& error) {
    if (options_.broker.empty()) {
        port_ = options_.mqttPort;
        if (!startBroker(error))
            return false;
    } else {
        // parseOptions has made sure there is a colon. The last one splits the text: "hub:1884"
        // gives host "hub" and port 1884.
        const auto colon = options_.broker.rfind(':');
        host_ = options_.broker.substr(0, colon);
        port_ = std::atoi(options_.broker.c_str() + colon + 1);
    }
    {
        // With a broker given on the command line, brokerPid_ is still 0 here, so the Station
        // shows no process of ours.
        std::lock_guard lock(station_.mutex);
        station_.broker.running = true;
        station_.broker.pid = brokerPid_;
        station_.broker.bind = host_;
        station_.broker.port = port_;
        station_.broker.tlsPort = options_.mqttTlsPort;
        if (!options_.tlsCa.empty())
            station_.broker.caPem = readFile(options_.tlsCa);
    }

    mosquitto_lib_init();
    // The random part keeps two simulators on one broker apart; a broker drops the older
    // connection when a client ID appears twice. The true asks for a clean session, and the last
    // argument comes back to the callbacks as self.
    client_ = mosquitto_new(("station-sim-" + randomHex(4)).c_str(), true, this);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
        auto* side = static_cast<MqttSide*>(self);
        // A clean session loses its subscriptions with the connection, so subscribing here
        // restores them after each reconnect.
        if (rc == 0)
            mosquitto_subscribe(m, nullptr, "scada/#", 1);
        std::lock_guard lock(side->station_.mutex);
        side->station_.broker.observerConnected = rc == 0;
        side->station_.log(rc == 0 ? "observer connected" : "observer refused, rc " + std::to_string(rc));
    });
    mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int rc) {
        auto* side = static_cast<MqttSide*>(self);
        std::lock_guard lock(side->station_.mutex);
        side->station_.broker.observerConnected = false;
        side->station_.log("observer disconnected, rc " + std::to_string(rc));
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
        // An exception must not end the loop thread, and with it the process.
        try {
            static_cast<MqttSide*>(self)->onMessage(message);
        } catch (const std::exception& failure) {
            std::lock_guard lock(static_cast<MqttSide*>(self)->station_.mutex);
            static_cast<MqttSide*>(self)->station_.log(std::string("message dropped: ") + failure.what());
        }
    });
    // Waits between 1 and 4 seconds before reconnecting, growing with repeated failures.
    mosquitto_reconnect_delay_set(client_, 1, 4, true);
    if (mosquitto_connect_async(client_, host_.c_str(), port_, 30) != MOSQ_ERR_SUCCESS) {
        // The loop keeps trying; a broker that comes later is still picked up.
        std::lock_guard lock(station_.mutex);
        station_.log("broker not reachable yet at " + brokerAddress());
    }
    mosquitto_loop_start(client_);
    publisher_ = std::thread([this] {
        try {
            publishLoop();
        } catch (const std::exception& failure) {
            std::lock_guard lock(station_.mutex);
            station_.log(std::string("demo publisher stopped: ") + failure.what());
        }
    });
    return true;
}

void MqttSide::stop() {
    // exchange lets only the first caller through. The same flag ends publishLoop and cuts
    // pauseUntil short, so the join below does not wait out a whole demo period.
    if (stopping_.exchange(true))
        return;
    // The publisher uses client_, so it must have finished before the client is destroyed.
    if (publisher_.joinable())
        publisher_.join();
    if (client_) {
        // Without this disconnect, mosquitto_loop_stop with force set to false would wait for a
        // loop that does not end.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
        client_ = nullptr;
        mosquitto_lib_cleanup();
    }
    // The broker goes last, after our client has left it. waitpid reaps the child so that no
    // zombie stays behind.
    if (brokerPid_ > 0) {
        ::kill(brokerPid_, SIGTERM);
        ::waitpid(brokerPid_, nullptr, 0);
        brokerPid_ = 0;
    }
    removeBrokerFiles();
}

void MqttSide::publish(const std::string& topic, const Json& payload) {
    // By default dump throws on text that is not valid UTF-8; with replace, the bad bytes become
    // replacement characters and the message still goes out. It is sent with QoS 1 and not
    // retained.
    const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
}

void MqttSide::onMessage(const mosquitto_message* message) {
    const std::string topic = message->topic;
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    // Copied out under the lock, because the ID is needed again after the lock is released.
    std::string station;
    {
        std::lock_guard lock(station_.mutex);
        station = station_.stationId();
        station_.log("PUBLISH in " + topic + " (" + std::to_string(payload.size()) + " bytes)");
        const std::string prefix = "scada/" + station + "/";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (topic.rfind(prefix + "telemetry/", 0) == 0) {
            if (const int delay = station_.simFaults.archiveDelayMs; delay > 0) {
                // With 1000 records waiting, further telemetry is not queued, though its arrival
                // is still recorded as an event.
                if (late_.size() < kMaxLate)
                    late_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
                                     topic, payload});
                station_.event("mqtt", "info", "in", topic, payload, "mqtt");
            } else {
                const bool archived = station_.recordTelemetry(topic, payload);
                station_.event("mqtt", "info", "in", topic, payload, archived ? "archive" : "mqtt");
            }
        } else if (topic.rfind(prefix + "results/", 0) == 0) {
            station_.event("command_result", "info", "out", topic, payload);
        }
    }
    // Runs outside the block above because handleCommand takes the same mutex itself.
    if (topic.rfind("scada/" + station + "/commands/test/", 0) == 0)
        handleCommand(station, topic, payload);
}

// The safe test handler: answers test.echo within its lifetime and reports every
// other command as rejected. No equipment is behind it.
void MqttSide::handleCommand(const std::string& station, const std::string& topic,
                             const std::string& payload) {
    // The nesting depth is checked before the recursive work of building the value. Parsing with
    // exceptions off gives a discarded value on bad input; neither that nor the null value is an
    // object, so both end as invalid_json.
    const Json command =
        talvero::jsonDepthWithin(payload) ? Json::parse(payload, nullptr, false) : Json();
    const std::string resultTopic = "scada/" + station + "/results/test/echo";
    const std::string rejectedTopic = "scada/" + station + "/results/test/rejected";
    Json id = command.is_object() ? member(command, "id") : Json();
    // Records the command in any case, then publishes the refusal. Only the expired_or_invalid_ttl
    // answer can be held back, and only while reportExpired is off; the other reasons are still
    // sent. The decision is made under the lock, the publishing after it.
    auto reject = [&](const char* reason) {
        bool report = true;
        {
            std::lock_guard lock(station_.mutex);
            station_.event("command", "warning", "in", topic, payload);
            report = station_.simFaults.reportExpired || std::string_view(reason) != "expired_or_invalid_ttl";
            if (!report)
                station_.log("expired command not reported (fault option)");
        }
        if (report)
            publish(rejectedTopic, Json{{"id", id}, {"status", "rejected"}, {"reason", reason}});
    };
    if (!command.is_object())
        return reject("invalid_json");
    const Json& issued = member(command, "issued_at");
    const Json& expires = member(command, "expires_at");
    const double now = epochSeconds();
    // A lifetime must be positive, at most 5 minutes, and include the present
    // (allowing the sender's clock to run 5 s ahead).
    if (!issued.is_number() || !expires.is_number() || expires.get<double>() <= issued.get<double>() ||
        expires.get<double>() - issued.get<double>() > 300 || now > expires.get<double>() ||
        now + 5 < issued.get<double>())
        return reject("expired_or_invalid_ttl");
    if (member(command, "action") != "test.echo")
        return reject("unsupported_action");
    publish(resultTopic, Json{{"id", id}, {"action", "test.echo"}, {"status", "ok"},
                              {"value", member(command, "value")}});
    std::lock_guard lock(station_.mutex);
    station_.event("command", "info", "in", topic, payload);
}

void MqttSide::publishLoop() {
    DemoStream stream;
    // One byte is kept out of gethostname's reach, so the zeroed buffer stays terminated even if
    // the name is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    stream.hostname = host;
    // Whether a stream is open, as opposed to wanted. Comparing the two finds the moments to start
    // and to stop.
    bool running = false;
    std::int64_t sequence = 0;
    auto started = std::chrono::steady_clock::now();
    while (!stopping_) {
        bool wanted = false;
        {
            // Takes one consistent set of settings per round, so a changed interval or station ID
            // takes effect with the next frame.
            std::lock_guard lock(station_.mutex);
            wanted = station_.demoWanted() || options_.demo;
            stream.station = station_.stationId();
            stream.intervalSeconds = station_.demoInterval();
        }
        if (!wanted) {
            // Announces the stop once per stream; later idle rounds only pause.
            if (running) {
                running = false;
                publish("demo/" + stream.station + "/status", Json{{"running", false}});
                std::lock_guard lock(station_.mutex);
                station_.demoStopped();
            }
            pauseUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            continue;
        }
        // Each start is a new stream with its own ID and clock. The sequence is raised before use,
        // so the first frame has number 1.
        if (!running) {
            running = true;
            sequence = 0;
            stream.streamId = randomHex(8);
            started = std::chrono::steady_clock::now();
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        publish(demoTopic(stream.station), demoFrame(stream, ++sequence, t, epochSeconds()));
        publish("demo/" + stream.station + "/status", Json{{"running", true}, {"sequence", sequence}});
        {
            std::lock_guard lock(station_.mutex);
            station_.demoPublished(sequence, stream.hostname);
        }
        // Periods outside what receivers accept are still published, so that they can refuse them.
        const double period = std::clamp(stream.intervalSeconds, 0.1, 10.0);
        pauseUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(period)));
    }
}

void MqttSide::pauseUntil(std::chrono::steady_clock::time_point until) {
    // The body runs at least once, so late telemetry is looked at even when `until` has already
    // passed. The 20 ms step also limits how long stop() waits for this thread.
    do {
        archiveLate();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!stopping_ && std::chrono::steady_clock::now() < until);
}

void MqttSide::archiveLate() {
    std::lock_guard lock(station_.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Looks only at the front, so records are archived in the order they arrived.
    while (!late_.empty() && late_.front().due <= now) {
        station_.recordTelemetry(late_.front().topic, late_.front().payload);
        late_.pop_front();
    }
}

} // namespace stationsim
