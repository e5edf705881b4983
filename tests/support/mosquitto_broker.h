#pragma once
// A real Mosquitto broker for tests, on free loopback ports, with three listeners:
//   plain      127.0.0.1:plainPort, anonymous;
//   TLS        127.0.0.1:tlsPort and 127.0.0.2:tlsPort, anonymous, server certificate
//              for "localhost" and 127.0.0.1 (not 127.0.0.2) signed by a CA made at start;
//   password   127.0.0.1:authPort, user `user` with password `password` only.
// The broker dies with the test process.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace talvero::testing {

class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();

    // Generates certificates and configuration (first call) and starts the broker;
    // false when it did not come up.
    bool start();
    // Kills the broker (no goodbye to clients).
    void kill();
    bool running() const;

    quint16 plainPort = 0;
    quint16 tlsPort = 0;
    quint16 authPort = 0;
    const QString user = QStringLiteral("station");
    const QString password = QStringLiteral("s3cret-pass");

    // PEM of the CA that signed the broker's certificate.
    QByteArray caPem() const;
    // PEM of an unrelated CA, made once per broker.
    QByteArray otherCaPem() const;

    // Publishes one message with mosquitto_pub on the plain listener (QoS 1); a
    // retained one stays with the broker for later subscribers (an empty one clears it).
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false) const;
    // Publishes every line of `lines` as one message, in order, over one connection.
    bool publishLines(const QString& topic, const QByteArray& lines) const;

    QString directory() const { return dir_.path(); }

private:
    bool prepare();
    QTemporaryDir dir_;
    bool prepared_ = false;
    std::unique_ptr<QProcess> process_;
};

// Runs a program to completion (30 s at most); true when it exited with 0.
bool runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {},
             QByteArray* output = nullptr);

} // namespace talvero::testing
