#pragma once
// What the command line and standard input decide before the window is built.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvero {

struct LaunchOptions {
    int initialPage = 0; // 0 mechanical page, 3 administration page
    std::optional<QString> adminSession;
    bool joinDemo = false;
    // A portable client access file to import at once (--import-access FILE),
    // on the administration page; the password is asked in the window.
    std::optional<QString> importAccess;
    // "--demo-alarm": in the local preview bearing T3 runs over its alarm limit,
    // to show the alarms without a station.
    bool demoAlarm = false;
};

inline constexpr const char* kImportAccessFlag = "--import-access";

inline constexpr std::chrono::milliseconds kSessionReadLimit{3000};

// Reads one line from `fd` within `limit`: bytes up to the first "\n" or "\r",
// decoded as strict UTF-8. Nothing beyond that line is read (not even the "\n" of
// a "\r\n"). nullopt on time-out, malformed UTF-8, a read error or end of input
// before any byte. A line cut off by end of input still counts.
std::optional<QString> readSessionLine(int fd, std::chrono::milliseconds limit);

// The three flags, each matched as a whole argument anywhere in `arguments`;
// `readSession` is called only when "--admin-session-stdin" is present.
// "--import-access" takes the next argument as its file unless that is another
// flag or missing (a desktop entry's "%f" launched without a file): then it is
// ignored, and the launch is a plain one.
LaunchOptions parseLaunchOptions(const QStringList& arguments,
                                 const std::function<std::optional<QString>()>& readSession);

// With this flag the client writes the CSV of its local history and exits
// without a window:
//   talvero-scada --export-history [--from ISO] [--to ISO] [--keys k1,k2] [--out FILE]
inline constexpr const char* kExportHistoryFlag = "--export-history";

struct HistoryExportOptions {
    std::optional<qint64> from;    // UTC ms; none: from the first sample
    std::optional<qint64> to;      // none: to the last
    std::vector<std::string> keys; // none: every key
    QString out;                   // empty: standard output
};

// The export's flags; a FormatFailure names the one that is wrong. Times are
// ISO 8601, with an offset or in local time; a date alone is its midnight.
HistoryExportOptions parseHistoryExport(const QStringList& arguments);

// Writes the CSV of the history file at `historyPath` as `arguments` ask, to
// `output` unless they name a file; says what went wrong on `errors`. Only
// reads the file, so a running client goes on recording. Returns the exit
// code: 0 written, 1 the file or the output failed, 2 bad arguments.
int exportHistory(const QStringList& arguments, const QString& historyPath, std::FILE* output,
                  std::FILE* errors);

} // namespace talvero
