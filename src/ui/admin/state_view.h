#pragma once
// Reading the station state document the way the administration cards read
// it: a member that is missing, or a document that is absent, reads as absent;
// nothing here throws on a document of an unexpected shape.

#include "common/json.h"

#include <QString>

namespace talvero {

// The member `key` of `object`; nullptr when `object` is null, not an object,
// or has no such member.
const Json* memberOf(const Json* object, const char* key);
// True only when the member is the boolean true.
bool isTrue(const Json* object, const char* key);
// True only when the member is the boolean false ("exactly false").
bool isExactlyFalse(const Json* object, const char* key);
// The member as screen text (jsonText), or `absent` when it is missing or null.
QString textOf(const Json* object, const char* key, const QString& absent = QStringLiteral("—"));

} // namespace talvero
