#pragma once
// A request body as every call of the stand-in reads it: one JSON object, nested
// no deeper than the shared bound, or nothing (a 400 for the caller).

#include "common/json_depth.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace stationsim {

inline std::optional<nlohmann::ordered_json> parseRequestBody(std::string_view text) {
    if (!talvero::jsonDepthWithin(text))
        return std::nullopt;
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

} // namespace stationsim
