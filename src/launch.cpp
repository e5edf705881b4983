#include "launch.h"

#include "common/text.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace talvero {

std::optional<QString> readSessionLine(int fd, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    QByteArray line;
    for (;;) {
        const qint64 left = limit.count() - clock.elapsed();
        if (left <= 0)
            return std::nullopt;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // One byte at a time, so that nothing past the first line leaves the pipe.
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0) {
            if (line.isEmpty())
                return std::nullopt;
            break;
        }
        // "\n", "\r\n" and a lone "\r" all end a line; the "\n" of a "\r\n" is left
        // unread rather than waited for, since it may never come.
        if (byte == '\n' || byte == '\r')
            break;
        line.append(byte);
    }
    return decodeUtf8Strict(line);
}

LaunchOptions parseLaunchOptions(const QStringList& arguments,
                                 const std::function<std::optional<QString>()>& readSession) {
    LaunchOptions options;
    if (arguments.contains(QStringLiteral("--admin-session-stdin")))
        options.adminSession = readSession();
    options.initialPage =
        arguments.contains(QStringLiteral("--admin")) || options.adminSession ? 3 : 0;
    options.joinDemo = arguments.contains(QStringLiteral("--join-demo"));
    return options;
}

} // namespace talvero
