#pragma once
// Helpers for tests that run real peers: child processes that die with the
// test, free loopback ports, and waiting for a condition.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

namespace talvero::testing {

// A loopback TCP port that was free a moment ago.
quint16 freeLoopbackPort();
// Whether a stand-in ended at start because a port it was given was taken in
// the meantime (a connection of a test running beside this one can take a free
// port before the stand-in binds it); it is then started again on other ports.
bool portTakenAtStart(const QProcess& process, const QString& output);

// Starts `program` so that it is killed when the test process dies. The caller owns the process.
std::unique_ptr<QProcess> startChild(const QString& program, const QStringList& arguments,
                                     const QProcessEnvironment& environment =
                                         QProcessEnvironment::systemEnvironment());

// Spins the event loop until `condition` holds or `limit` passes; returns the condition.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(quint16 port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The build tree's directory of a target's binary, from TALVERO_BUILD_DIR.
QString buildPath(const QString& relative);

// Whether a file whose path contains `part` ("/libQt6Multimedia.so", a library's
// name without its version; "/imageformats/", a folder) is mapped into this
// process: what it has loaded so far.
bool isMapped(const char* part);

} // namespace talvero::testing
