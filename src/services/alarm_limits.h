#pragma once
// The alarm limits as a JSON document: what the limits dialog edits, what is
// exported to and imported from a file, and how the preferences keep them.
//
//   {"format": "talvero.alarm-limits.v1",
//    "limits": {"t1": {"high_alarm": 80.0, "high_warning": 70.0, "low_warning": null,
//                      "low_alarm": null, "deadband": 2.0, "delay_s": 5.0}, ...}}
//
// A document is the whole table: a key it leaves out has no limits. Text from
// outside is bounded in size and depth before it is parsed, and checked field
// by field; any fault refuses the whole document with one sentence that names
// what is wrong, so nothing changes.

#include "model/alarm_model.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace talvero {

inline constexpr const char* kAlarmLimitsFormat = "talvero.alarm-limits.v1";
// A table of 31 keys is about 4 KB; anything near this is not one.
inline constexpr qint64 kMaxAlarmLimitsBytes = 64 * 1024;
// Document, "limits", a key's object.
inline constexpr int kAlarmLimitsDepth = 3;
// The longest on-delay the dialog accepts, seconds.
inline constexpr double kMaxAlarmDelaySeconds = 3600;

// Indented, keys in table order; only watched keys (the demo stream is implied).
QByteArray alarmLimitsJson(const AlarmLimitTable& limits);
// Throws FormatFailure naming the fault: too large, too deep, not JSON, a
// wrong format, an unknown key or field, a wrong type, limits out of order.
AlarmLimitTable parseAlarmLimits(const QByteArray& text);
// What applying `next` over `current` changes, one line per key, for the preview.
QStringList alarmLimitChanges(const AlarmLimitTable& current, const AlarmLimitTable& next);

} // namespace talvero
