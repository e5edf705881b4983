/*
 * Drives two outside programs for tests: the openssl command, run step by step in a temporary
 * directory, and a station-sim child process. A StationSim picks ports, builds the command line,
 * starts the child and spins the event loop until the child reports ready or exits, collecting its
 * output on the way. That output decides both readiness and whether the start is repeated on other
 * ports. The non-template finish() uses the same event loop waiting to run a coroutine to its end
 * from ordinary code.
 */
#include "support/station_sim_fixture.h"

#include <QFile>

namespace talvero::testing {

namespace {

// A program that cannot be started, runs longer than 30 seconds, crashes or exits with a nonzero
// code gives false.
bool openssl(const QStringList& arguments, const QString& directory) {
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool makeCa(const QString& dir, const QString& name) {
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                    "-subj", "/CN=" + name + " test CA"},
                   dir);
}

} // namespace

TestCertificates::TestCertificates() {
    const QString dir = dir_.path();
    QFile extensions(dir_.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly))
        return;
    // By default x509 -req does not carry extensions over from the request, so the names and key
    // usages come from this file.
    extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                     "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                     "extendedKeyUsage=serverAuth\n");
    // Closing flushes the text to disk before openssl reads it by name.
    extensions.close();
    // The && chain stops at the first failing step. Its order matters: signing needs ca.pem,
    // ca.key and server.csr from the steps before it.
    valid_ = makeCa(dir, QStringLiteral("ca")) && makeCa(dir, QStringLiteral("other")) &&
             openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                     dir) &&
             openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                      "server.ext"},
                     dir);
}

QString TestCertificates::caPem() const { return readText(caFile()); }
QString TestCertificates::otherCaPem() const { return readText(dir_.filePath(QStringLiteral("other.pem"))); }

StationSim::StationSim(const Setup& setup) {
    // A start is repeated only when the child ended over a taken port. Other failures leave ready_
    // false at once, with the output kept for the test's message.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(setup) || !portTakenAtStart(*process_, output_))
            return;
    }
}

bool StationSim::start(const Setup& setup) {
    // Text of an earlier attempt must go, or its " taken" would be found again and cause another
    // retry.
    output_.clear();
    httpPort_ = freeLoopbackPort();
    mqttPort_ = freeLoopbackPort();
    QStringList arguments{QStringLiteral("--port"), QString::number(httpPort_),
                          QStringLiteral("--mqtt-port"), QString::number(mqttPort_),
                          QStringLiteral("--station"), setup.station, QStringLiteral("--faults")};
    if (setup.demo)
        arguments << QStringLiteral("--demo");
    if (!setup.dataDir.isEmpty())
        arguments << QStringLiteral("--data") << setup.dataDir;
    if (setup.tls) {
        httpsPort_ = freeLoopbackPort();
        mqttTlsPort_ = freeLoopbackPort();
        arguments << QStringLiteral("--tls-cert") << setup.tls->certFile()
                  << QStringLiteral("--tls-key") << setup.tls->keyFile()
                  << QStringLiteral("--tls-port") << QString::number(httpsPort_)
                  << QStringLiteral("--tls-ca") << setup.tls->caFile()
                  << QStringLiteral("--mqtt-tls-port") << QString::number(mqttTlsPort_);
    }
    process_ = startChild(buildPath(QStringLiteral("tools/station-sim/station-sim")), arguments);
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // The wait also ends when the child exits, so a refusal to start does not cost the full 15
    // seconds.
    ready_ = waitUntil(
        [this] {
            output_ += QString::fromUtf8(process_->readAllStandardOutput());
            output_ += QString::fromUtf8(process_->readAllStandardError());
            return output_.contains(QLatin1String("station-sim ready")) ||
                   process_->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(15));
    // The child can write its last lines and exit between the reads and the state check above, so
    // the pipes are drained once more.
    if (process_->state() == QProcess::NotRunning) {
        output_ += QString::fromUtf8(process_->readAllStandardOutput());
        output_ += QString::fromUtf8(process_->readAllStandardError());
    }
    // The wait also succeeds on an exit, hence the second look for the ready line.
    ready_ = ready_ && output_.contains(QLatin1String("station-sim ready"));
    return ready_;
}

int StationSim::exitCode() const {
    return process_->state() == QProcess::NotRunning && process_->exitStatus() == QProcess::NormalExit
               ? process_->exitCode()
               : -1;
}

StationSim::~StationSim() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
    }
}

void finish(QCoro::Task<> task, std::chrono::milliseconds limit) {
    bool done = false;
    std::exception_ptr error;
    auto runner = [](QCoro::Task<> inner, bool& doneFlag,
                     std::exception_ptr& failure) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
            failure = std::current_exception();
        }
        doneFlag = true;
    };
    // The coroutine holds references to done and error in this stack frame. That is why a timeout
    // ends the program: returning would leave a suspended task writing to dead variables.
    runner(std::move(task), done, error);
    if (!waitUntil([&done] { return done; }, limit))
        qFatal("a task did not finish in time");
    if (error)
        std::rethrow_exception(error);
}

} // namespace talvero::testing
