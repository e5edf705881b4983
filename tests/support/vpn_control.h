#pragma once
// A test's control line to the stand-in VPN service (vpn-sim): one request on
// a connection of its own (not the link's, whose answers would become its
// status), one answer line back. An empty Json when the service does not answer.

#include "common/json.h"
#include "test_support.h"

#include <QLocalSocket>
#include <QString>
#include <chrono>

namespace talvero::testing {

inline Json vpnControl(const QString& socketPath, const Json& request) {
    using namespace std::chrono_literals;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(3000))
        return Json();
    socket.write(dumpJson(request) + '\n');
    socket.waitForBytesWritten(3000);
    if (!waitUntil(
            [&] {
                socket.waitForReadyRead(50);
                return socket.canReadLine();
            },
            5s))
        return Json();
    return Json::parse(socket.readLine().toStdString(), nullptr, false);
}

} // namespace talvero::testing
