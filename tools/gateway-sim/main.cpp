// gateway-sim: a stand-in for the VPN's enrolment gateway. It listens on a
// loopback port as an HTTP proxy: a client that routes its gateway request
// through it sends "POST http://<hub>:8790/grant" in absolute form, and the
// stand-in answers that request itself. Nothing is forwarded, so the hub
// address stays a private address while no packet leaves loopback.
//
// It also enrols new devices ("POST http://<hub>:8790/enroll", forwarded by the
// stand-in VPN service): every grant it issued is good for one device within
// its validity, and refused after that.
//
// In a network namespace of its own (scripts/demo.sh), --hub ADDR makes it the
// hub itself: it listens on ADDR:8790, an address of that namespace's loopback,
// and answers "POST /grant" and "POST /enroll" there in origin form, so a client
// that knows no proxy still reaches nothing outside the namespace.
//
// Requests in origin form control it (tests): GET /requests lists what it saw,
// POST /answer chooses how it answers, POST /reset forgets the requests,
// POST /advance moves its clock on.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>

using Json = nlohmann::ordered_json;

namespace {

constexpr int kGatewayPort = 8790;
constexpr std::size_t kKeptRequests = 1000;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kMaxHangMs = 120000;
constexpr std::size_t kMaxStreamed = 256u * 1024 * 1024;
constexpr int kValidDays = 7;
constexpr std::int64_t kValidSeconds = std::int64_t(kValidDays) * 24 * 3600;
constexpr std::size_t kMaxGrants = 10000;
const char* kStationAddress = "10.77.0.10";

const char* kUsage =
    "gateway-sim --port N [--answer grant|refuse|garbage|other-kind|not-ok|hang|deep|huge]\n"
    "            [--status N] [--hang-ms N]\n"
    "gateway-sim --hub ADDR [options as above]   (ADDR:8790, inside a namespace of its own)\n";

const std::vector<std::string> kAnswers = {"grant",  "refuse", "garbage", "other-kind",
                                           "not-ok", "hang",   "deep",    "huge"};

struct Behaviour {
    std::string answer = "grant";
    int status = 403;   // for "refuse"
    int hangMs = 60000; // for "hang": at most this long, then a grant
};

// A grant as the gateway remembers it.
struct Issued {
    std::int64_t expiresAt = 0; // the gateway's clock, seconds since the epoch
    bool used = false;
};

struct Gateway {
    std::mutex mutex;
    Behaviour behaviour;
    std::deque<Json> requests;
    std::atomic<bool> stopping{false};
    std::map<std::string, Issued> grants;
    std::int64_t clockOffset = 0; // moved on by POST /advance
    int enrolled = 0;             // devices registered so far (their addresses)

    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               clockOffset;
    }
};

std::string randomHex(std::size_t bytes) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned>(generator() & 0xff);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

void sendJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

bool parsePositive(const std::string& text, int& out, int max) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > max)
        return false;
    out = static_cast<int>(value);
    return true;
}

Json record(const httplib::Request& request) {
    Json headers = Json::array();
    for (const auto& [name, value] : request.headers)
        // httplib adds these itself; they did not come from the client.
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT")
            headers.push_back(Json::array({name, value}));
    return Json{{"method", request.method},
                {"target", request.target},
                {"headers", headers},
                {"body", request.body}};
}

// The grant as the gateway words it; everything but `ok` and `kind` is its own.
// Remembered, so that it enrols one device within its validity.
Json grant(Gateway& gateway, const std::string& hub) {
    const std::string id = randomHex(16);
    std::int64_t expires = 0;
    {
        std::lock_guard lock(gateway.mutex);
        expires = gateway.now() + kValidSeconds;
        if (gateway.grants.size() < kMaxGrants)
            gateway.grants[id] = Issued{expires, false};
    }
    return Json{{"ok", true},
                {"kind", "wireguard-enrollment"},
                {"grant_id", id},
                {"hub_address", hub},
                {"endpoint", "127.0.0.1:51820"},
                {"devices", 1},
                {"valid_days", kValidDays},
                {"expires_at", expires}};
}

// POST …:8790/enroll {"grant": {…}, "public_key": "…"}: the new device's
// profile for a grant seen for the first time and still valid.
void answerEnrolment(Gateway& gateway, const std::string& hub, const httplib::Request& request,
                     httplib::Response& response) {
    const Json body = Json::parse(request.body, nullptr, false);
    const Json grantObject = body.is_object() ? body.value("grant", Json()) : Json();
    const std::string id = grantObject.is_object() && grantObject.contains("grant_id") &&
                                   grantObject["grant_id"].is_string()
                               ? grantObject["grant_id"].get<std::string>()
                               : std::string();
    std::lock_guard lock(gateway.mutex);
    const auto issued = gateway.grants.find(id);
    if (issued == gateway.grants.end())
        return sendJson(response, 403,
                        Json{{"ok", false}, {"error", "право регистрации не выдано этим шлюзом"}});
    if (issued->second.used)
        return sendJson(response, 409,
                        Json{{"ok", false},
                             {"error", "право регистрации уже использовано другим устройством"}});
    if (gateway.now() > issued->second.expiresAt)
        return sendJson(response, 410,
                        Json{{"ok", false}, {"error", "срок права регистрации истёк"}});
    issued->second.used = true;
    const std::string address = "10.77.0." + std::to_string(100 + (gateway.enrolled++ % 150));
    sendJson(
        response, 200,
        Json{{"ok", true},
             {"address", address},
             {"station_address", kStationAddress},
             {"hub_address", hub},
             {"endpoint", "127.0.0.1:51820"},
             {"peer_public_key", "SIMULATEDHUBKEYxxxxxxxxxxxxxxxxxxxxxxxxxxxx="},
             {"allowed_ips", Json::array({hub + "/32", std::string(kStationAddress) + "/32"})}});
}

void answerGrant(Gateway& gateway, const std::string& hub, httplib::Response& response) {
    Behaviour behaviour;
    {
        std::lock_guard lock(gateway.mutex);
        behaviour = gateway.behaviour;
    }
    const std::string& answer = behaviour.answer;
    if (answer == "refuse") {
        sendJson(response, behaviour.status, Json{{"ok", false}, {"error", "grant refused"}});
    } else if (answer == "garbage") {
        response.status = 200;
        response.set_content("<html>not a grant</html>", "text/html");
    } else if (answer == "other-kind") {
        Json body = grant(gateway, hub);
        body["kind"] = "ssh-enrollment";
        sendJson(response, 200, body);
    } else if (answer == "not-ok") {
        Json body = grant(gateway, hub);
        body["ok"] = false;
        sendJson(response, 200, body);
    } else if (answer == "deep") {
        // A valid grant whose extra member nests far deeper than any grant does.
        std::string body = R"({"ok":true,"kind":"wireguard-enrollment","extra":)";
        body += std::string(100000, '[') + std::string(100000, ']') + "}";
        response.status = 200;
        response.set_content(body, "application/json");
    } else if (answer == "huge") {
        // A grant that never ends: padding streamed until the client gives up
        // (or 256 MB have gone, or the stand-in stops). Not labelled as JSON, so that
        // httplib streams it as it comes instead of compressing it in large blocks.
        response.status = 200;
        response.set_chunked_content_provider(
            "application/octet-stream", [&gateway](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    const std::string head =
                        R"({"ok":true,"kind":"wireguard-enrollment","padding":")";
                    return sink.write(head.data(), head.size());
                }
                if (gateway.stopping || offset > kMaxStreamed) {
                    sink.done();
                    return true;
                }
                static const std::string padding(64 * 1024, 'x');
                return sink.write(padding.data(), padding.size());
            });
    } else {
        if (answer == "hang") {
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(behaviour.hangMs);
            while (!gateway.stopping && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sendJson(response, 200, grant(gateway, hub));
    }
}

// An absolute-form request target, as a proxy receives it: http://host[:port]/path.
struct Target {
    std::string host;
    int port = 80;
    std::string path;
};

std::optional<Target> proxiedTarget(const std::string& target) {
    const std::string scheme = "http://";
    if (target.rfind(scheme, 0) != 0)
        return std::nullopt;
    const std::size_t slash = target.find('/', scheme.size());
    const std::string authority = target.substr(scheme.size(), slash - scheme.size());
    Target parsed;
    parsed.path = slash == std::string::npos ? "/" : target.substr(slash);
    parsed.path = parsed.path.substr(0, parsed.path.find_first_of("?#"));
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        parsed.host = authority.substr(0, colon);
        if (!parsePositive(authority.substr(colon + 1), parsed.port, 65535))
            return std::nullopt;
    } else {
        parsed.host = authority;
    }
    if (parsed.host.empty())
        return std::nullopt;
    return parsed;
}

void installRoutes(httplib::Server& server, Gateway& gateway, const std::string& hub) {
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBody);

    const auto handle = [&gateway, hub](const httplib::Request& request,
                                        httplib::Response& response) {
        std::optional<Target> target = proxiedTarget(request.target);
        // Listening as the hub, the gateway's own paths come in origin form.
        if (!target && !hub.empty() && (request.path == "/grant" || request.path == "/enroll"))
            target = Target{hub, kGatewayPort, request.path};
        if (target) {
            {
                std::lock_guard lock(gateway.mutex);
                gateway.requests.push_back(record(request));
                if (gateway.requests.size() > kKeptRequests)
                    gateway.requests.pop_front();
            }
            if (target->port != kGatewayPort ||
                (target->path != "/grant" && target->path != "/enroll"))
                return sendJson(response, 502,
                                Json{{"ok", false}, {"error", "gateway-sim forwards nothing"}});
            if (request.method != "POST")
                return sendJson(response, 405, Json{{"ok", false}, {"error", "POST only"}});
            if (target->path == "/enroll")
                return answerEnrolment(gateway, target->host, request, response);
            return answerGrant(gateway, target->host, response);
        }
        if (request.method == "GET" && request.path == "/requests") {
            std::lock_guard lock(gateway.mutex);
            Json list = Json::array();
            for (const Json& seen : gateway.requests)
                list.push_back(seen);
            return sendJson(response, 200, Json{{"requests", list}});
        }
        if (request.method == "POST" && request.path == "/reset") {
            std::lock_guard lock(gateway.mutex);
            gateway.requests.clear();
            return sendJson(response, 200, Json::object());
        }
        if (request.method == "POST" && request.path == "/advance") {
            const Json body = Json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("seconds") ||
                !body["seconds"].is_number_integer())
                return sendJson(response, 400, Json{{"error", "seconds: an integer"}});
            std::lock_guard lock(gateway.mutex);
            gateway.clockOffset += std::clamp<std::int64_t>(
                body["seconds"].get<std::int64_t>(), -kValidSeconds * 100, kValidSeconds * 100);
            return sendJson(response, 200, Json{{"now", gateway.now()}});
        }
        if (request.method == "POST" && request.path == "/answer") {
            const Json body = Json::parse(request.body, nullptr, false);
            Behaviour next;
            if (body.is_object() && body.contains("answer") && body["answer"].is_string())
                next.answer = body["answer"].get<std::string>();
            if (std::find(kAnswers.begin(), kAnswers.end(), next.answer) == kAnswers.end())
                return sendJson(response, 400, Json{{"error", "unknown answer"}});
            if (body.contains("status") && body["status"].is_number_integer())
                next.status = std::clamp(body["status"].get<int>(), 100, 599);
            if (body.contains("hang_ms") && body["hang_ms"].is_number_integer())
                next.hangMs = std::clamp(body["hang_ms"].get<int>(), 0, kMaxHangMs);
            std::lock_guard lock(gateway.mutex);
            gateway.behaviour = next;
            return sendJson(response, 200, Json::object());
        }
        sendJson(response, 404, Json{{"error", "not a proxied request nor a control path"}});
    };
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Delete(".*", handle);
    server.Options(".*", handle);
    server.Patch(".*", handle);
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string hub;
    Gateway gateway;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        bool ok = hasValue;
        if (flag == "--port" && hasValue)
            ok = parsePositive(argv[++i], port, 65535);
        else if (flag == "--hub" && hasValue) {
            hub = argv[++i];
            port = kGatewayPort;
        } else if (flag == "--answer" && hasValue) {
            gateway.behaviour.answer = argv[++i];
            ok = std::find(kAnswers.begin(), kAnswers.end(), gateway.behaviour.answer) !=
                 kAnswers.end();
        } else if (flag == "--status" && hasValue)
            ok = parsePositive(argv[++i], gateway.behaviour.status, 599);
        else if (flag == "--hang-ms" && hasValue)
            ok = parsePositive(argv[++i], gateway.behaviour.hangMs, kMaxHangMs);
        else
            ok = false;
        if (!ok) {
            std::cerr << "gateway-sim: bad argument: " << flag << "\n" << kUsage;
            return 2;
        }
    }
    if (port == 0) {
        std::cerr << "gateway-sim: --port is required\n" << kUsage;
        return 2;
    }

    // Signals are taken by sigwait below, not by whichever thread happens to run.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    httplib::Server server;
    installRoutes(server, gateway, hub);
    const std::string address = hub.empty() ? "127.0.0.1" : hub;
    if (!server.bind_to_port(address, port)) {
        std::cerr << "gateway-sim: " << address << ":" << port
                  << " cannot be bound (taken, or not an address of this host)\n";
        return 1;
    }
    std::thread listener([&] { server.listen_after_bind(); });
    if (hub.empty())
        std::cout << "gateway-sim ready proxy=127.0.0.1:" << port << std::endl;
    else
        std::cout << "gateway-sim ready hub=" << hub << ":" << port << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    gateway.stopping = true;
    server.stop();
    listener.join();
    return 0;
}
