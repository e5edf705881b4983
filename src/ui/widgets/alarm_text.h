#pragma once
// How an alarm reads on the screen: the reading's own label as the drawings
// and cards write it ("T3 • Большой, пер.", "ТУРБИНА", "ШИНА 10 кВ • A / L1"),
// values in the page's unit and decimals, and the words for conditions and states.

#include "model/alarm_model.h"

#include <QColor>
#include <QString>

namespace talvero {

struct AlarmReading {
    QString label;
    QString unit;
    int decimals = 1;
    double scale = 1; // the page's unit per unit of the tag (kV per V)
};

AlarmReading alarmReading(int key);
// "—" when there is no value; else the number as the page writes it and its unit.
QString alarmValueText(int key, double value);
QString alarmConditionText(AlarmCondition condition);
// `shelvedUntil` (UTC ms) is shown in local time for a shelved alarm.
QString alarmStateText(AlarmState state, qint64 shelvedUntil);
// The theme's alarm colours: salmon for alarms and stale data, amber for warnings.
QColor alarmColour(AlarmCondition condition);
// The line of the bar and of the list's title: condition, label, value and limit.
QString alarmLine(int key, const AlarmSlot& slot);

} // namespace talvero
