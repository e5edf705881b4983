/*
 * Holds the state of one simulated station in memory and carries out the management calls on it. A
 * POST call passes through call(), which takes a snapshot, lets dispatch() check the session and,
 * where needed, the second password, and puts the snapshot back if anything throws. Changes to
 * configuration and passwords are written by save() and read back by load() when the station is
 * constructed. Journal, archive and log are bounded queues, filled while the station runs. Nothing
 * here locks; the HTTP handlers hold the station's mutex around their calls.
 */
#include "station.h"

#include "crypto.h"
#include "demo_frame.h"
#include "request_members.h"

#include "common/json_depth.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace stationsim {

namespace {

// Counted from the last accepted call, not from the login; see requireSession().
constexpr auto kSessionIdle = std::chrono::hours(8);
constexpr auto kUnlockTime = std::chrono::minutes(5); // what the client's dialog promises
// Upper bound for the journal, the archive and the log each; the oldest row goes first. It is also
// the largest batch appendEvents() accepts.
constexpr std::size_t kKeptRows = 1000;
// Upper bound on the rows of one reply, so the older part of a full queue is kept but not shown.
constexpr std::size_t kReplyRows = 200;

const char* kLoginRequired = "Требуется вход администратора";
const char* kNeedsSecond = "Нужен второй пароль: подтвердите его, разрешение действует 5 минут";
const char* kNoSecond = "Сначала настройте второй пароль";
const char* kWrongSecond = "Неверный логин или второй пароль";


// The complete starting configuration. load() replaces it as a whole and does not merge, so a
// member added here is absent for stations that already have a data file, and readers must cope
// with that.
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
    // A new salt for each hash, so setting the same password again still stores a different hash.
    result.salt = randomHex(16);
    result.hash = pbkdf2Hex(password, result.salt);
    return result;
}

// An unset hash matches nothing, not even an empty password. That lets secondMatches() be called
// before a second password exists; it simply returns false.
bool verify(const PasswordHash& stored, const std::string& password) {
    return !stored.empty() && equalHex(pbkdf2Hex(password, stored.salt), stored.hash);
}

} // namespace

Station::Station(const Options& options) : options_(options) {
    config_ = defaultConfig(options);
    first_ = hashPassword(options.initialPassword);
    // Every member of a VPN service status; the tunnel starts down.
    vpn_ = Json{{"installed", true}, {"running", false}, {"hostname", "station-sim"},
                {"address", "127.0.0.1"}, {"role", "station"}, {"channel", "down"},
                {"endpoint", ""}, {"peer_public_key", ""}, {"station_address", "127.0.0.1"},
                {"hub_address", ""}, {"allowed_ips", Json::array()},
                {"public_key", "SIMULATEDSTATIONKEYxxxxxxxxxxxxxxxxxxxxxxxx="},
                {"handshake_age", nullptr}, {"received", 0}, {"sent", 0}, {"error", ""}};
    broker.port = options.mqttPort;
    // Comes last because it overwrites the defaults set above. A damaged data file makes it throw,
    // and then no Station is constructed.
    load();
}

Json Station::health() const {
    return Json{{"product", "TALVERO SCADA"}, {"version", "0.1.0-sim"},
                {"station", member(config_, "station")}};
}

// Works without a session and outside call(), so nothing is rolled back: the journal row for a
// rejected attempt stays. Earlier sessions stay valid, as each login adds a token of its own.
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

// Succeeds for an unknown token too, but writes a journal row only if a session was really closed.
// The unlock permission goes with the session.
Json Station::logout(const std::string& token) {
    if (sessions_.erase(token))
        event("admin", "info", "in", "", "Выход admin");
    unlockedUntil_.erase(token);
    return Json::object();
}

// The idle time slides: a session last used at 09:00 is good until 17:00, and a call at 16:00
// moves that to midnight. An expired entry is erased on its next use, and the caller gets the same
// 403 as for an unknown token.
void Station::requireSession(const std::string& token) {
    const auto it = sessions_.find(token);
    if (it == sessions_.end() || Clock::now() - it->second > kSessionIdle) {
        if (it != sessions_.end())
            sessions_.erase(it);
        throw Refusal(403, kLoginRequired);
    }
    // Reached only for accepted calls; this is what restarts the idle time.
    it->second = Clock::now();
}

// Permissions are dropped along with the sessions, so after this a client has to log in and
// confirm the second password again.
void Station::expireSessions() {
    sessions_.clear();
    unlockedUntil_.clear();
}

// Replaces the named top-level members and keeps the rest. Nested objects are replaced whole, and
// a null is stored as null rather than removing the member.
void Station::setTunnel(const Json& members) {
    for (const auto& [key, value] : members.items())
        vpn_[key] = value;
}

// Lets a test check which bridge password arrived without the password itself appearing in a
// reply. With none stored the result is empty, not the digest of an empty text.
std::string Station::bridgePasswordDigest() const {
    return bridgePassword_.empty() ? std::string() : sha256Hex(bridgePassword_);
}

// Checks the permission that unlock() granted to this token. Using it does not extend it:
// confirmed at 10:00, it ends after 10:05 however many calls were made. A missing second password
// has its own message, since confirming cannot help then.
void Station::requireUnlocked(const std::string& token) const {
    if (second_.empty())
        throw Refusal(403, kNoSecond);
    const auto it = unlockedUntil_.find(token);
    if (it == unlockedUntil_.end() || Clock::now() > it->second)
        throw Refusal(403, kNeedsSecond);
}

// Checks credentials sent in the body itself, unlike requireUnlocked(), which relies on an earlier
// confirmation. A missing field is a 400 from text(), a wrong value a 403.
void Station::requireSecond(const Json& body) const {
    if (second_.empty())
        throw Refusal(403, kNoSecond);
    if (text(body, "username") != "admin" || !secondMatches(text(body, "password")))
        throw Refusal(403, kWrongSecond);
}

bool Station::firstMatches(const std::string& password) const { return verify(first_, password); }
bool Station::secondMatches(const std::string& password) const { return verify(second_, password); }

Json Station::state(const std::string& clientId) const {
    // A client that has not yet been started or stopped has no entry and is reported as stopped.
    const auto client = clientOperation_.find(clientId);
    const bool tls = !options_.tlsCert.empty();
    Json document = Json::object();
    document["config"] = config_;
    document["operation"] = operation_;
    document["client_operation"] = client == clientOperation_.end() ? "stopped" : client->second;
    document["default_password"] = defaultPassword_;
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
    // "latest" is left out until a first sequence number above 0 has been published.
    if (demoSequence_ > 0)
        demo["latest"] = Json{{"sequence", demoSequence_}};
    document["demo"] = demo;
    return document;
}

Json Station::call(const std::string& path, const std::string& token, const Json& body) {
    // A change is kept only once it is saved: a call that fails on its way, the save
    // included, leaves the station as it was.
    Persistent before = persistent();
    try {
        return dispatch(path, token, body);
    } catch (...) {
        restore(std::move(before));
        throw;
    }
}

// The members that are rolled back. A field that dispatch() can change before a later step throws
// belongs here and in restore(); the values are listed in the order Persistent declares them.
Station::Persistent Station::persistent() const {
    return Persistent{config_,   first_,    second_,      defaultPassword_, vpn_,
                      mqttUsers_, lastPlanId_, lastPlanProfile_};
}

void Station::restore(Persistent state) {
    config_ = std::move(state.config);
    first_ = std::move(state.first);
    second_ = std::move(state.second);
    defaultPassword_ = state.defaultPassword;
    vpn_ = std::move(state.vpn);
    mqttUsers_ = std::move(state.mqttUsers);
    lastPlanId_ = std::move(state.lastPlanId);
    lastPlanProfile_ = std::move(state.lastPlanProfile);
}

// The order of the checks is the access rule: /logout needs no valid session, the first group
// needs a session, and the rest also need a confirmed second password.
Json Station::dispatch(const std::string& path, const std::string& token, const Json& body) {
    // Stands before the session check so that a client whose session has expired can still log out
    // without an error.
    if (path == "/logout")
        return logout(token);
    requireSession(token);
    if (path == "/unlock")
        return unlock(token, body);
    // Asks only for a session here because run() demands the second password in its own body.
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
        // Only a full export needs the confirmation; a missing or non-boolean "full" counts as an
        // ordinary one.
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
    // Does nothing itself. Reaching this line already proves that the permission is valid, and
    // that is the answer the caller wants.
    if (path == "/settings/authorize")
        return Json::object();
    if (path == "/test-client")
        return testClient(body);
    if (path == "/demo/prepare")
        return demoPrepare();
    if (path == "/profile/apply")
        return profileApply(body);
    // An unknown path gets this 404 only from an unlocked session; before that it is refused with
    // 403 above.
    throw Refusal(404, "Нет такого метода API: " + path);
}

Json Station::unlock(const std::string& token, const Json& body) {
    // Checked here before requireSecond() so that the reply is a 400 with its own text instead of
    // that method's 403.
    if (second_.empty())
        throw Refusal(400, "Второй пароль ещё не настроен");
    requireSecond(body);
    unlockedUntil_[token] = Clock::now() + kUnlockTime;
    event("admin", "info", "in", "", "Второй уровень подтверждён на 5 минут");
    return Json::object();
}

// Starts or stops one client, or with scope "node" the node and that client together. Nothing is
// saved, so the running state lives in memory only. The action and scope are checked before the
// password, so a malformed request is a 400 even with wrong credentials.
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
    // Only a start returns the client's password; a stop replies with "ok" alone.
    if (action == "start")
        reply["client_password"] =
            simFaults.emptyClientPassword ? std::string() : clientPassword(clientId);
    return reply;
}

// Creates the password on first use and then returns the same one, so a repeated start does not
// invalidate what the client already has. A password stored by clientSave() is returned in the
// same way.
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
    // Counts characters, not bytes: ten Cyrillic letters take 20 bytes in UTF-8 and pass, nine
    // take 18 and do not.
    if (characters(password) < 10)
        throw Refusal(400, "Первый пароль: минимум 10 символов");
    if (secondMatches(password))
        throw Refusal(400, "Первый и второй пароли должны отличаться");
    first_ = hashPassword(password);
    // Goes back to true if the operator returns to the initial password, so the flag describes the
    // present password and not whether it was ever changed.
    defaultPassword_ = password == options_.initialPassword;
    // Saved before the journal row is added: events are not part of the rollback, so a failed save
    // would otherwise leave a row about a change that was undone.
    save();
    event("admin", "info", "in", "", "Первый пароль изменён");
    return Json::object();
}

Json Station::setupSecondary(const std::string& token, const Json& body) {
    const std::string admin = text(body, "admin_password");
    const std::string password = text(body, "password");
    if (!firstMatches(admin))
        throw Refusal(403, "Пароль администратора неверен");
    // The first setup needs only the administrator's password; replacing an existing second
    // password also needs a current confirmation with the old one.
    if (!second_.empty())
        requireUnlocked(token);
    if (characters(password) < 10)
        throw Refusal(400, "Второй пароль: минимум 10 символов");
    // A plain comparison is enough, since `admin` was just shown to be the first password.
    if (password == admin)
        throw Refusal(400, "Первый и второй пароли должны отличаться");
    second_ = hashPassword(password);
    save();
    event("admin", "info", "in", "", "Второй пароль настроен");
    return Json::object();
}

// Gathers the problems it finds and reports them in one refusal, joined by "; ", so the operator
// can correct them together. saveConfig() and load() use it too, which is why other methods can
// index the members it requires.
Json Station::validate(const Json& body) const {
    const Json& config = object(body, "config");
    std::vector<std::string> problems;
    if (!member(config, "station").is_string())
        problems.push_back("station: нужен текст");
    const Json& brokerPart = member(config, "broker");
    // If "broker" is not an object, the port stands for that same value, which is no integer, and
    // the fault is reported without reaching into it. "archive" and "demo" are read with similar
    // care.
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
    // The "demo" part may be missing altogether, but once present it must have both members with
    // the right types.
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
    // A copy, because user passwords are removed from it below. The live configuration is replaced
    // only after the whole request has been checked.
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
            // An absent or empty password keeps the stored one. {"name":"a","password":"x"} puts
            // "x" into mqttUsers_ and leaves {"name":"a"} in the configuration. If a later user is
            // refused, call() puts the old passwords back.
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
    // The name becomes part of a configuration key below, "broker" giving "broker_enabled", so
    // anything else must be refused first.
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
    // regex_match has to cover the whole text, so an empty name, a space or a 65th character is
    // refused.
    if (!std::regex_match(station, pattern))
        throw Refusal(400, "ID узла: латиница, цифры, - и _, до 64 символов");
    // The name may change only while the node is stopped; a running one gives a 409, which tells
    // the client to stop it first.
    if (operation_ != "stopped")
        throw Refusal(409, kStopFirst);
    config_["station"] = station;
    save();
    event("admin", "info", "in", "", "ID узла: " + station);
    return Json::object();
}

Json Station::clientSave(const Json& body) {
    // The right side is evaluated first, so a missing password throws before an entry for the
    // client is created. The value is kept in memory only.
    clientPasswords_[text(body, "client_id")] = text(body, "password");
    return Json::object();
}

// Walks from the newest row back and stops at 200 matches, so older matches are cut off. An empty
// filter accepts everything, and the filters given must all match.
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
            // The line breaks keep a search text from matching across the end of one field and the
            // start of the next. The comparison is case-sensitive, and a payload that is not text
            // is searched in its JSON form.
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
    // The simulated failure is an ordinary 200 reply with an error text and no "rows"; a normal
    // reply has "rows" and a null error.
    if (!simFaults.archiveError.empty())
        return Json{{"error", simFaults.archiveError}};
    Json rows = Json::array();
    for (auto it = archive_.rbegin(); it != archive_.rend() && rows.size() < kReplyRows; ++it)
        rows.push_back(*it);
    return Json{{"rows", rows}, {"error", nullptr}};
}

Json Station::logs() const {
    Json rows = Json::array();
    // Skips all but the last 200 lines and, unlike events(), keeps the oldest first: with 250
    // lines it starts at index 50. The comparison guards the unsigned subtraction from wrapping
    // when there are fewer.
    const std::size_t skip = logLines_.size() > kReplyRows ? logLines_.size() - kReplyRows : 0;
    for (std::size_t i = skip; i < logLines_.size(); ++i)
        rows.push_back(Json{{"line", logLines_[i]}});
    return Json{{"rows", rows}};
}

std::string Station::stationId() const {
    const Json& station = member(config_, "station");
    return station.is_string() ? station.get<std::string>() : std::string();
}

// Both conditions are needed: the node must have been started and the demo enabled in the
// configuration.
bool Station::demoWanted() const {
    const Json& demo = member(config_, "demo");
    return operation_ == "running" && demo.is_object() && member(demo, "enabled") == true;
}

// Falls back to one second when the configuration has no "demo" part or no numeric interval.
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

// Leaves the sequence and host name alone, so the state still shows the last published number
// after the demo stops.
void Station::demoStopped() { demoRunning_ = false; }

// Stores one message if a rule asks for it and tells whether it did. The first matching rule wins,
// so overlapping filters do not store a message twice.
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
        // Only the first {topic} is replaced, and 7 is the length of that text. With the path
        // "plant/{topic}" and the topic "a/b" the record goes to "plant/a/b"; a rule without a
        // path uses the topic itself.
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
    // One row in, at most one row out, which is enough to hold the limit as long as rows are added
    // singly.
    if (events_.size() > kKeptRows)
        events_.pop_front();
}

Json Station::appendEvents(const Json& body) {
    const Json& rows = member(body, "rows");
    if (!rows.is_array() || rows.size() > kKeptRows)
        throw Refusal(400, "Неверный запрос: нужен список rows (не больше 1000 строк)");
    const Json& clear = member(body, "clear");
    if (!clear.is_null() && !clear.is_boolean())
        throw Refusal(400, "Неверный запрос: нужно логическое поле clear");
    // The whole batch is checked before anything changes. This method does not run through call(),
    // so a bad row found halfway would leave the journal partly altered.
    for (const Json& row : rows) {
        if (!row.is_object())
            throw Refusal(400, "Неверный запрос: строка журнала должна быть объектом");
        const Json& ts = member(row, "ts");
        if (!ts.is_number() || !std::isfinite(ts.get<double>()))
            throw Refusal(400, "Неверный запрос: нужно числовое поле ts");
        for (const char* key : {"origin", "category", "severity", "direction", "topic"})
            text(row, key);
        if (!row.contains("payload"))
            throw Refusal(400, "Неверный запрос: нужно поле payload");
    }
    if (clear == true)
        events_.clear();
    for (const Json& row : rows) {
        // Copies just the known members, so extra ones in the request do not reach the journal.
        // events() indexes these members without checking, so they all have to be present.
        events_.push_back(Json{{"ts", row["ts"]}, {"origin", row["origin"]},
                               {"category", row["category"]}, {"severity", row["severity"]},
                               {"direction", row["direction"]}, {"topic", row["topic"]},
                               {"payload", row["payload"]}});
        if (events_.size() > kKeptRows)
            events_.pop_front();
    }
    // "added" counts the rows received and "kept" what remains: 3 rows added to a full journal
    // give 3 and 1000.
    return Json{{"added", rows.size()}, {"kept", events_.size()}};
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
    const auto path = std::filesystem::path(options_.dataDir) / "station.json";
    std::error_code missing;
    if (!std::filesystem::exists(path, missing))
        return; // a fresh installation
    // Starting over with defaults would silently undo the operator's passwords and
    // settings, and the next save would overwrite what is left: refuse instead.
    auto damaged = [&path](const std::string& why) {
        throw std::runtime_error("the data file " + path.string() + " is damaged (" + why +
                                 "); it was left as it is: repair or remove it");
    };
    std::ifstream in(path);
    if (!in)
        damaged("cannot be read");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // The nesting is checked on the raw text, before the parser builds the document.
    if (!talvero::jsonDepthWithin(text))
        damaged("nested too deep");
    const Json stored = Json::parse(text, nullptr, false);
    if (stored.is_discarded())
        damaged("not JSON");
    if (!stored.is_object())
        damaged("not a JSON object");
    if (!member(stored, "config").is_object())
        damaged("no \"config\" object");
    try {
        // The stored configuration must pass the same rules as a new one, because the other
        // methods rely on them. The refusal is turned into the "damaged" error, since there is no
        // HTTP caller at this point.
        validate(Json{{"config", stored["config"]}});
    } catch (const Refusal& refusal) {
        damaged(std::string("\"config\": ") + refusal.what());
    }
    auto hash = [&](const char* key) {
        const Json& h = member(stored, key);
        // An empty hash is rejected because verify() reads it as "no password set", and then no
        // password would be accepted.
        if (!h.is_object() || !member(h, "salt").is_string() || !member(h, "hash").is_string() ||
            h["hash"].get<std::string>().empty())
            damaged(std::string("no usable \"") + key + "\" password hash");
        return PasswordHash{h["salt"].get<std::string>(), h["hash"].get<std::string>()};
    };
    const Json& initial = member(stored, "default_password");
    if (!initial.is_null() && !initial.is_boolean())
        damaged("\"default_password\" is not true or false");
    config_ = stored["config"];
    first_ = hash("first");
    // save() leaves "second" out while none is set, so its absence is normal; if it is present it
    // must be usable.
    if (stored.contains("second"))
        second_ = hash("second");
    // Files written before the flag was kept: ask the stored hash once.
    defaultPassword_ = initial.is_boolean() ? initial.get<bool>() : verify(first_, options_.initialPassword);
}

// Writes the file or throws a 500 refusal, which makes call() roll the change back. Without a data
// directory it returns at once and the station lives in memory only, so failSaves has no effect
// there.
void Station::save() const {
    if (options_.dataDir.empty())
        return;
    const auto path = std::filesystem::path(options_.dataDir) / "station.json";
    auto failed = [&path](const std::string& why) {
        throw Refusal(500, "Не удалось сохранить " + path.string() + ": " + why);
    };
    if (failSaves)
        failed("запись отключена для проверки");
    std::error_code error;
    std::filesystem::create_directories(options_.dataDir, error);
    if (error)
        failed(error.message());
    Json stored = Json{{"config", config_},
                       {"first", {{"salt", first_.salt}, {"hash", first_.hash}}},
                       {"default_password", defaultPassword_}};
    if (!second_.empty())
        stored["second"] = Json{{"salt", second_.salt}, {"hash", second_.hash}};
    // The new content goes to a neighbouring file first and takes the real name only when
    // complete, so a failed write leaves the previous data file in place. Being in the same
    // directory keeps the rename on one file system.
    const auto temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << stored.dump(2);
        // Closed explicitly before the check, because buffered data may be written only now and a
        // full disk would show up here.
        out.close();
        if (!out)
            failed(std::strerror(errno));
    }
    std::filesystem::rename(temporary, path, error);
    if (error)
        failed(error.message());
}

} // namespace stationsim

namespace stationsim {

// Seconds since 1970 with microsecond steps kept in the fraction: 1500000 microseconds give 1.5.
double epochSeconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

} // namespace stationsim
