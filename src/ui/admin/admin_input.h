#pragma once
// What the administration cards put into form fields and take back from them:
// JSON typed by the operator, flags typed as text, and the places in a
// configuration draft that a card edits.

#include "common/json.h"

#include <QString>

namespace talvero {

// Deeper JSON than this is refused before it is parsed: nobody types it, and
// the parser would recurse once per level.
inline constexpr int kEnteredJsonDepth = 64;

// The text of the field `label` decoded as JSON; a FormatFailure naming the
// field and the parser's reason otherwise.
Json parseEnteredJson(const QString& label, const QString& text);
// A "true/false" field: only exactly "true" is true ("True" is not).
inline bool enteredTrue(const QString& text) { return text == QLatin1String("true"); }

// The member `key` of `parent` as an object to edit: made empty when absent
// or of another kind (`parent` must be an object).
Json& objectAt(Json& parent, const char* key);
// The member `key` of `parent` as a list to edit, made empty likewise.
Json& arrayAt(Json& parent, const char* key);

// The station id of the state document (config.station), or `absent`.
QString stationId(const Json* state, const QString& absent);

} // namespace talvero
