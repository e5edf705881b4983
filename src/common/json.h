#pragma once
// JSON through nlohmann::ordered_json: member order is kept and 3 stays apart from 3.0.
// Include this header only where JSON is handled; it is heavy.

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace talvero {

using Json = nlohmann::ordered_json;

// Strict UTF-8 then JSON; nullopt when either fails or the text nests deeper than
// kMaxJsonDepth (common/json_depth.h). Never throws.
std::optional<Json> parseJson(const QByteArray& bytes);

// As parseJson, but the value must be an object; nullopt otherwise.
std::optional<Json> parseJsonObject(const QByteArray& bytes);

// A JSON value written as screen text: a string as it is, an integer without a
// decimal point, a real in its shortest round-trip form with at least one
// decimal (1.0 -> "1.0"), true/false, null as "null"; objects and arrays compact.
QString jsonText(const Json& value);

// A string member as QString, or nullopt when absent or not a string.
std::optional<QString> stringMember(const Json& object, const char* key);

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }
inline std::string utf8(const QString& s) { return s.toStdString(); }

// Compact serialisation as UTF-8 bytes.
QByteArray dumpJson(const Json& value);

} // namespace talvero
