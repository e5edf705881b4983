#include "ui/admin/admin_input.h"

#include "common/failures.h"
#include "ui/admin/state_view.h"

namespace talvero {

namespace {

// The deepest nesting of brackets outside strings.
int nestingDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

Json parseEnteredJson(const QString& label, const QString& text) {
    const std::string bytes = utf8(text);
    const QString field = QStringLiteral("Поле «") + label + QStringLiteral("»: ");
    if (nestingDepth(bytes) > kEnteredJsonDepth)
        throw FormatFailure(field + QStringLiteral("JSON вложен глубже %1 уровней").arg(kEnteredJsonDepth));
    try {
        return Json::parse(bytes);
    } catch (const Json::exception& error) {
        // The parser's own reason, without its "[json.exception…]" tag.
        QString reason = QString::fromUtf8(error.what());
        if (const qsizetype tag = reason.indexOf(QLatin1String("] ")); reason.startsWith('[') && tag > 0)
            reason = reason.mid(tag + 2);
        throw FormatFailure(field + QStringLiteral("неверный JSON: ") + reason);
    }
}

Json& objectAt(Json& parent, const char* key) {
    Json& member = parent[key];
    if (!member.is_object())
        member = Json::object();
    return member;
}

Json& arrayAt(Json& parent, const char* key) {
    Json& member = parent[key];
    if (!member.is_array())
        member = Json::array();
    return member;
}

QString stationId(const Json* state, const QString& absent) {
    const Json* station = memberOf(memberOf(state, "config"), "station");
    return station && !station->is_null() ? jsonText(*station) : absent;
}

} // namespace talvero
