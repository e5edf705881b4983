// The provisioning calls of the stand-in: VPN plans, test and demo client
// profiles, and server profile export, preview and apply.

#include "crypto.h"
#include "demo_frame.h"
#include "request_members.h"
#include "station.h"

#include <regex>

namespace stationsim {

namespace {

// Sent with 409 by testClient and demoPrepare when the broker has no TLS port.
const char* kNeedsBrokerTls =
    "На ГЭС не настроен TLS-listener MQTT: клиент через VPS подключается только по TLS";

// One readable line of a plan. Values are shown as JSON, so strings keep their quotes: port going
// from 1 to 2 gives "port: 1 → 2", and a setting without an earlier value starts from a dash.
std::string changeLine(const std::string& key, const Json& before, const Json& after) {
    return key + ": " + (before.is_null() ? std::string("—") : before.dump()) + " → " + after.dump();
}

} // namespace

// Compares the profile with the stored settings and remembers it for vpnApply; the settings
// themselves stay as they are. `network` selects vpn_, otherwise the station's own config_["vpn"]
// is used.
Json Station::vpnPlan(const Json& body, bool network) {
    const Json& profile = object(body, "profile");
    const Json& current = network ? vpn_ : config_["vpn"];
    Json changes = Json::array();
    Json conflicts = Json::array();
    Json warnings = Json::array();
    // Goes through the keys of the profile only, so a stored setting that the profile leaves out
    // is not listed as a change.
    for (const auto& [key, value] : profile.items()) {
        const Json& before = member(current, key.c_str());
        if (before != value)
            changes.push_back(changeLine(key, before, value));
    }
    static const std::regex ipv4(R"((\d{1,3}\.){3}\d{1,3})");
    const Json& address = member(profile, "address");
    if (!address.is_string() || !std::regex_match(address.get<std::string>(), ipv4))
        conflicts.push_back("Адрес VPN должен быть IPv4-адресом");
    if (network) {
        const Json& allowed = member(profile, "allowed_ips");
        bool ok = allowed.is_array();
        // `ok &&` stops at the first bad entry, so get<std::string> is not called on a value that
        // is not a string. An empty list passes.
        if (ok)
            for (const Json& entry : allowed)
                ok = ok && entry.is_string() && entry.get<std::string>().ends_with("/32");
        if (!ok)
            conflicts.push_back("Разрешённые адреса: только /32");
        const Json& hub = member(profile, "hub_address");
        if (ok && hub.is_string() && !hub.get<std::string>().empty() &&
            std::find(allowed.begin(), allowed.end(), Json(hub.get<std::string>() + "/32")) == allowed.end())
            warnings.push_back("Адрес VPS " + hub.get<std::string>() +
                               "/32 не входит в разрешённые адреса: туннель не дойдёт до VPS");
    } else if (member(profile, "expose_broker") == true &&
               (!member(profile, "certfile").is_string() || member(profile, "certfile").get<std::string>().empty())) {
        warnings.push_back("Для MQTT TLS в VPN нужны сертификат и ключ на ГЭС");
    }
    // There is one slot for the latest plan, so building another makes the earlier plan_id
    // useless.
    lastPlanId_ = randomHex(8);
    lastPlanProfile_ = profile;
    Json plan = Json::object();
    plan["plan_id"] = lastPlanId_;
    plan["changes"] = changes;
    plan["conflicts"] = conflicts;
    // Changing the tunnel of a running system profile cuts the transport.
    plan["requires_stop"] = network && member(vpn_, "running") == true && !changes.empty();
    plan["warnings"] = warnings;
    plan["note"] = "Сохранение не запускает VPN. Другие функции не выключаются.";
    return plan;
}

Json Station::vpnApply(const Json& body, bool network) {
    const Json& profile = object(body, "profile");
    // Both the ID and the profile must match the latest plan, so what is saved is exactly what the
    // plan was built from.
    if (text(body, "plan_id") != lastPlanId_ || profile != lastPlanProfile_)
        throw Refusal(409, "План устарел: постройте его заново");
    // Merges key by key: settings that the profile does not mention keep their stored values.
    if (network) {
        for (const auto& [key, value] : profile.items())
            vpn_[key] = value;
    } else {
        for (const auto& [key, value] : profile.items())
            config_["vpn"][key] = value;
    }
    // A plan works once; sending the same request again no longer matches and gets the 409.
    lastPlanId_.clear();
    save();
    event("admin", "info", "in", "", network ? "VPN-профиль сервера сохранён" : "Настройки VPN сохранены");
    return Json::object();
}

// Adds an archive rule for the topic unless one with the same filter exists, and leaves an
// existing rule as it is, whatever its path or save flag. It does not save; testClient does that
// afterwards.
void Station::ensureTestRule(const std::string& topic) {
    Json& rules = config_["archive"]["rules"];
    for (const Json& rule : rules)
        if (member(rule, "filter") == topic)
            return;
    rules.push_back(Json{{"filter", topic}, {"path", "ГЭС/тест/{topic}"}, {"save", true}});
}

// Prepares a login, the topics and two command IDs for a test client. The refusal comes before the
// first change, so a refused call leaves the rules and users as they were.
Json Station::testClient(const Json& body) {
    const std::string station = stationId();
    const bool vps = member(body, "transport") == "vps";
    // The client always speaks TLS over the VPS path; a plain port would only fail later.
    if (vps && broker.tlsPort == 0)
        throw Refusal(409, kNeedsBrokerTls);
    const std::string topic = "scada/" + station + "/telemetry/test/value";
    ensureTestRule(topic);
    const std::string username = "test-" + station;
    const std::string password = randomHex(12);
    // The user name is fixed per station, so each call replaces the password given out by the one
    // before.
    mqttUsers_[username] = password;
    save();
    const bool tls = vps;
    Json reply = Json::object();
    reply["tls"] = tls;
    reply["username"] = username;
    reply["topic"] = topic;
    reply["password"] = password;
    reply["host"] = "127.0.0.1";
    // Over the VPS path the client gets the TLS port, which the check above has shown to be
    // nonzero; otherwise it gets the plain port.
    reply["vpn_port"] = tls ? broker.tlsPort : broker.port;
    reply["ca_pem"] = broker.caPem;
    // These topics must agree with MqttSide::handleCommand, which listens under commands/test/ and
    // answers on results/test/echo or results/test/rejected.
    reply["result_topic"] = "scada/" + station + "/results/test/echo";
    reply["expired_result_topic"] = "scada/" + station + "/results/test/rejected";
    reply["command_topic"] = "scada/" + station + "/commands/test/echo";
    // handleCommand copies the command's id into its answer, so two different IDs let the client
    // tell the echo from the refusal of the expired command.
    reply["command_id"] = "vps-echo-" + randomHex(6);
    reply["expired_id"] = "vps-expired-" + randomHex(6);
    event("admin", "info", "in", "", "Подготовлен тестовый профиль клиента");
    return reply;
}

Json Station::demoPrepare() {
    const std::string station = stationId();
    // The prepared client connects with TLS whatever it is told.
    if (broker.tlsPort == 0)
        throw Refusal(409, kNeedsBrokerTls);
    const std::string password = randomHex(12);
    // demoJoin stores its password under the same user name, so the later of the two calls decides
    // which one is kept.
    mqttUsers_["demo-reader"] = password;
    return Json{{"host", "127.0.0.1"},
                {"port", broker.tlsPort},
                {"ca_pem", broker.caPem},
                {"username", "demo-reader"},
                {"password", password},
                {"topic", demoTopic(station)},
                {"status_topic", "demo/" + station + "/status"}};
}

Json Station::clientSettings(const std::string& host, int port, bool tls, const std::string& caPem,
                             const std::string& username, const Json& filters,
                             const Json& bindings, const std::string& demoTopicText) const {
    // Builds the settings object handed to a client, without touching the Station. The source, the
    // switched-off VPN and the enabled flag are fixed; the rest comes from the caller.
    Json client = Json::object();
    client["source"] = "direct";
    client["vpn_enabled"] = false;
    client["ca_pem"] = caPem;
    client["demo_topic"] = demoTopicText;
    client["host"] = host;
    client["port"] = port;
    client["tls"] = tls;
    client["username"] = username;
    client["enabled"] = true;
    client["filters"] = filters;
    client["bindings"] = bindings;
    return client;
}

// Gives a client what it needs to show the demo stream. The checks come before the user and the
// client's state are stored, so a refusal changes neither.
Json Station::demoJoin(const Json& body) {
    const std::string clientId = text(body, "client_id");
    requireSecond(body);
    if (!demoWanted() && !options_.demo)
        throw Refusal(409, "Linux-имитация не запущена");
    const std::string topic = demoTopic(stationId());
    // Each binding is the demo topic, a # and the field's key, so "t1" becomes the topic followed
    // by "#t1". The list has to name fields that the demo frames carry.
    Json bindings = Json::object();
    for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "stator_temp",
                            "turbine_rpm", "generator_rpm", "running", "flow_m3_s",
                            "distributor_open_pct", "channel1_open_pct", "channel2_open_pct",
                            "channel1_flow_m3_s", "channel2_flow_m3_s", "model_seconds", "phase",
                            "low_a", "low_b", "low_c", "high_a", "high_b", "high_c", "QF1", "QS1",
                            "QF2", "QS2"})
        bindings[key] = topic + "#" + key;
    // Unlike demoPrepare, this falls back to the plain port when there is no TLS listener, and the
    // tls flag sent to the client follows the same choice.
    const bool tls = broker.tlsPort != 0;
    const std::string password = clientPassword(clientId);
    mqttUsers_["demo-reader"] = password;
    clientOperation_[clientId] = "running";
    return Json{{"client", clientSettings("127.0.0.1", tls ? broker.tlsPort : broker.port, tls,
                                          broker.caPem, "demo-reader",
                                          Json::array({topic, "demo/" + stationId() + "/status"}),
                                          bindings, topic)},
                {"client_password", password}};
}

// Packs the station's configuration and the client settings sent in the request. Only a full
// export adds the client password and the MQTT users, sealed with the package password; a plain
// export has no secrets member.
Json Station::profileExport(const Json& body) const {
    Json client = object(body, "client");
    const bool full = flag(body, "full");
    Json profile = Json::object();
    profile["format"] = full ? "talvero-encrypted-profile" : "talvero-profile";
    profile["version"] = 1;
    profile["station"] = member(config_, "station");
    profile["config"] = config_;
    profile["client"] = client;
    if (full) {
        const std::string password = text(body, "password");
        // Checked before anything is sealed: a count of 9 is refused, 10 is accepted.
        if (characters(password) < 10)
            throw Refusal(400, "Пароль пакета: минимум 10 символов");
        Json secrets = Json{{"client_password", text(body, "client_password")},
                            {"mqtt_users", mqttUsers_}};
        profile["secrets"] = sealJson(secrets, password);
    }
    return Json{{"profile", profile}};
}

namespace {

// The decoded profile and its secrets; refuses what is not ours or a wrong password.
std::pair<Json, Json> openProfile(const Json& body) {
    const Json& profile = object(body, "profile");
    const Json& format = member(profile, "format");
    if (format != "talvero-profile" && format != "talvero-encrypted-profile")
        throw Refusal(400, "Это не профиль TALVERO SCADA");
    if (!member(profile, "config").is_object())
        throw Refusal(400, "В профиле нет конфигурации станции");
    // Stays an empty object for a plain profile, so callers look up secrets the same way for both
    // formats.
    Json secrets = Json::object();
    if (format == "talvero-encrypted-profile") {
        // An empty result means the secrets could not be opened, and the caller gets one answer
        // for a wrong password and a damaged file.
        const std::optional<Json> opened =
            openJson(member(profile, "secrets"), text(body, "password"));
        if (!opened)
            throw Refusal(400, "Неверный пароль пакета или файл повреждён");
        secrets = *opened;
    }
    // Returned by value, so the results do not depend on the request body.
    return {profile, secrets};
}

} // namespace

// Shows what a profile holds without applying it. The secrets are opened too, so a wrong package
// password is already refused here, but none of them go into the reply.
Json Station::profilePreview(const Json& body) const {
    const auto [profile, secrets] = openProfile(body);
    const std::string mode = text(body, "mode");
    const Json& config = profile["config"];
    // The type is tested before operator[], because on a const Json that operator requires the key
    // to exist.
    const std::string source = member(config, "station").is_string()
                                   ? config["station"].get<std::string>()
                                   : std::string("—");
    // A restore keeps the ID; otherwise a random suffix is added, so "ST1" becomes "ST1-" and some
    // hex digits. This is a suggestion that may differ at the next preview: profileApply uses the
    // clone_id of its own request.
    const std::string station = mode == "restore" ? source : source + "-" + randomHex(2);
    Json users = Json::array();
    const Json& brokerConfig = member(config, "broker");
    // Only the names are listed; other members of a user entry are left out.
    if (brokerConfig.is_object() && member(brokerConfig, "users").is_array())
        for (const Json& user : brokerConfig["users"])
            users.push_back(member(user, "name"));
    const Json& archive = member(config, "archive");
    const Json& bridge = member(config, "bridge");
    const Json& client = member(profile, "client");
    Json warnings = Json::array();
    if (mode == "restore")
        warnings.push_back("Восстановление сохраняет ID: исходный узел не должен работать одновременно");
    if (member(body, "allow_private") == true)
        warnings.push_back("Приватный TLS-ключ будет скопирован в новую копию");
    // Gives null when the section is missing or not an object, so an incomplete profile can still
    // be previewed. It returns a copy because that null is a temporary.
    auto field = [](const Json& parent, const char* key) {
        return parent.is_object() ? member(parent, key) : Json();
    };
    return Json{{"station", station},
                {"source_station", source},
                {"broker",
                 {{"bind", field(brokerConfig, "bind")}, {"port", field(brokerConfig, "port")},
                  {"tls", field(brokerConfig, "tls")}, {"users", users}}},
                {"archive",
                 {{"days", field(archive, "days")},
                  {"rules", archive.is_object() && member(archive, "rules").is_array()
                                ? archive["rules"]
                                : Json::array()}}},
                {"bridge", {{"host", field(bridge, "host")}, {"port", field(bridge, "port")}}},
                {"client", {{"host", field(client, "host")}, {"port", field(client, "port")}}},
                {"warnings", warnings}};
}

// Replaces the station's configuration with the one from the profile. The profile, the new ID, the
// stopped state and the configuration are checked in turn before config_ is touched.
Json Station::profileApply(const Json& body) {
    const auto [profile, secrets] = openProfile(body);
    const std::string cloneId = text(body, "clone_id");
    static const std::regex pattern("[A-Za-z0-9_-]{1,64}");
    // Must match from start to end, so a space or a 65th character is refused.
    if (!std::regex_match(cloneId, pattern))
        throw Refusal(400, "ID узла: латиница, цифры, - и _, до 64 символов");
    if (operation_ != "stopped")
        throw Refusal(409, kStopFirst);
    // Works on a copy that already carries the new ID, so validate sees the configuration as it
    // will be stored.
    Json config = profile["config"];
    config["station"] = cloneId;
    validate(Json{{"config", config}});
    config_ = std::move(config);
    // Users are merged by name: those in the profile are added or get its password, the others
    // stay. A plain profile has no secrets and changes no users.
    if (member(secrets, "mqtt_users").is_object())
        for (const auto& [name, password] : secrets["mqtt_users"].items())
            if (password.is_string())
                mqttUsers_[name] = password.get<std::string>();
    save();
    event("admin", "info", "in", "", "Профиль применён: " + cloneId);
    // Falls back to an empty object, since erase by key throws on a value that is not an object.
    // The returned client then has no management_url, whether or not the profile had one.
    Json client = member(profile, "client").is_object() ? profile["client"] : Json::object();
    client.erase("management_url");
    const Json& password = member(secrets, "client_password");
    // The password is null unless the profile held a nonempty string, as with a plain profile, so
    // the client can tell that none was supplied.
    return Json{{"client", client},
                {"client_password", password.is_string() && !password.get<std::string>().empty()
                                        ? password
                                        : Json()}};
}


} // namespace stationsim
