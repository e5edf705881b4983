// Fuzz target: the bytes of a portable client access file, read back as the
// file object (the decryption itself costs 600 000 key-derivation rounds per
// input and is covered by the unit tests).
#include "common/failures.h"
#include "services/portable_client.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const talvero::Json file = talvero::PortableClientFile::parseEncryptedFile(bytes);
        if (!file.is_object() || !file.contains("ciphertext"))
            __builtin_trap();
    } catch (const talvero::FormatFailure& failure) {
        if (failure.message().isEmpty())
            __builtin_trap();
    }
    return 0;
}
