#pragma once
// What the command line and standard input decide before the window is built.

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace talvero {

struct LaunchOptions {
    int initialPage = 0; // 0 mechanical page, 3 administration page
    std::optional<QString> adminSession;
    bool joinDemo = false;
};

inline constexpr std::chrono::milliseconds kSessionReadLimit{3000};

// Reads one line from `fd` within `limit`: bytes up to the first "\n" or "\r",
// decoded as strict UTF-8. Nothing beyond that line is read (not even the "\n" of
// a "\r\n"). nullopt on time-out, malformed UTF-8, a read error or end of input
// before any byte. A line cut off by end of input still counts.
std::optional<QString> readSessionLine(int fd, std::chrono::milliseconds limit);

// The three flags, each matched as a whole argument anywhere in `arguments`;
// `readSession` is called only when "--admin-session-stdin" is present.
LaunchOptions parseLaunchOptions(const QStringList& arguments,
                                 const std::function<std::optional<QString>()>& readSession);

} // namespace talvero
