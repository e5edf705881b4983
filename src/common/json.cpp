/*
 * Turns bytes into JSON values and values back into screen text or UTF-8. Bad input comes back as
 * an empty optional, so callers test the result and need no handler.
 */
#include "common/json.h"

#include "common/json_depth.h"
#include "common/text.h"

namespace talvero {

std::optional<Json> parseJson(const QByteArray& bytes) {
    // Depth is checked before a tree is built: 64 nested brackets pass, 65 are refused.
    if (!jsonDepthWithin(std::string_view(bytes.constData(), std::size_t(bytes.size()))))
        return std::nullopt;
    if (!decodeUtf8Strict(bytes))
        return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is turned into nullopt
    // below.
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> parseJsonObject(const QByteArray& bytes) {
    auto value = parseJson(bytes);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

QString jsonText(const Json& value) {
    if (value.is_string())
        return qstr(value.get_ref<const std::string&>());
    // nlohmann writes integers plainly and reals in shortest round-trip form with ".0"
    // for whole values, exactly the screen form.
    return qstr(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<QString> stringMember(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return qstr(it->get_ref<const std::string&>());
}

QByteArray dumpJson(const Json& value) {
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
    // throw.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace talvero
