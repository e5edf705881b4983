#pragma once
// Text helpers shared by every layer: number formatting and strict UTF-8.

#include <QByteArray>
#include <QString>
#include <optional>

namespace talvero {

// Fixed point with a dot and `digits` decimals; "—" for a missing (non-finite) value.
QString number(int digits, double value);

// Decodes bytes as UTF-8 without replacement: nullopt when any byte sequence is malformed.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// A decimal integer as an operator typed it (blanks around it allowed); a
// FormatFailure naming the text otherwise.
int parseInteger(const QString& text);
// A finite decimal number with a point (blanks around it allowed; "0,5" is
// not one); a FormatFailure naming the text otherwise.
double parseDecimal(const QString& text);

// As decodeUtf8Strict, but malformed input raises a FormatFailure with `message`.
QString requireUtf8(const QByteArray& bytes, const QString& message);

} // namespace talvero
