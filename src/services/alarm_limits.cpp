/*
 * Turns the table of alarm limits into a JSON document and back, and puts the difference between
 * two tables into words. One list of field names and members drives both directions, so
 * alarmLimitsJson() writes the names that parseKeyLimits() accepts. parseAlarmLimits() checks the
 * text as a whole, then the top-level fields, then each key's object, and builds a fresh table
 * that reaches the caller only if nothing was refused. A limit that is not finite means none: null
 * in the JSON and a dash in the preview.
 */
#include "services/alarm_limits.h"

#include "common/failures.h"
#include "common/json.h"
#include "common/json_depth.h"
#include "common/text.h"

#include <array>
#include <cmath>

namespace talvero {

namespace {

// Ties a JSON field name to the member it fills. A field added to kLimitFields is written and
// parsed without further code, but its range check and its place in limitsLine() have to be added
// by hand.
struct LimitField {
    const char* name;
    double AlarmLimits::*member;
    bool nullable; // a limit may be null (none); deadband and delay may not
};

constexpr std::array<LimitField, 6> kLimitFields{{
    {"high_alarm", &AlarmLimits::highAlarm, true},
    {"high_warning", &AlarmLimits::highWarning, true},
    {"low_warning", &AlarmLimits::lowWarning, true},
    {"low_alarm", &AlarmLimits::lowAlarm, true},
    {"deadband", &AlarmLimits::deadband, false},
    {"delay_s", &AlarmLimits::delaySeconds, false},
}};

[[noreturn]] void refuseLimits(const QString& message) {
    throw FormatFailure(message);
}

// JSON has no NaN or infinity, so an unset limit is written as null, which parseKeyLimits() takes
// as unset again.
Json limitJson(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

QString limitText(double value) {
    return std::isfinite(value) ? QString::number(value, 'g', 10) : QStringLiteral("—");
}

// Limits of 80 and 70 above, none below, a deadband of 2 and a delay of 5 read "80 / 70 / — / —,
// гистерезис 2, задержка 5 с".
QString limitsLine(const AlarmLimits& limits) {
    return QStringLiteral("%1 / %2 / %3 / %4, гистерезис %5, задержка %6 с")
        .arg(limitText(limits.highAlarm), limitText(limits.highWarning),
             limitText(limits.lowWarning), limitText(limits.lowAlarm), limitText(limits.deadband),
             limitText(limits.delaySeconds));
}

// Starts from default limits and overwrites the fields present, so a field left out keeps its
// default. The checks on ranges and order wait until all fields are read, because the order of
// fields in the object does not matter.
AlarmLimits parseKeyLimits(const QString& key, const Json& object) {
    if (!object.is_object())
        refuseLimits(QStringLiteral("Пределы «%1» должны быть объектом JSON").arg(key));
    AlarmLimits limits;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const LimitField* field = nullptr;
        for (const LimitField& candidate : kLimitFields)
            if (it.key() == candidate.name)
                field = &candidate;
        // Both names go into one arg() call, which replaces the markers in a single pass. In
        // chained calls a field name from the file containing "%2" would be filled in as a marker.
        if (!field)
            refuseLimits(QStringLiteral("Неизвестное поле «%1» у «%2»").arg(qstr(it.key()), key));
        // A null limit is the same as one left out. A null deadband or delay goes on to the number
        // check and is refused there.
        if (it->is_null() && field->nullable)
            continue;
        if (!it->is_number())
            refuseLimits(QStringLiteral("Поле «%1» у «%2» должно быть числом%3")
                             .arg(qstr(it.key()), key,
                                  field->nullable ? QStringLiteral(" или null") : QString()));
        const double value = it->get<double>();
        // Non-finite values mean "unset" in the table, so none may come in as a number.
        if (!std::isfinite(value))
            refuseLimits(QStringLiteral("Поле «%1» у «%2» вне диапазона").arg(qstr(it.key()), key));
        limits.*(field->member) = value;
    }
    if (limits.deadband < 0)
        refuseLimits(QStringLiteral("Гистерезис «%1» не может быть отрицательным").arg(key));
    if (limits.delaySeconds < 0 || limits.delaySeconds > kMaxAlarmDelaySeconds)
        refuseLimits(QStringLiteral("Задержка «%1» должна быть от 0 до %2 с")
                         .arg(key)
                         .arg(kMaxAlarmDelaySeconds));
    // From the top: high alarm, high warning, low warning, low alarm, each
    // that is set no higher than the one above it.
    double above = std::numeric_limits<double>::infinity();
    // An unset limit is skipped without moving the bound: with high alarm 80, no high warning and
    // low warning 85, the 85 is still compared with 80 and refused. Starting at infinity lets the
    // first limit that is set pass.
    for (double limit :
         {limits.highAlarm, limits.highWarning, limits.lowWarning, limits.lowAlarm}) {
        if (!std::isfinite(limit))
            continue;
        if (limit > above)
            refuseLimits(QStringLiteral("Пределы «%1» не по порядку: аварийный верхний ≥ "
                                        "предупредительный верхний > предупредительный нижний ≥ "
                                        "аварийный нижний")
                             .arg(key));
        above = limit;
    }
    return limits;
}

} // namespace

QByteArray alarmLimitsJson(const AlarmLimitTable& limits) {
    Json table = Json::object();
    for (int key = 0; key < kAlarmKeyCount; ++key) {
        const AlarmLimits& entry = limits[std::size_t(key)];
        // The demo stream has to be left out because parseAlarmLimits() refuses its key, and an
        // exported file must be readable again. An unwatched key needs no entry, since a missing
        // one means no limits.
        if (key == kDemoStreamAlarmKey || !entry.watched())
            continue;
        Json object = Json::object();
        for (const LimitField& field : kLimitFields)
            object[field.name] = limitJson(entry.*(field.member));
        table[alarmKeyName(key)] = std::move(object);
    }
    Json document = Json::object();
    document["format"] = kAlarmLimitsFormat;
    document["limits"] = std::move(table);
    return QByteArray::fromStdString(document.dump(2));
}

AlarmLimitTable parseAlarmLimits(const QByteArray& text) {
    // Size, encoding and nesting are checked in this order before parsing, so the parser never
    // gets a text that is oversized or nested too deep.
    if (text.size() > kMaxAlarmLimitsBytes)
        refuseLimits(QStringLiteral("Файл пределов больше %1 КБ").arg(kMaxAlarmLimitsBytes / 1024));
    requireUtf8(text, QStringLiteral("Файл пределов не в кодировке UTF-8"));
    const std::string_view view(text.constData(), std::size_t(text.size()));
    if (!jsonDepthWithin(view, kAlarmLimitsDepth))
        refuseLimits(
            QStringLiteral("Файл пределов вложен глубже %1 уровней").arg(kAlarmLimitsDepth));
    // With exceptions turned off, a syntax error gives a discarded value, which is then reported
    // as a FormatFailure like the other faults.
    const Json document = Json::parse(view, nullptr, false);
    if (document.is_discarded())
        refuseLimits(QStringLiteral("Файл пределов не является JSON"));
    if (!document.is_object())
        refuseLimits(QStringLiteral("Файл пределов должен быть JSON-объектом"));
    for (auto it = document.begin(); it != document.end(); ++it)
        if (it.key() != "format" && it.key() != "limits")
            refuseLimits(
                QStringLiteral("Неизвестное поле «%1» в файле пределов").arg(qstr(it.key())));
    const auto format = document.find("format");
    // The order matters: get_ref() throws the library's own exception if the value is not a
    // string.
    if (format == document.end() || !format->is_string() ||
        format->get_ref<const std::string&>() != kAlarmLimitsFormat)
        refuseLimits(QStringLiteral("Поле «format» должно быть «%1»")
                         .arg(QLatin1String(kAlarmLimitsFormat)));
    const auto limits = document.find("limits");
    if (limits == document.end() || !limits->is_object())
        refuseLimits(QStringLiteral("Поле «limits» должно быть объектом JSON"));

    // Filled locally, so a fault in a later key leaves the caller without a half-read table.
    AlarmLimitTable table;
    for (auto it = limits->begin(); it != limits->end(); ++it) {
        const QString key = qstr(it.key());
        const int id = alarmKeyId(it.key());
        if (id < 0 || id == kDemoStreamAlarmKey)
            refuseLimits(QStringLiteral("Неизвестный ключ «%1»").arg(key));
        table[std::size_t(id)] = parseKeyLimits(key, *it);
    }
    return table;
}

QStringList alarmLimitChanges(const AlarmLimitTable& current, const AlarmLimitTable& next) {
    QStringList changes;
    for (int key = 0; key < kAlarmKeyCount; ++key) {
        const AlarmLimits& was = current[std::size_t(key)];
        const AlarmLimits& will = next[std::size_t(key)];
        if (key == kDemoStreamAlarmKey || was == will)
            continue;
        const QString name = QLatin1String(alarmKeyName(key));
        // Only a key watched on both sides gets an old → new line; otherwise one side would be
        // nothing but dashes.
        if (!will.watched())
            changes << QStringLiteral("%1: пределы сняты").arg(name);
        else if (!was.watched())
            changes << QStringLiteral("%1: новые пределы %2").arg(name, limitsLine(will));
        else
            changes << QStringLiteral("%1: %2 → %3").arg(name, limitsLine(was), limitsLine(will));
    }
    return changes;
}

} // namespace talvero
