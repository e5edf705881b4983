// Fuzz target: what the local VPN service writes back on its socket.
#include "common/failures.h"
#include "services/vpn_answer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const talvero::Json answer =
            talvero::decodeVpnAnswer(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        if (!answer.is_object())
            __builtin_trap();
    } catch (const talvero::Failure&) {
    }
    return 0;
}
