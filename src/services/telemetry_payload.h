#pragma once
// What the telemetry link takes from a received MQTT payload: the number of a
// bound topic and the journal's text. Plain functions, so that they can be fuzzed.

#include <QString>
#include <optional>

namespace talvero {

// The number a payload (already decoded from UTF-8) carries: a decimal number with
// white space around it allowed; nullopt for anything else and for a non-finite one.
std::optional<double> payloadNumber(const QString& text);

// At most `limit` UTF-16 units of `text`, never ending on half a surrogate pair.
QString journalPayload(const QString& text, qsizetype limit);

} // namespace talvero
