#include "services/telemetry_payload.h"

#include <cmath>

namespace talvero {

std::optional<double> payloadNumber(const QString& text) {
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

QString journalPayload(const QString& text, qsizetype limit) {
    if (text.size() <= limit)
        return text;
    // A character outside the basic plane takes two units: keep both or neither.
    const qsizetype cut = limit > 0 && text.at(limit - 1).isHighSurrogate() ? limit - 1 : limit;
    return text.left(cut);
}

} // namespace talvero
