#pragma once
// Reading the members of a request body; a missing or mistyped member is a 400
// refusal that names it.

#include "station.h"

#include <algorithm>
#include <string>

namespace stationsim {

inline constexpr const char* kStopFirst = "Сначала выполните Стоп";

inline const Json& member(const Json& body, const char* key) {
    static const Json null;
    const auto it = body.find(key);
    return it == body.end() ? null : *it;
}

inline std::string text(const Json& body, const char* key) {
    const Json& value = member(body, key);
    if (!value.is_string())
        throw Refusal(400, std::string("Неверный запрос: нужно текстовое поле ") + key);
    return value.get<std::string>();
}

inline bool flag(const Json& body, const char* key) {
    const Json& value = member(body, key);
    if (!value.is_boolean())
        throw Refusal(400, std::string("Неверный запрос: нужно логическое поле ") + key);
    return value.get<bool>();
}

inline const Json& object(const Json& body, const char* key) {
    const Json& value = member(body, key);
    if (!value.is_object())
        throw Refusal(400, std::string("Неверный запрос: нужен объект ") + key);
    return value;
}

// Length in characters, as the operator counts them.
inline std::size_t characters(const std::string& utf8) {
    return std::count_if(utf8.begin(), utf8.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

} // namespace stationsim
