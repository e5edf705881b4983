/*
 * Builds the text of each failure type; textForm() is virtual, so a handler that catches the base
 * still gets the derived wording.
 */
#include "common/failures.h"

#include <utility>

namespace talvero {

// The UTF-8 copy is made from message_, which must therefore stay declared before utf8_; what()
// can then return a lasting pointer.
Failure::Failure(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}

QString Failure::textForm() const { return QStringLiteral("Exception: ") + message(); }

QString FormatFailure::textForm() const { return QStringLiteral("FormatException: ") + message(); }

ApiFailure::ApiFailure(QString message, QString api) : Failure(std::move(message)), api_(std::move(api)) {}

QString ApiFailure::textForm() const { return message() + QStringLiteral("\nAPI: ") + api_; }

QString textForm(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const Failure*>(&error))
        return failure->textForm();
    return QStringLiteral("Exception: ") + QString::fromUtf8(error.what());
}

} // namespace talvero
