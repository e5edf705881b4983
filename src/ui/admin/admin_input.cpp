/*
 * Decodes JSON typed into a form, with errors that name the field, and gives cards a member of a
 * draft that is sure to have the wanted kind before they write to it.
 */
#include "ui/admin/admin_input.h"

#include "common/failures.h"
#include "common/json_depth.h"
#include "ui/admin/state_view.h"

namespace talvero {

Json parseEnteredJson(const QString& label, const QString& text) {
    const std::string bytes = utf8(text);
    const QString field = QStringLiteral("Поле «") + label + QStringLiteral("»: ");
    if (!jsonDepthWithin(bytes, kEnteredJsonDepth))
        throw FormatFailure(field + QStringLiteral("JSON вложен глубже %1 уровней").arg(kEnteredJsonDepth));
    try {
        return Json::parse(bytes);
    } catch (const Json::exception& error) {
        // The parser's own reason, without its "[json.exception…]" tag.
        QString reason = QString::fromUtf8(error.what());
        // "[json.exception.parse_error.101] parse error" becomes "parse error"; a text that does
        // not start with a bracket stays whole.
        if (const qsizetype tag = reason.indexOf(QLatin1String("] ")); reason.startsWith('[') && tag > 0)
            reason = reason.mid(tag + 2);
        throw FormatFailure(field + QStringLiteral("неверный JSON: ") + reason);
    }
}

Json& objectAt(Json& parent, const char* key) {
    // operator[] inserts a null for a missing key, which the test below then replaces. The
    // returned reference lies inside `parent` and must not outlive it.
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
    // An explicit JSON null counts as absent.
    return station && !station->is_null() ? jsonText(*station) : absent;
}

} // namespace talvero
