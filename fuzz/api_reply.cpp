// Fuzz target: a station API reply body; the first byte picks the HTTP status.
#include "common/failures.h"
#include "services/api_reply.h"

#include <cstddef>
#include <cstdint>

// Decodes the bytes after the first as a reply body and, for any status but 200, also builds the
// refusal's text. An ApiFailure is an accepted outcome; a decoded reply that is not an object
// traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const int statuses[] = {200, 201, 400, 401, 403, 404, 409, 413, 500};
    // A first byte of 12 gives 12 % 9 = 3, status 401.
    const int status = statuses[data[0] % (sizeof statuses / sizeof *statuses)];
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const QString shown = QStringLiteral("http://127.0.0.1:8787/state");
    try {
        const talvero::ApiReply reply = talvero::decodeApiReply(status, body, shown);
        if (!reply.object.is_object())
            __builtin_trap();
        if (status != 200)
            (void)talvero::refusalOf(reply, data[0] & 0x80, shown).textForm();
    } catch (const talvero::ApiFailure&) {
    }
    return 0;
}
