// Fuzz target: a received MQTT payload, turned into a bound value and a journal entry.
#include "common/text.h"
#include "services/telemetry_payload.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text =
        talvero::decodeUtf8Strict(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!text)
        return 0;
    if (const auto number = talvero::payloadNumber(*text); number && !std::isfinite(*number))
        __builtin_trap();
    for (const qsizetype limit : {qsizetype(1), qsizetype(7), qsizetype(2048)}) {
        const QString cut = talvero::journalPayload(*text, limit);
        // Never longer than the limit, never ending on half a character.
        if (cut.size() > limit || (!cut.isEmpty() && cut.back().isHighSurrogate()))
            __builtin_trap();
    }
    return 0;
}
