/*
 * Turns alarm keys, values, conditions and states into the words, units and colours shown to the
 * operator. alarmReading() is the base: it maps a key to a label, unit, decimals and scale, and
 * alarmValueText() and alarmLine() build on it. The functions keep no state, so their result
 * follows from the arguments and the constant tables.
 */
#include "ui/widgets/alarm_text.h"

#include "common/text.h"
#include "model/plant.h"
#include "ui/drawings/crossflow_readings.h"
#include "ui/style/theme.h"

#include <QDateTime>
#include <cmath>

namespace talvero {

// The key's tag name is compared by text with the callouts, the two speeds and the bus voltages in
// turn, and the first match wins.
AlarmReading alarmReading(int key) {
    const std::string_view name = alarmKeyName(key);
    // A callout with a negative index stands for the stator; otherwise the index picks the
    // bearing's tag.
    for (const CrossflowCallout& callout : kCrossflowCallouts) {
        const char* tagKey =
            callout.index < 0 ? tag::statorTemp : tag::bearings[std::size_t(callout.index)];
        if (name == tagKey)
            return {calloutLabel(callout.index, callout.name), QStringLiteral("°C"), 1, 1};
    }
    if (name == tag::turbineRpm)
        return {QStringLiteral("ТУРБИНА"), QStringLiteral("об/мин"), 0, 1};
    if (name == tag::generatorRpm)
        return {QStringLiteral("ГЕНЕРАТОР"), QStringLiteral("об/мин"), 0, 1};
    // The 10 kV tags are in volts but shown in kilovolts: 10500 * 0.001 = 10.5, written with three
    // decimals. The 0.4 kV tags stay in volts.
    for (int phase = 0; phase < 3; ++phase) {
        const QString phaseLabel = QString::fromLatin1(kPhaseLabels[phase]);
        if (name == tag::low[std::size_t(phase)])
            return {QStringLiteral("ШИНА 0,4 кВ • ") + phaseLabel, QStringLiteral("В"), 1, 1};
        if (name == tag::high[std::size_t(phase)])
            return {QStringLiteral("ШИНА 10 кВ • ") + phaseLabel, QStringLiteral("кВ"), 3, 0.001};
    }
    // Compared by number, unlike the tags above, and shown without a unit.
    if (key == kDemoStreamAlarmKey)
        return {QStringLiteral("Поток Linux-демо"), QString(), 0, 1};
    // A key that matched nothing is still shown, under its own name, unscaled and without a unit.
    return {QString::fromLatin1(name.data(), qsizetype(name.size())), QString(), 2, 1};
}

// NaN and infinity both become a dash, without a unit. `value` is in the tag's unit; the scaling
// to the page's unit happens here, so callers must not scale it first.
QString alarmValueText(int key, double value) {
    if (!std::isfinite(value))
        return QStringLiteral("—");
    const AlarmReading reading = alarmReading(key);
    const QString text = number(reading.decimals, value * reading.scale);
    return reading.unit.isEmpty() ? text : text + QLatin1Char(' ') + reading.unit;
}

QString alarmConditionText(AlarmCondition condition) {
    switch (condition) {
    case AlarmCondition::HighAlarm:
        return QStringLiteral("АВАРИЙНО ВЫСОКО");
    case AlarmCondition::HighWarning:
        return QStringLiteral("ВЫСОКО");
    case AlarmCondition::LowWarning:
        return QStringLiteral("НИЗКО");
    case AlarmCondition::LowAlarm:
        return QStringLiteral("АВАРИЙНО НИЗКО");
    case AlarmCondition::Stale:
        return QStringLiteral("НЕТ СВЕЖИХ ДАННЫХ");
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enum.
    case AlarmCondition::None:
        break;
    }
    return QStringLiteral("НОРМА");
}

QString alarmStateText(AlarmState state, qint64 shelvedUntil) {
    switch (state) {
    case AlarmState::ActiveUnacknowledged:
        return QStringLiteral("активна, не квитирована");
    case AlarmState::ActiveAcknowledged:
        return QStringLiteral("активна, квитирована");
    case AlarmState::ReturnedUnacknowledged:
        return QStringLiteral("в норме, не квитирована");
    case AlarmState::Shelved:
        return QStringLiteral("отложена до ") +
               QDateTime::fromMSecsSinceEpoch(shelvedUntil, Qt::LocalTime)
                   .toString(QStringLiteral("dd.MM HH:mm"));
    case AlarmState::Normal:
        break;
    }
    return QStringLiteral("норма");
}

// Takes the condition alone, so acknowledging an alarm does not change its colour.
QColor alarmColour(AlarmCondition condition) {
    return alarmPriority(condition) >= 2 ? theme::kSalmon : theme::kAmber;
}

// Stale data ends the line after the label, as there is no current value to show. For the other
// conditions the limit is added in brackets if it is finite.
QString alarmLine(int key, const AlarmSlot& slot) {
    QString line =
        alarmConditionText(slot.condition) + QStringLiteral(" • ") + alarmReading(key).label;
    if (slot.condition == AlarmCondition::Stale)
        return line;
    line += QStringLiteral(" • ") + alarmValueText(key, slot.value);
    if (std::isfinite(slot.limit))
        line += QStringLiteral(" (предел ") + alarmValueText(key, slot.limit) + QLatin1Char(')');
    return line;
}

} // namespace talvero
