#pragma once
// The nesting depth of JSON text, checked before any parser sees text from outside.
// nlohmann's tree operations (copy, compare, dump) recurse once per level, so a
// peer's reply of a few hundred thousand brackets would overflow the stack.
// Plain C++ without Qt, so that the stand-in servers share it.

#include <string_view>

namespace talvero {

// Far deeper than any document of this system (a server profile nests five levels).
inline constexpr int kMaxJsonDepth = 64;

// Whether no array or object in `text` is nested deeper than `limit` levels.
// Brackets inside strings do not count. One pass, no allocation; text that is not
// JSON at all may pass, and is then the parser's to refuse.
inline bool jsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return false;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace talvero
