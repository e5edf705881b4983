#include "station.h"

#include "crypto.h"
#include "demo_frame.h"
#include "request_members.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace stationsim {

namespace {

constexpr auto kSessionIdle = std::chrono::hours(8);
constexpr auto kUnlockTime = std::chrono::minutes(5); // what the client's dialog promises
constexpr std::size_t kKeptRows = 1000;
constexpr std::size_t kReplyRows = 200;

const char* kLoginRequired = "Требуется вход администратора";
const char* kNeedsSecond = "Нужен второй пароль: подтвердите его, разрешение действует 5 минут";
const char* kNoSecond = "Сначала настройте второй пароль";
const char* kWrongSecond = "Неверный логин или второй пароль";


Json defaultConfig(const Options& options) {
    return Json{
        {"station", options.station},
        {"role", "station"},
        {"broker_enabled", true},
        {"archive_enabled", true},
        {"broker",
         {{"bind", "127.0.0.1"}, {"port", options.mqttPort}, {"tls", false}, {"cafile", ""},
          {"certfile", ""}, {"keyfile", ""}, {"advanced", ""}, {"users", Json::array()}}},
        {"archive", {{"days", 30}, {"max_mb", 1024}, {"rules", Json::array()}}},
        {"bridge",
         {{"enabled", false}, {"host", ""}, {"port", 8883}, {"tls", true}, {"cafile", ""},
          {"username", ""}, {"rules", Json::array()}}},
        // The stand-in is reached on loopback only, so its address inside the VPN is loopback too.
        {"vpn",
         {{"enabled", false}, {"expose_broker", false}, {"address", "127.0.0.1"}, {"port", 8883},
          {"cafile", ""}, {"certfile", ""}, {"keyfile", ""}}},
        {"demo", {{"enabled", options.demo}, {"interval", 1.0}}},
    };
}

PasswordHash hashPassword(const std::string& password) {
    PasswordHash result;
    result.salt = randomHex(16);
    result.hash = pbkdf2Hex(password, result.salt);
    return result;
}

bool verify(const PasswordHash& stored, const std::string& password) {
    return !stored.empty() && equalHex(pbkdf2Hex(password, stored.salt), stored.hash);
}

} // namespace

Station::Station(const Options& options) : options_(options) {
    config_ = defaultConfig(options);
    initialFirst_ = hashPassword(options.initialPassword);
    first_ = initialFirst_;
    // Every member of a VPN service status; the tunnel starts down.
    vpn_ = Json{{"installed", true}, {"running", false}, {"hostname", "station-sim"},
                {"address", "127.0.0.1"}, {"role", "station"}, {"channel", "down"},
                {"endpoint", ""}, {"peer_public_key", ""}, {"station_address", "127.0.0.1"},
                {"hub_address", ""}, {"allowed_ips", Json::array()},
                {"public_key", "SIMULATEDSTATIONKEYxxxxxxxxxxxxxxxxxxxxxxxx="},
                {"handshake_age", nullptr}, {"received", 0}, {"sent", 0}, {"error", ""}};
    broker.port = options.mqttPort;
    load();
}

Json Station::health() const {
    return Json{{"product", "TALVERO SCADA"}, {"version", "0.1.0-sim"},
                {"station", member(config_, "station")}};
}

Json Station::login(const Json& body) {
    const std::string username = text(body, "username");
    const std::string password = text(body, "password");
    if (username != "admin" || !firstMatches(password)) {
        event("admin", "warning", "in", "", "Отклонён первый вход");
        throw Refusal(401, "Неверный логин или пароль");
    }
    const std::string token = randomHex(32);
    sessions_[token] = Clock::now();
    event("admin", "info", "in", "", "Первый вход admin");
    return Json{{"token", token}};
}

Json Station::logout(const std::string& token) {
    if (sessions_.erase(token))
        event("admin", "info", "in", "", "Выход admin");
    unlockedUntil_.erase(token);
    return Json::object();
}

void Station::requireSession(const std::string& token) {
    const auto it = sessions_.find(token);
    if (it == sessions_.end() || Clock::now() - it->second > kSessionIdle) {
        if (it != sessions_.end())
            sessions_.erase(it);
        throw Refusal(403, kLoginRequired);
    }
    it->second = Clock::now();
}

void Station::expireSessions() {
    sessions_.clear();
    unlockedUntil_.clear();
}

void Station::setTunnel(const Json& members) {
    for (const auto& [key, value] : members.items())
        vpn_[key] = value;
}

std::string Station::bridgePasswordDigest() const {
    return bridgePassword_.empty() ? std::string() : sha256Hex(bridgePassword_);
}

void Station::requireUnlocked(const std::string& token) const {
    if (second_.empty())
        throw Refusal(403, kNoSecond);
    const auto it = unlockedUntil_.find(token);
    if (it == unlockedUntil_.end() || Clock::now() > it->second)
        throw Refusal(403, kNeedsSecond);
}

void Station::requireSecond(const Json& body) const {
    if (second_.empty())
        throw Refusal(403, kNoSecond);
    if (text(body, "username") != "admin" || !secondMatches(text(body, "password")))
        throw Refusal(403, kWrongSecond);
}

bool Station::firstMatches(const std::string& password) const { return verify(first_, password); }
bool Station::secondMatches(const std::string& password) const { return verify(second_, password); }

Json Station::state(const std::string& clientId) const {
    const auto client = clientOperation_.find(clientId);
    const bool tls = !options_.tlsCert.empty();
    Json document = Json::object();
    document["config"] = config_;
    document["operation"] = operation_;
    document["client_operation"] = client == clientOperation_.end() ? "stopped" : client->second;
    document["default_password"] = first_.hash == initialFirst_.hash;
    document["secondary_configured"] = !second_.empty();
    document["broker"] = Json{{"running", broker.running}, {"pid", broker.pid},
                              {"bind", broker.bind}, {"port", broker.port}};
    document["archive"] = Json{
        {"running", config_["archive_enabled"] == true},
        {"directory", options_.dataDir.empty() ? std::string("(в памяти)") : options_.dataDir},
        {"size_mb", static_cast<double>(archive_.size()) / 1024.0},
        {"records", archive_.size()},
        {"events", events_.size()}};
    document["observer"] = Json{{"mqtt_connected", broker.observerConnected},
                                {"archive_ready", config_["archive_enabled"] == true},
                                {"buffer_full", false},
                                {"last_history_ack", nullptr}};
    document["pending_history"] = 0;
    document["error"] = "";
    document["vpn"] = vpn_;
    document["control"] = Json{
        {"https",
         {{"url", tls ? "https://127.0.0.1:" + std::to_string(options_.tlsPort) : std::string()},
          {"running", tls}}},
        {"error", ""}};
    Json demo = Json{{"running", demoRunning_}, {"hostname", demoHostname_}};
    if (demoSequence_ > 0)
        demo["latest"] = Json{{"sequence", demoSequence_}};
    document["demo"] = demo;
    return document;
}

Json Station::call(const std::string& path, const std::string& token, const Json& body) {
    if (path == "/logout")
        return logout(token);
    requireSession(token);
    if (path == "/unlock")
        return unlock(token, body);
    if (path == "/run")
        return run(body);
    if (path == "/change-password")
        return changePassword(body);
    if (path == "/setup-secondary")
        return setupSecondary(token, body);
    if (path == "/validate")
        return validate(body);
    if (path == "/client/save")
        return clientSave(body);
    if (path == "/vpn/plan")
        return vpnPlan(body, false);
    if (path == "/vpn/network/plan")
        return vpnPlan(body, true);
    if (path == "/demo/join")
        return demoJoin(body);
    if (path == "/profile/preview")
        return profilePreview(body);
    if (path == "/profile/export") {
        if (member(body, "full") == true)
            requireUnlocked(token);
        return profileExport(body);
    }
    // Everything below changes the station: the second password must have been confirmed.
    requireUnlocked(token);
    if (path == "/config")
        return saveConfig(body);
    if (path == "/services")
        return services(body);
    if (path == "/identity")
        return identity(body);
    if (path == "/vpn/apply")
        return vpnApply(body, false);
    if (path == "/vpn/network/apply")
        return vpnApply(body, true);
    if (path == "/settings/authorize")
        return Json::object();
    if (path == "/test-client")
        return testClient(body);
    if (path == "/demo/prepare")
        return demoPrepare();
    if (path == "/profile/apply")
        return profileApply(body);
    throw Refusal(404, "Нет такого метода API: " + path);
}

Json Station::unlock(const std::string& token, const Json& body) {
    if (second_.empty())
        throw Refusal(400, "Второй пароль ещё не настроен");
    requireSecond(body);
    unlockedUntil_[token] = Clock::now() + kUnlockTime;
    event("admin", "info", "in", "", "Второй уровень подтверждён на 5 минут");
    return Json::object();
}

Json Station::run(const Json& body) {
    const std::string action = text(body, "action");
    const std::string clientId = text(body, "client_id");
    const std::string scope = text(body, "scope");
    if ((action != "start" && action != "stop") || (scope != "node" && scope != "client"))
        throw Refusal(400, "Неверный запрос: action start/stop, scope node/client");
    // Login and second password travel with every press and are checked every time.
    requireSecond(body);
    const std::string next = action == "start" ? "running" : "stopped";
    if (scope == "node")
        operation_ = next;
    clientOperation_[clientId] = next;
    event("admin", "info", "in", "", (action == "start" ? "Старт • " : "Стоп • ") + scope);
    Json reply = Json{{"ok", true}};
    if (action == "start")
        reply["client_password"] = clientPassword(clientId);
    return reply;
}

std::string Station::clientPassword(const std::string& clientId) {
    auto it = clientPasswords_.find(clientId);
    if (it == clientPasswords_.end())
        it = clientPasswords_.emplace(clientId, randomHex(12)).first;
    return it->second;
}

Json Station::changePassword(const Json& body) {
    const std::string old = text(body, "old");
    const std::string password = text(body, "password");
    if (!firstMatches(old))
        throw Refusal(403, "Текущий первый пароль неверен");
    if (characters(password) < 10)
        throw Refusal(400, "Первый пароль: минимум 10 символов");
    if (secondMatches(password))
        throw Refusal(400, "Первый и второй пароли должны отличаться");
    first_ = hashPassword(password);
    save();
    event("admin", "info", "in", "", "Первый пароль изменён");
    return Json::object();
}

Json Station::setupSecondary(const std::string& token, const Json& body) {
    const std::string admin = text(body, "admin_password");
    const std::string password = text(body, "password");
    if (!firstMatches(admin))
        throw Refusal(403, "Пароль администратора неверен");
    if (!second_.empty())
        requireUnlocked(token);
    if (characters(password) < 10)
        throw Refusal(400, "Второй пароль: минимум 10 символов");
    if (password == admin)
        throw Refusal(400, "Первый и второй пароли должны отличаться");
    second_ = hashPassword(password);
    save();
    event("admin", "info", "in", "", "Второй пароль настроен");
    return Json::object();
}

Json Station::validate(const Json& body) const {
    const Json& config = object(body, "config");
    std::vector<std::string> problems;
    if (!member(config, "station").is_string())
        problems.push_back("station: нужен текст");
    const Json& brokerPart = member(config, "broker");
    const Json& port = brokerPart.is_object() ? member(brokerPart, "port") : brokerPart;
    if (!port.is_number_integer() || port.get<long>() < 1 || port.get<long>() > 65535)
        problems.push_back("broker.port: целое 1–65535");
    if (!brokerPart.is_object() || !member(brokerPart, "users").is_array())
        problems.push_back("broker.users: нужен список");
    const Json& archive = member(config, "archive");
    const Json& days = archive.is_object() ? member(archive, "days") : archive;
    if (!days.is_number_integer() || days.get<long>() < 1)
        problems.push_back("archive.days: целое больше 0");
    if (!archive.is_object() || !member(archive, "rules").is_array())
        problems.push_back("archive.rules: нужен список");
    for (const char* key : {"broker_enabled", "archive_enabled"})
        if (!member(config, key).is_boolean())
            problems.push_back(std::string(key) + ": true или false");
    const Json& demo = member(config, "demo");
    if (!demo.is_null() && (!demo.is_object() || !member(demo, "enabled").is_boolean() ||
                            !member(demo, "interval").is_number()))
        problems.push_back("demo: enabled (true/false) и interval (число)");
    if (!problems.empty()) {
        std::string joined;
        for (const auto& p : problems)
            joined += (joined.empty() ? "" : "; ") + p;
        throw Refusal(400, "Конфигурация не прошла проверку: " + joined);
    }
    return Json{{"message", "Поля конфигурации корректны"}};
}

Json Station::saveConfig(const Json& body) {
    Json config = object(body, "config");
    validate(Json{{"config", config}});
    if (config["station"] != member(config_, "station"))
        throw Refusal(400, "ID узла меняется только через «Настроить ID узла»");
    // The bridge password never comes back in the state; "" keeps the stored one.
    const Json& bridgePassword = member(body, "bridge_password");
    if (!bridgePassword.is_null() && !bridgePassword.is_string())
        throw Refusal(400, "Неверный запрос: нужно текстовое поле bridge_password");
    // User passwords are kept apart and never come back in the state document.
    if (config["broker"].contains("users") && config["broker"]["users"].is_array()) {
        for (Json& user : config["broker"]["users"]) {
            if (!user.is_object() || !user.contains("name") || !user["name"].is_string())
                throw Refusal(400, "MQTT-пользователь без имени");
            const Json password = member(user, "password");
            if (password.is_string() && !password.get<std::string>().empty())
                mqttUsers_[user["name"].get<std::string>()] = password.get<std::string>();
            user.erase("password");
        }
    }
    config_ = std::move(config);
    if (bridgePassword.is_string() && !bridgePassword.get<std::string>().empty())
        bridgePassword_ = bridgePassword.get<std::string>();
    save();
    event("admin", "info", "in", "", "Конфигурация сохранена");
    return Json::object();
}

Json Station::services(const Json& body) {
    const std::string service = text(body, "service");
    const bool enabled = flag(body, "enabled");
    if (service != "broker" && service != "archive")
        throw Refusal(400, "Неизвестная служба: " + service);
    config_[service + "_enabled"] = enabled;
    save();
    event("server", "info", "in", "", service + (enabled ? " включён" : " выключен"));
    return Json::object();
}

Json Station::identity(const Json& body) {
    const std::string station = text(body, "station");
    static const std::regex pattern("[A-Za-z0-9_-]{1,64}");
    if (!std::regex_match(station, pattern))
        throw Refusal(400, "ID узла: латиница, цифры, - и _, до 64 символов");
    if (operation_ != "stopped")
        throw Refusal(409, kStopFirst);
    config_["station"] = station;
    save();
    event("admin", "info", "in", "", "ID узла: " + station);
    return Json::object();
}

Json Station::clientSave(const Json& body) {
    clientPasswords_[text(body, "client_id")] = text(body, "password");
    return Json::object();
}

Json Station::events(const std::string& category, const std::string& severity,
                     const std::string& search) const {
    Json rows = Json::array();
    for (auto it = events_.rbegin(); it != events_.rend() && rows.size() < kReplyRows; ++it) {
        const Json& row = *it;
        if (!category.empty() && row["category"] != category)
            continue;
        if (!severity.empty() && row["severity"] != severity)
            continue;
        if (!search.empty()) {
            const std::string haystack = row["topic"].get<std::string>() + "\n" +
                                         row["origin"].get<std::string>() + "\n" +
                                         (row["payload"].is_string() ? row["payload"].get<std::string>()
                                                                     : row["payload"].dump());
            if (haystack.find(search) == std::string::npos)
                continue;
        }
        rows.push_back(row);
    }
    return Json{{"rows", rows}};
}

Json Station::archive() const {
    Json rows = Json::array();
    for (auto it = archive_.rbegin(); it != archive_.rend() && rows.size() < kReplyRows; ++it)
        rows.push_back(*it);
    return Json{{"rows", rows}, {"error", nullptr}};
}

Json Station::logs() const {
    Json rows = Json::array();
    const std::size_t skip = logLines_.size() > kReplyRows ? logLines_.size() - kReplyRows : 0;
    for (std::size_t i = skip; i < logLines_.size(); ++i)
        rows.push_back(Json{{"line", logLines_[i]}});
    return Json{{"rows", rows}};
}

std::string Station::stationId() const {
    const Json& station = member(config_, "station");
    return station.is_string() ? station.get<std::string>() : std::string();
}

bool Station::demoWanted() const {
    const Json& demo = member(config_, "demo");
    return operation_ == "running" && demo.is_object() && member(demo, "enabled") == true;
}

double Station::demoInterval() const {
    const Json& demo = member(config_, "demo");
    const Json& interval = demo.is_object() ? member(demo, "interval") : demo;
    return interval.is_number() ? interval.get<double>() : 1.0;
}

void Station::demoPublished(std::int64_t sequence, const std::string& hostname) {
    demoRunning_ = true;
    demoSequence_ = sequence;
    demoHostname_ = hostname;
}

void Station::demoStopped() { demoRunning_ = false; }

bool Station::recordTelemetry(const std::string& topic, const std::string& payload) {
    if (config_["archive_enabled"] != true)
        return false;
    const Json& archive = member(config_, "archive");
    if (!archive.is_object() || !member(archive, "rules").is_array())
        return false;
    for (const Json& rule : archive["rules"]) {
        if (member(rule, "save") != true || !member(rule, "filter").is_string())
            continue;
        if (!topicMatches(rule["filter"].get<std::string>(), topic))
            continue;
        std::string path = member(rule, "path").is_string() ? rule["path"].get<std::string>() : topic;
        if (const auto at = path.find("{topic}"); at != std::string::npos)
            path.replace(at, 7, topic);
        archive_.push_back(Json{{"ts", epochSeconds()}, {"path", path}, {"origin", "mqtt"},
                                {"topic", topic}, {"payload", payload}});
        if (archive_.size() > kKeptRows)
            archive_.pop_front();
        return true;
    }
    return false;
}

void Station::event(const std::string& category, const std::string& severity,
                    const std::string& direction, const std::string& topic, const Json& payload,
                    const std::string& origin) {
    events_.push_back(Json{{"ts", epochSeconds()}, {"origin", origin}, {"category", category},
                           {"severity", severity}, {"direction", direction}, {"topic", topic},
                           {"payload", payload}});
    if (events_.size() > kKeptRows)
        events_.pop_front();
}

void Station::log(const std::string& line) {
    logLines_.push_back(line);
    if (logLines_.size() > kKeptRows)
        logLines_.pop_front();
}

// Only the configuration and password hashes persist; sessions, permissions and
// MQTT passwords live in memory.
void Station::load() {
    if (options_.dataDir.empty())
        return;
    std::ifstream in(std::filesystem::path(options_.dataDir) / "station.json");
    if (!in)
        return;
    const Json stored = Json::parse(in, nullptr, false);
    if (!stored.is_object())
        return;
    if (member(stored, "config").is_object()) {
        try {
            validate(Json{{"config", stored["config"]}});
            config_ = stored["config"];
        } catch (const Refusal&) {
            // A damaged file leaves the defaults; the next save replaces it.
        }
    }
    auto hash = [&](const char* key, PasswordHash& out) {
        const Json& h = member(stored, key);
        if (h.is_object() && member(h, "salt").is_string() && member(h, "hash").is_string())
            out = PasswordHash{h["salt"].get<std::string>(), h["hash"].get<std::string>()};
    };
    hash("first", first_);
    hash("second", second_);
}

void Station::save() const {
    if (options_.dataDir.empty())
        return;
    std::filesystem::create_directories(options_.dataDir);
    const auto path = std::filesystem::path(options_.dataDir) / "station.json";
    Json stored = Json{{"config", config_},
                       {"first", {{"salt", first_.salt}, {"hash", first_.hash}}}};
    if (!second_.empty())
        stored["second"] = Json{{"salt", second_.salt}, {"hash", second_.hash}};
    const auto temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << stored.dump(2);
    }
    std::filesystem::rename(temporary, path);
}

} // namespace stationsim

namespace stationsim {

double epochSeconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

} // namespace stationsim
