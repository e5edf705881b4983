#pragma once
// A running gateway-sim on a free loopback port: the stand-in enrolment gateway,
// reached as an HTTP proxy. Tests route the client's gateway request through
// proxy(), switch its answer, and read back the requests it saw.

#include "common/json.h"
#include "support/test_support.h"

#include <QNetworkProxy>
#include <QProcess>
#include <QString>
#include <memory>

namespace talvero::testing {

class GatewaySim {
public:
    GatewaySim();
    ~GatewaySim();

    bool ready() const { return ready_; }
    quint16 port() const { return port_; }
    QString output() const { return output_; }
    QNetworkProxy proxy() const;

    // How the next grant requests are answered: "grant", "refuse" (with status),
    // "garbage", "other-kind", "not-ok", "hang" (for hangMs), "deep", "huge".
    void setAnswer(const QString& answer, int status = 403, int hangMs = 60000);
    // The proxied requests seen since the last reset, oldest first: objects with
    // method, target, headers ([[name, value], ...]) and body.
    Json requests();
    void reset();
    // Moves the gateway's clock on, so that grants it issued expire.
    void advance(qint64 seconds);

private:
    Json control(const QByteArray& method, const QString& path, const QByteArray& body);

    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    bool ready_ = false;
    QString output_;
};

// The value of a recorded request's header (case-insensitive name); null when absent.
QString headerOf(const Json& request, const QString& name);

} // namespace talvero::testing
