#include "common/text.h"

#include "common/failures.h"

#include <QStringDecoder>
#include <cmath>

namespace talvero {

QString number(int digits, double value) {
    if (!std::isfinite(value))
        return QStringLiteral("—");
    return QString::number(value, 'f', digits);
}

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
    // Stateless: an incomplete sequence at the end is an error, not a pending state.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString requireUtf8(const QByteArray& bytes, const QString& message) {
    auto text = decodeUtf8Strict(bytes);
    if (!text)
        throw FormatFailure(message);
    return *text;
}

int parseInteger(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        throw FormatFailure(QStringLiteral("Ожидалось целое число: «") + text + QStringLiteral("»"));
    return value;
}

double parseDecimal(const QString& text) {
    // QString::toDouble reads the C locale's form only: a comma is no decimal
    // separator there, and no group separator is taken either.
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw FormatFailure(QStringLiteral("Ожидалось число с точкой: «") + text + QStringLiteral("»"));
    return value;
}

} // namespace talvero
