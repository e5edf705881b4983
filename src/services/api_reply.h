#pragma once
// What a station API reply says, apart from the transport that brought it: the
// decoding every reply goes through, and the operator's sentence for a refusal.
// Plain functions of their input (no network), so that they can be fuzzed.

#include "common/failures.h"
#include "common/json.h"

#include <QByteArray>
#include <QString>

namespace talvero {

struct ApiReply {
    int status = 0;
    Json object;       // the reply, one JSON object
    QString errorText; // the text form of its "error", or "Ошибка API" when absent or null
};

// Strict UTF-8, bounded nesting, then JSON, which must be one object whatever the
// status. Anything else raises ApiFailure "Получен неожиданный ответ HTTP <status>…"
// with `shown` as the address.
ApiReply decodeApiReply(int status, const QByteArray& body, const QString& shown);

// The failure for a reply whose status is not 200: a refused first login (401 or
// 403 on /login) in its own words, anything else as the error text and the status.
ApiFailure refusalOf(const ApiReply& reply, bool loginPath, const QString& shown);

} // namespace talvero
