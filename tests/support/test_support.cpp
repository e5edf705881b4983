/*
 * Polling, ports and child processes for tests that talk to real programs. A test takes a port
 * from the kernel, passes it to a child and waits until something there accepts a connection. Both
 * waits share one polling loop, which keeps the test's own event loop turning. When a child has
 * already exited and its output names a taken port, the caller can tell that apart from other
 * failures.
 */
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <sys/prctl.h>

namespace talvero::testing {

quint16 freeLoopbackPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("no free loopback port");
    return server.serverPort();
}

bool portTakenAtStart(const QProcess& process, const QString& output) {
    return process.state() == QProcess::NotRunning && output.contains(QLatin1String(" taken"));
}

std::unique_ptr<QProcess> startChild(const QString& program, const QStringList& arguments,
                                     const QProcessEnvironment& environment) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(environment);
    // This runs in the child between fork and exec, where little more than a bare system call is
    // allowed. The setting survives exec, so the child goes even when the test crashes and no
    // destructor runs.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start();
    process->waitForStarted(5000);
    return process;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        // One last look, as the condition may have come true since the loop tested it.
        if (clock.elapsed() > limit.count())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool waitForPort(quint16 port, std::chrono::milliseconds limit) {
    return waitUntil(
        [port] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(200);
        },
        limit);
}

QString buildPath(const QString& relative) {
    return qEnvironmentVariable("TALVERO_BUILD_DIR") + QLatin1Char('/') + relative;
}

bool isMapped(const char* part) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("no /proc/self/maps");
    // Read to its end: a file of /proc reports no size.
    return maps.readAll().contains(part);
}

} // namespace talvero::testing
