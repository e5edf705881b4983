#pragma once
// Small OpenSSL pieces: random ids, password hashes and sealed profile secrets.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace stationsim {

std::string randomHex(std::size_t bytes);
std::string pbkdf2Hex(const std::string& password, const std::string& saltHex);
bool equalHex(const std::string& a, const std::string& b);
std::string sha256Hex(const std::string& data);
// AES-256-GCM under a key derived from the password; openJson gives nullopt for a
// wrong password or altered data.
nlohmann::ordered_json sealJson(const nlohmann::ordered_json& value, const std::string& password);
std::optional<nlohmann::ordered_json> openJson(const nlohmann::ordered_json& sealed,
                                               const std::string& password);
// MQTT topic filter match with + and #.
bool topicMatches(const std::string& filter, const std::string& topic);

} // namespace stationsim
