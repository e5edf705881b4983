/*
 * Turns the process's arguments and one line from a descriptor into launch settings, and runs the
 * history export. parseLaunchOptions() looks for the flags it knows, passes over everything else
 * and calls the supplied reader on demand. parseHistoryExport() is strict instead: it walks
 * through flag and value pairs and throws on an unknown flag. exportHistory() builds on it,
 * checking the arguments first, then that the history file exists, and only then opening it and
 * handing writeCsv() a sink for the chosen output.
 */
#include "launch.h"

#include "common/failures.h"
#include "common/text.h"
#include "services/history_file.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace talvero {

std::optional<QString> readSessionLine(int fd, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    QByteArray line;
    for (;;) {
        // The time left is worked out anew on each pass, so the limit covers the whole line, not
        // each byte: with a limit of 3000 ms and 1200 ms gone, poll() waits at most 1800 ms.
        // Retries after an interrupted call cannot stretch the wait either.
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
        // End of input: bytes collected so far count as the line, an empty buffer means nothing
        // came. A bare line break is a different case: it leaves the loop below and gives an empty
        // string, not nullopt.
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
    // Decoded only when complete, since a character of several bytes arrives over several reads.
    return decodeUtf8Strict(line);
}

LaunchOptions parseLaunchOptions(const QStringList& arguments,
                                 const std::function<std::optional<QString>()>& readSession) {
    LaunchOptions options;
    if (arguments.contains(QStringLiteral("--admin-session-stdin")))
        options.adminSession = readSession();
    // Only the first occurrence of the flag is looked at.
    const qsizetype importAt = arguments.indexOf(QLatin1String(kImportAccessFlag));
    if (importAt >= 0 && importAt + 1 < arguments.size()) {
        const QString& file = arguments[importAt + 1];
        if (!file.isEmpty() && !file.startsWith(QLatin1String("--")))
            options.importAccess = file;
    }
    // Asks whether the optionals are filled, not what they hold: an empty session line still leads
    // to page 3, while a session that could not be read leaves page 0 unless another flag asks for
    // 3.
    options.initialPage = arguments.contains(QStringLiteral("--admin")) || options.adminSession ||
                                  options.importAccess
                              ? 3
                              : 0;
    options.joinDemo = arguments.contains(QStringLiteral("--join-demo"));
    options.demoAlarm = arguments.contains(QStringLiteral("--demo-alarm"));
    return options;
}

namespace {

// Arguments come from outside: bounded before they are read.
constexpr qsizetype kMaxArgumentLength = 4096;
constexpr std::size_t kMaxExportKeys = 64;

// Text over 64 characters is not parsed at all: `time` stays invalid and ends in the same failure
// as a malformed one. The example in the message, 12:00 at +03:00, comes out as 09:00 UTC in
// milliseconds.
qint64 parseTime(const QString& text) {
    QDateTime time;
    if (text.size() <= 64) {
        time = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!time.isValid())
            time = QDate::fromString(text, Qt::ISODate).startOfDay();
    }
    if (!time.isValid())
        throw FormatFailure(
            QStringLiteral("Время «%1» не в формате ISO 8601 (например 2024-05-01T12:00:00+03:00)")
                .arg(text.left(64)));
    return time.toMSecsSinceEpoch();
}

} // namespace

// `arguments` must come without the program name, which would be refused as an unknown flag. When
// a flag is repeated, the last value wins.
HistoryExportOptions parseHistoryExport(const QStringList& arguments) {
    HistoryExportOptions options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& flag = arguments[i];
        if (flag == QLatin1String(kExportHistoryFlag))
            continue;
        const bool known = flag == QLatin1String("--from") || flag == QLatin1String("--to") ||
                           flag == QLatin1String("--keys") || flag == QLatin1String("--out");
        if (!known)
            throw FormatFailure(QStringLiteral("Неизвестный аргумент «%1»").arg(flag.left(64)));
        if (i + 1 >= arguments.size())
            throw FormatFailure(QStringLiteral("После %1 нужно значение").arg(flag));
        // Steps over the value as well, so it is never read as a flag: "--out --from" names a file
        // "--from".
        const QString& value = arguments[++i];
        if (value.size() > kMaxArgumentLength)
            throw FormatFailure(QStringLiteral("Слишком длинное значение %1").arg(flag));
        if (flag == QLatin1String("--from")) {
            options.from = parseTime(value);
        } else if (flag == QLatin1String("--to")) {
            options.to = parseTime(value);
        } else if (flag == QLatin1String("--out")) {
            if (value.isEmpty())
                throw FormatFailure(QStringLiteral("После --out нужно имя файла"));
            options.out = value;
        } else {
            // Starts afresh, so a second --keys replaces the first list instead of adding to it.
            // "k1, k2,k1" gives k1 and k2 in that order; a blank entry, as in "k1,,k2", is an
            // error. The length limit applies to the UTF-8 bytes of a key, not its characters.
            options.keys.clear();
            for (const QString& key : value.split(QLatin1Char(','))) {
                const std::string name = key.trimmed().toStdString();
                if (name.empty() || name.size() > std::size_t(HistoryFile::kMaxKeyBytes))
                    throw FormatFailure(QStringLiteral("Ключи перечисляются через запятую: «%1»")
                                            .arg(value.left(64)));
                if (std::find(options.keys.begin(), options.keys.end(), name) == options.keys.end())
                    options.keys.push_back(name);
            }
            // Checked after duplicates are dropped: 64 different keys pass, 65 do not.
            if (options.keys.size() > kMaxExportKeys)
                throw FormatFailure(QStringLiteral("Не больше %1 ключей").arg(kMaxExportKeys));
        }
    }
    return options;
}

int exportHistory(const QStringList& arguments, const QString& historyPath, std::FILE* output,
                  std::FILE* errors) {
    // The temporary from toUtf8() lives until fprintf() returns, so the pointer into it stays
    // valid for the call.
    auto say = [errors](const QString& message) {
        std::fprintf(errors, "%s\n", message.toUtf8().constData());
    };
    HistoryExportOptions options;
    try {
        options = parseHistoryExport(arguments);
    } catch (const Failure& failure) {
        say(failure.message());
        say(QStringLiteral("Использование: talvero-scada --export-history [--from ISO] [--to ISO] "
                           "[--keys k1,k2] [--out FILE]"));
        return 2;
    }
    const QString shownPath = QDir::toNativeSeparators(historyPath);
    if (!QFile::exists(historyPath)) {
        say(QStringLiteral("Файл истории не найден: %1").arg(shownPath));
        return 1;
    }
    HistoryExport request;
    request.keys = options.keys;
    // A bound that was not given keeps the default that HistoryExport itself starts with.
    request.from = options.from.value_or(request.from);
    request.to = options.to.value_or(request.to);
    try {
        HistoryFile file(historyPath, HistoryFile::Access::Read);
        if (options.out.isEmpty()) {
            file.writeCsv(request, [output](std::string_view bytes) {
                return std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size();
            });
            // fwrite() may only have filled the stream's buffer; a full disk or closed pipe can
            // first show up here. Part of the CSV may already be out by then, so the exit code is
            // what tells the caller.
            if (std::fflush(output) != 0)
                throw Failure(QStringLiteral("Не удалось записать CSV"));
            return 0;
        }
        // The named file is replaced as a whole, or not at all.
        QSaveFile out(options.out);
        if (!out.open(QIODevice::WriteOnly))
            throw Failure(QStringLiteral("Не удалось записать файл «%1»: %2")
                              .arg(QDir::toNativeSeparators(options.out), out.errorString()));
        file.writeCsv(request, [&out](std::string_view bytes) {
            return out.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
        });
        // Until commit() succeeds the target keeps its old content; leaving by an exception before
        // it discards the temporary data.
        if (!out.commit())
            throw Failure(QStringLiteral("Не удалось записать файл «%1»: %2")
                              .arg(QDir::toNativeSeparators(options.out), out.errorString()));
        return 0;
    } catch (const Failure& failure) {
        say(failure.message());
    } catch (const HistoryFile::DamagedFile&) {
        say(QStringLiteral("Файл истории повреждён или чужой: %1").arg(shownPath));
    } catch (const HistoryFile::NewerFile&) {
        say(QStringLiteral("Файл истории записан более новой версией клиента: %1").arg(shownPath));
    } catch (const sqlite::Error& error) {
        say(QStringLiteral("Файл истории не читается (%1): %2")
                .arg(QString::fromUtf8(error.what()), shownPath));
    }
    // Each handler of the export's failures falls through to here after its message.
    return 1;
}

} // namespace talvero
