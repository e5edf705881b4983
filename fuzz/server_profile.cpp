// Fuzz target: a server profile file as the import reads it before the server does.
#include "common/failures.h"
#include "services/server_profile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const talvero::Json profile = talvero::parseServerProfile(bytes);
        if (!profile.is_object())
            __builtin_trap();
        (void)talvero::isProtectedProfile(profile);
    } catch (const talvero::FormatFailure& failure) {
        if (failure.message().isEmpty())
            __builtin_trap();
    }
    return 0;
}
