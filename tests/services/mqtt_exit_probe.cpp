// Opens an MQTT session over TLS and leaves the program with it still open,
// as when the console is quit while a connection is live or stuck in a
// connect: what the session's thread holds must be given back at exit, so
// that a leak check of the process finds nothing.
//
//   mqtt-exit-probe <port> <CA file>
//   prints "connected" once the broker has accepted the session

#include "common/failures.h"
#include "services/mqtt_client.h"
#include "services/test_link_await.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

using namespace talvero;

// Never closed: the session is still open when main returns. Held here, not
// on main's stack, so that the client itself is no leak.
MqttClient* openAtExit = nullptr;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: mqtt-exit-probe <port> <CA file>\n");
        return 2;
    }
    QFile ca(QString::fromLocal8Bit(argv[2]));
    if (!ca.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read the CA file\n");
        return 2;
    }
    MqttOptions options;
    options.clientId = QStringLiteral("exit-probe");
    options.host = QStringLiteral("127.0.0.1");
    options.port = QByteArray(argv[1]).toInt();
    options.tls = true;
    options.caPem = ca.readAll();
    options.filters = QStringList{QStringLiteral("probe/#")};
    openAtExit = new MqttClient;
    bool failed = false;
    try {
        testing::awaitTask(openAtExit->open(options));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.message().toLocal8Bit().constData());
        failed = true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        failed = true;
    }
    if (failed)
        return 1;
    std::printf("connected\n");
    return 0;
}
