/*
 * Sets up and runs a Mosquitto broker by driving the openssl and Mosquitto command-line programs
 * through runTool(). The first start() has prepare() write keys, certificates, a password file and
 * the configuration into a temporary directory, and later starts reuse them with the same ports.
 * Publishing runs a separate client process against the plain listener, so the broker must be up
 * by then.
 */
#include "support/mosquitto_broker.h"

#include "support/test_support.h"

#include <QFile>
#include <QTextStream>
#include <unistd.h>

namespace talvero::testing {

namespace {

// A file that cannot be opened reads as empty, so caPem() and otherCaPem() return an empty array
// before the certificates exist.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A self-signed CA with P-256 keys (fast to make).
bool makeCa(const QString& dir, const QString& name, const QString& subject) {
    // The name becomes the file stem: "ca" gives ca.key and ca.crt in the directory. The -nodes
    // option leaves the key unencrypted, so that openssl does not stop to ask for a passphrase.
    return runTool(QStringLiteral("openssl"),
                   {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                    QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                    QStringLiteral("-keyout"), dir + QLatin1Char('/') + name + QStringLiteral(".key"),
                    QStringLiteral("-out"), dir + QLatin1Char('/') + name + QStringLiteral(".crt"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), subject,
                    QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

} // namespace

// Blocks the caller for up to 10 s while the program starts and 30 s while it runs; a program that
// overruns is killed and counts as failed. The output parameter is filled even when the exit code
// is not 0, but left untouched on a failed start or a timeout.
bool runTool(const QString& program, const QStringList& arguments, const QByteArray& input,
             QByteArray* output) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    if (!input.isEmpty())
        process.write(input);
    // A program that reads its input to the end, as mosquitto_pub does with -s or -l, finishes
    // only once this channel is closed.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitCode() != 0)
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    // A crashed program has no meaningful exit code, so the exit status is checked as well.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

MosquittoBroker::MosquittoBroker() = default;

// Killing here, before the members are destroyed, ends the broker while its temporary directory
// still exists.
MosquittoBroker::~MosquittoBroker() { kill(); }

// The flag is set only at the very end, so a call that failed at one of the tools begins again
// from the first certificate.
bool MosquittoBroker::prepare() {
    if (prepared_)
        return true;
    const QString d = dir_.path();
    if (!makeCa(d, QStringLiteral("ca"), QStringLiteral("/CN=TALVERO Test CA")) ||
        !makeCa(d, QStringLiteral("other"), QStringLiteral("/CN=Unrelated CA")))
        return false;
    if (!runTool(QStringLiteral("openssl"),
                 {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                  QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                  QStringLiteral("-nodes"), QStringLiteral("-keyout"), d + QStringLiteral("/server.key"),
                  QStringLiteral("-out"), d + QStringLiteral("/server.csr"), QStringLiteral("-subj"),
                  QStringLiteral("/CN=localhost")}))
        return false;
    writeFile(d + QStringLiteral("/server.ext"),
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "extendedKeyUsage=serverAuth\n");
    // Signing with ca.key is what lets a client that trusts caPem() accept the server, while one
    // that trusts only otherCaPem() rejects it. The extension file is passed here because the
    // names are added at signing; the request itself carries only the subject.
    if (!runTool(QStringLiteral("openssl"),
                 {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                  d + QStringLiteral("/server.csr"), QStringLiteral("-CA"), d + QStringLiteral("/ca.crt"),
                  QStringLiteral("-CAkey"), d + QStringLiteral("/ca.key"), QStringLiteral("-CAcreateserial"),
                  QStringLiteral("-out"), d + QStringLiteral("/server.crt"), QStringLiteral("-days"),
                  QStringLiteral("2"), QStringLiteral("-extfile"), d + QStringLiteral("/server.ext")}))
        return false;
    if (!runTool(QStringLiteral("mosquitto_passwd"),
                 {QStringLiteral("-c"), QStringLiteral("-b"), d + QStringLiteral("/passwords"), user,
                  password}))
        return false;

    // Ports are picked once per object, so a broker that is killed and started again comes back
    // where its clients expect it.
    plainPort = freeLoopbackPort();
    tlsPort = freeLoopbackPort();
    authPort = freeLoopbackPort();
    QByteArray config;
    QTextStream out(&config);
    // As root the broker would switch to its own user, which cannot read these files.
    if (::geteuid() == 0)
        out << "user root\n";
    // With per-listener settings on, each allow_anonymous and password_file line applies to the
    // listener declared above it. Order therefore matters: moving such a line below another
    // listener would change who may connect where.
    out << "per_listener_settings true\n"
        << "persistence false\n"
        << "log_dest stderr\n"
        << "log_type error\n"
        << "max_queued_messages 100000\n"
        << "listener " << plainPort << " 127.0.0.1\n"
        << "allow_anonymous true\n";
    // Both addresses share one port and one certificate, so a test can switch the address alone to
    // get a host name mismatch.
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        out << "listener " << tlsPort << ' ' << address << '\n'
            << "allow_anonymous true\n"
            << "cafile " << d << "/ca.crt\n"
            << "certfile " << d << "/server.crt\n"
            << "keyfile " << d << "/server.key\n";
    }
    out << "listener " << authPort << " 127.0.0.1\n"
        << "allow_anonymous false\n"
        << "password_file " << d << "/passwords\n";
    // The stream buffers its text, and config is complete only after this flush.
    out.flush();
    writeFile(d + QStringLiteral("/mosquitto.conf"), config);
    prepared_ = true;
    return true;
}

bool MosquittoBroker::start() {
    if (!prepare())
        return false;
    // A broker still running from an earlier start holds the same ports, so it has to go first.
    kill();
    process_ = startChild(QStringLiteral("/usr/sbin/mosquitto"),
                          {QStringLiteral("-c"), dir_.path() + QStringLiteral("/mosquitto.conf")});
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Each listener is waited for, since a client could otherwise be refused on one that is not
    // open yet.
    return waitForPort(plainPort) && waitForPort(tlsPort) && waitForPort(authPort);
}

// Does nothing when no broker is held, so start() and the destructor can call it at any time.
// Dropping the process afterwards makes running() false.
void MosquittoBroker::kill() {
    if (!process_)
        return;
    process_->kill();
    process_->waitForFinished(5000);
    process_.reset();
}

bool MosquittoBroker::running() const {
    return process_ && process_->state() == QProcess::Running;
}

QByteArray MosquittoBroker::caPem() const { return readFile(dir_.path() + QStringLiteral("/ca.crt")); }

QByteArray MosquittoBroker::otherCaPem() const {
    return readFile(dir_.path() + QStringLiteral("/other.crt"));
}

// The payload travels over standard input, where -s takes all of it as a single message, line
// breaks included. An empty payload uses -n instead, which sends a zero-length message without
// reading input.
bool MosquittoBroker::publish(const QString& topic, const QByteArray& payload, bool retain) const {
    QStringList arguments{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                          QString::number(plainPort), QStringLiteral("-q"), QStringLiteral("1"),
                          QStringLiteral("-t"), topic,
                          payload.isEmpty() ? QStringLiteral("-n") : QStringLiteral("-s")};
    if (retain)
        arguments << QStringLiteral("-r");
    return runTool(QStringLiteral("mosquitto_pub"), arguments, payload);
}

// With -l each input line becomes its own message: "a\nb\n" is published as a and then b.
bool MosquittoBroker::publishLines(const QString& topic, const QByteArray& lines) const {
    return runTool(QStringLiteral("mosquitto_pub"),
                   {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                    QString::number(plainPort), QStringLiteral("-q"), QStringLiteral("1"),
                    QStringLiteral("-t"), topic, QStringLiteral("-l")},
                   lines);
}

} // namespace talvero::testing
