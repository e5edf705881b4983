#pragma once
// Failures of the system. Every failure carries one sentence for the operator;
// textForm() is the only place where a failure becomes screen text.

#include <QString>
#include <exception>
#include <string>

namespace talvero {

// A plain failure: text form "Exception: " + message.
class Failure : public std::exception {
public:
    explicit Failure(QString message);
    ~Failure() override = default;

    const QString& message() const { return message_; }
    virtual QString textForm() const;
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

// Malformed input (a demo frame, a file): text form "FormatException: " + message.
class FormatFailure : public Failure {
public:
    using Failure::Failure;
    QString textForm() const override;
};

// Everything that went wrong on the way to or from the station API: the
// message, a line break, "API: " and the address that was asked.
class ApiFailure : public Failure {
public:
    ApiFailure(QString message, QString api);
    const QString& api() const { return api_; }
    QString textForm() const override;

private:
    QString api_;
};

// The text form of any exception: ours as specified, anything else as a plain failure.
QString textForm(const std::exception& error);

} // namespace talvero
