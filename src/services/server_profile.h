#pragma once
// Reading a server profile file before it goes to the station server: the
// client looks no further than whether the file is a JSON object and whether
// it is a protected package; the structure is the server's.

#include "common/json.h"

#include <QByteArray>

namespace talvero {

// A larger profile file is refused before it is read.
inline constexpr qint64 kMaxProfileFileBytes = 8 * 1024 * 1024;
inline constexpr const char* kProtectedProfileFormat = "talvero-encrypted-profile";

// The decoded profile: strict UTF-8, JSON no deeper than kMaxJsonDepth, an
// object. Throws FormatFailure with the operator's sentence otherwise.
Json parseServerProfile(const QByteArray& bytes);
// Whether the profile is a package whose secrets need its password.
bool isProtectedProfile(const Json& profile);

} // namespace talvero
