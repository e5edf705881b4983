/*
 * Looks for the first CR or LF, parses just the bytes before it, and turns each reply that is not
 * an explicit acceptance into a thrown Failure.
 */
#include "services/vpn_answer.h"

#include "common/failures.h"

namespace talvero {

qsizetype vpnLineEnd(const QByteArray& received) {
    for (qsizetype i = 0; i < received.size(); ++i)
        if (received[i] == '\n' || received[i] == '\r')
            return i;
    return -1;
}

Json decodeVpnAnswer(const QByteArray& received) {
    const qsizetype end = vpnLineEnd(received);
    // For {"ok":true}\r\n the end is 11, so neither the line end nor anything after it reaches the
    // parser.
    std::optional<Json> answer = parseJsonObject(end < 0 ? received : received.left(end));
    if (!answer)
        throw Failure(QStringLiteral("Ответ службы VPN не является объектом JSON в UTF-8"));
    const auto ok = answer->find("ok");
    // A 1 or the string "true" counts as a refusal too; is_boolean() comes first because
    // get<bool>() throws on other types.
    if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
        const auto error = answer->find("error");
        throw Failure(error == answer->end() ? QStringLiteral("Служба VPN отказала без пояснения")
                                             : jsonText(*error));
    }
    return std::move(*answer);
}

} // namespace talvero
