/*
 * Turns the body of a station reply into an ApiReply, and a decoded refusal into the ApiFailure
 * shown to the operator. The two steps follow each other: the refusal text is built from the
 * errorText and status that the decoding stored.
 */
#include "services/api_reply.h"

#include "common/failures.h"

namespace talvero {

ApiReply decodeApiReply(int status, const QByteArray& body, const QString& shown) {
    std::optional<Json> object = parseJsonObject(body);
    if (!object)
        throw ApiFailure(
            QStringLiteral("Получен неожиданный ответ HTTP %1; проверьте адрес API, а не пароль.")
                .arg(status),
            shown);
    ApiReply reply;
    reply.status = status;
    const auto error = object->find("error");
    reply.errorText = error == object->end() || error->is_null() ? QStringLiteral("Ошибка API")
                                                                 : jsonText(*error);
    // Moved last: `error` points into this object, so its text has to be taken first.
    reply.object = std::move(*object);
    return reply;
}

ApiFailure refusalOf(const ApiReply& reply, bool loginPath, const QString& shown) {
    if (loginPath && (reply.status == 401 || reply.status == 403))
        return ApiFailure(QStringLiteral("Сервер отклонил первый вход (HTTP %1): ").arg(reply.status) +
                              reply.errorText +
                              QStringLiteral(". Проверьте адрес API, раскладку клавиатуры и Caps Lock."),
                          shown);
    // A 500 whose error is "busy" reads "busy (HTTP 500)".
    return ApiFailure(reply.errorText + QStringLiteral(" (HTTP %1)").arg(reply.status), shown);
}

} // namespace talvero
