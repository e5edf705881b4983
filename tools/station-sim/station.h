#pragma once
// The state of the stand-in station server and the behaviour of every API
// call. Thread: every public member runs under `mutex`, taken by the caller
// (the HTTP threads and the MQTT side share one Station).

#include "options.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace stationsim {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A refused call: HTTP status and the Russian text that goes into `error`.
class Refusal : public std::runtime_error {
public:
    Refusal(int code, const std::string& message) : std::runtime_error(message), status(code) {}
    int status;
};

struct PasswordHash {
    std::string salt; // hex
    std::string hash; // hex, PBKDF2-HMAC-SHA256
    bool empty() const { return hash.empty(); }
};

// What the MQTT side reports back into the state document.
struct BrokerFacts {
    bool running = false;
    long pid = 0;
    std::string bind = "127.0.0.1";
    int port = 1883;
    int tlsPort = 0;
    std::string caPem;
    bool observerConnected = false;
};

class Station {
public:
    explicit Station(const Options& options);

    std::mutex mutex;
    BrokerFacts broker;
    // Every save fails as a full or read-only disk would (set by tests through --faults).
    std::atomic<bool> failSaves{false};

    // Faults that tests switch on through /sim/options (only with --faults).
    struct SimFaults {
        int archiveDelayMs = 0;    // matching telemetry reaches the archive this much later
        bool reportExpired = true; // false: expired test commands are dropped unreported
        bool emptyClientPassword = false; // /run start answers "client_password": ""
        std::string archiveError;         // non-empty: /archive answers only this error, no rows
    } simFaults;

    // Calls of the API; each returns the reply object or throws Refusal.
    Json health() const;
    Json login(const Json& body);
    Json logout(const std::string& token);
    void requireSession(const std::string& token);
    Json state(const std::string& clientId) const;
    Json call(const std::string& path, const std::string& token, const Json& body);
    Json events(const std::string& category, const std::string& severity,
                const std::string& search) const;
    Json archive() const;
    Json logs() const;

    // For tests of the client: every session ends as if it had expired.
    void expireSessions();
    // For tests of the client: appends the journal rows of `body` ("rows", oldest
    // first; "clear": true empties the journal before). Refuses the whole call,
    // adding nothing, when a row is malformed.
    Json appendEvents(const Json& body);
    // For tests: members merged into the server's own tunnel status (its
    // behaviour follows, e.g. a running tunnel makes network plans ask for a stop).
    void setTunnel(const Json& members);
    // SHA-256 of the stored bridge password ("" when none), so that tests can
    // tell whether a save replaced or kept it without reading it back.
    std::string bridgePasswordDigest() const;

    // The MQTT side.
    std::string stationId() const;
    bool demoWanted() const;       // the publisher should run now
    double demoInterval() const;
    void demoPublished(std::int64_t sequence, const std::string& hostname);
    void demoStopped();
    // Records a message that matches a saved archive rule; true when recorded.
    bool recordTelemetry(const std::string& topic, const std::string& payload);
    void event(const std::string& category, const std::string& severity,
               const std::string& direction, const std::string& topic, const Json& payload,
               const std::string& origin = "station-sim");
    void log(const std::string& line);

private:
    // What a change may touch; put back whole when the change fails on its way.
    struct Persistent {
        Json config;
        PasswordHash first;
        PasswordHash second;
        bool defaultPassword = true;
        Json vpn;
        std::map<std::string, std::string> mqttUsers;
        std::string lastPlanId;
        Json lastPlanProfile;
    };
    Persistent persistent() const;
    void restore(Persistent state);
    Json dispatch(const std::string& path, const std::string& token, const Json& body);
    Json unlock(const std::string& token, const Json& body);
    Json run(const Json& body);
    Json changePassword(const Json& body);
    Json setupSecondary(const std::string& token, const Json& body);
    Json saveConfig(const Json& body);
    Json services(const Json& body);
    Json identity(const Json& body);
    Json validate(const Json& body) const;
    Json clientSave(const Json& body);
    Json vpnPlan(const Json& body, bool network);
    Json vpnApply(const Json& body, bool network);
    Json testClient(const Json& body);
    Json demoPrepare();
    Json demoJoin(const Json& body);
    Json profileExport(const Json& body) const;
    Json profilePreview(const Json& body) const;
    Json profileApply(const Json& body);

    void requireUnlocked(const std::string& token) const;
    void requireSecond(const Json& body) const;
    bool firstMatches(const std::string& password) const;
    bool secondMatches(const std::string& password) const;
    std::string clientPassword(const std::string& clientId);
    void ensureTestRule(const std::string& topic);
    Json clientSettings(const std::string& host, int port, bool tls, const std::string& caPem,
                        const std::string& username, const Json& filters, const Json& bindings,
                        const std::string& demoTopicText) const;
    void load();
    void save() const;

    Options options_;
    Json config_;
    PasswordHash first_;
    // The first password is still the initial one (the hash alone cannot tell: the
    // initial password would need hashing with every stored salt).
    bool defaultPassword_ = true;
    PasswordHash second_;
    std::map<std::string, Clock::time_point> sessions_;       // token -> last use
    std::map<std::string, Clock::time_point> unlockedUntil_;  // token -> end of permission
    std::map<std::string, std::string> clientPasswords_;      // client id -> MQTT password
    std::map<std::string, std::string> mqttUsers_;            // name -> password, in memory
    std::string bridgePassword_;                               // in memory
    std::string operation_ = "stopped";
    std::map<std::string, std::string> clientOperation_;      // client id -> state
    Json vpn_;
    std::string lastPlanId_;
    Json lastPlanProfile_;
    bool demoRunning_ = false;
    std::int64_t demoSequence_ = 0;
    std::string demoHostname_;
    std::deque<Json> events_;
    std::deque<Json> archive_;
    std::deque<std::string> logLines_;
};

double epochSeconds();

} // namespace stationsim
