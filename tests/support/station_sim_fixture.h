#pragma once
// A running station-sim (with its own Mosquitto) on free loopback ports, for
// tests of the station API client; and a CA with server certificates made by
// the openssl command, for TLS tests. Both clean up after themselves.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "support/test_support.h"

namespace talvero::testing {

// A CA, a certificate for 127.0.0.1/localhost signed by it, and a second CA
// that signed nothing here. Made once per object in a temporary directory.
class TestCertificates {
public:
    TestCertificates();
    bool valid() const { return valid_; }
    QString caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }
    QString certFile() const { return dir_.filePath(QStringLiteral("server.pem")); }
    QString keyFile() const { return dir_.filePath(QStringLiteral("server.key")); }
    QString caPem() const;
    QString otherCaPem() const;

private:
    QTemporaryDir dir_;
    bool valid_ = false;
};

class StationSim {
public:
    struct Setup {
        QString station = QStringLiteral("ST1");
        bool demo = false;
        const TestCertificates* tls = nullptr; // HTTPS and a TLS MQTT listener
        QString dataDir;
    };

    explicit StationSim(const Setup& setup);
    StationSim() : StationSim(Setup{}) {}
    ~StationSim();

    bool ready() const { return ready_; }
    quint16 httpPort() const { return httpPort_; }
    quint16 httpsPort() const { return httpsPort_; }
    quint16 mqttPort() const { return mqttPort_; }
    quint16 mqttTlsPort() const { return mqttTlsPort_; }
    QString httpUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(httpPort_); }
    QString httpsUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(httpsPort_); }
    QString output() const { return output_; }
    qint64 processId() const { return process_ ? process_->processId() : 0; }
    // Exit code once the stand-in has ended by itself (it refuses to start, say); -1 while it runs.
    int exitCode() const;

private:
    bool start(const Setup& setup);

    std::unique_ptr<QProcess> process_;
    quint16 httpPort_ = 0;
    quint16 httpsPort_ = 0;
    quint16 mqttPort_ = 0;
    quint16 mqttTlsPort_ = 0;
    bool ready_ = false;
    QString output_;
};

// Runs a task to its end on the event loop and returns its value or rethrows its
// failure (QCoro::waitFor would hang on a failing task).
template <typename T>
T finish(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    auto runner = [](QCoro::Task<T> inner, bool& doneFlag, std::exception_ptr& failure,
                     std::optional<T>& result) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(inner));
        } catch (...) {
            failure = std::current_exception();
        }
        doneFlag = true;
    };
    runner(std::move(task), done, error, value);
    if (!waitUntil([&done] { return done; }, limit))
        qFatal("a task did not finish in time");
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

void finish(QCoro::Task<> task, std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace talvero::testing
