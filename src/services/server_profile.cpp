/*
 * Turns the bytes of a profile file into a JSON object through checks ordered so that size,
 * encoding and nesting are settled before a tree is built, and recognises a protected package by
 * its "format" member.
 */
#include "services/server_profile.h"

#include "common/failures.h"
#include "common/json_depth.h"
#include "common/text.h"

#include <string_view>

namespace talvero {

Json parseServerProfile(const QByteArray& bytes) {
    if (bytes.size() > kMaxProfileFileBytes)
        throw FormatFailure(QStringLiteral("Файл больше 8 МБ или недоступен"));
    requireUtf8(bytes, QStringLiteral("Файл профиля не в кодировке UTF-8"));
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (!jsonDepthWithin(text))
        throw FormatFailure(QStringLiteral("Файл профиля вложен глубже %1 уровней").arg(kMaxJsonDepth));
    // Without exceptions, a syntax error or empty input yields a discarded value, reported below
    // as a FormatFailure.
    Json profile = Json::parse(text, nullptr, false);
    if (profile.is_discarded())
        throw FormatFailure(QStringLiteral("Файл профиля не является JSON"));
    if (!profile.is_object())
        throw FormatFailure(QStringLiteral("Файл профиля должен быть JSON-объектом"));
    return profile;
}

bool isProtectedProfile(const Json& profile) {
    const auto format = profile.find("format");
    // The type is tested first because get_ref() throws on a non-string.
    return format != profile.end() && format->is_string() &&
           format->get_ref<const std::string&>() == kProtectedProfileFormat;
}

} // namespace talvero
