#pragma once
// The history on disk: every sample the trend buffer takes, kept for the
// retention period (90 days unless the preferences say otherwise) in
// history.sqlite3 (see history_file.h), in the application's local data folder.
//
// Threads. The store is made, fed and asked on the UI thread. A worker thread
// of its own owns the file: it opens (or repairs) it, writes the queued
// samples once per flush interval in one transaction, deletes what is older
// than the retention period once an hour, and answers the asynchronous calls
// below, which resume on the calling thread. append() only puts a sample into
// a bounded queue without a lock: when the worker falls behind and the queue
// is full, samples are dropped and counted, and the UI thread never waits for
// the disk. Only the destructor waits, for the last write (bounded).
//
// Faults. A file at the path that is damaged or not a history file is renamed
// aside (history.sqlite3.damaged-<UTC time>) and a new one started; a full
// disk, a read-only folder or a write error stops recording; a second copy of
// the client on the same profile finds the lock beside the file taken and
// records nothing, but can still read. Each says so once, through
// noticeRaised() and notice(); the console keeps running.

#include "model/source_mode.h"
#include "services/history_file.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QThread;

namespace talvero {

namespace history {
class Queue;
class Worker;
struct SeriesNames;
} // namespace history

struct HistoryOptions {
    static constexpr int kDefaultRetentionDays = 90;
    static constexpr std::chrono::milliseconds kFlushInterval{1000};
    // About four minutes of thirty keys: room for a slow disk.
    static constexpr int kQueueCapacity = 8192;

    QString directory; // empty: QStandardPaths::AppLocalDataLocation
    int retentionDays = kDefaultRetentionDays;
    std::function<qint64()> clock; // UTC ms, for the retention; empty: the wall clock
    std::chrono::milliseconds flushInterval = kFlushInterval;
    int queueCapacity = kQueueCapacity;
};

class HistoryStore : public QObject {
    Q_OBJECT
public:
    using Options = HistoryOptions;
    // Keys times source modes; the page host records 22 keys.
    static constexpr int kMaxSeries = 256;

    enum class State {
        Opening,   // the worker has not opened the file yet; samples wait in the queue
        Recording, // samples reach the file
        Reading,   // another copy of the client records: this one only reads
        Stopped,   // a fault stopped recording; notice() says which
    };

    explicit HistoryStore(Options options = {}, QObject* parent = nullptr);
    // Writes what is queued and closes the file; waits for the worker at most kCloseLimit.
    ~HistoryStore() override;

    static constexpr std::chrono::milliseconds kCloseLimit{10'000};
    static QString defaultDirectory();
    QString filePath() const { return path_; }

    // A handle for the samples of `key` in `mode`; -1 when the key is longer
    // than HistoryFile::kMaxKeyBytes or kMaxSeries are in use. UI thread.
    int series(std::string_view key, SourceMode mode);
    // Queues one sample (NaN or an infinity: a gap). False when it was dropped:
    // the queue is full (counted in dropped()) or nothing is recorded. The
    // worker keeps at most one sample per second per series. Never blocks; the
    // UI thread only.
    bool append(int series, qint64 ms, double value);
    // Ends the line of `series`: its next sample does not continue it, however
    // close in time (a gap goes in the first free second after the last one,
    // or a millisecond after it). A new session begins every series so. UI thread.
    void interrupt(int series);
    quint64 dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // As the worker last reported.
    State state() const { return state_; }
    // The last notice given, "" before any.
    QString notice() const { return notice_; }

    // The calls below run on the worker and see every sample appended before
    // them, written or not. A caller that lives shorter than the store checks
    // that it still exists after each co_await. A failure of the file is
    // thrown as sqlite::Error or Failure.

    // Min/max per column of one key in one mode over a range (the trend
    // dialog's query): the same cost for 5 minutes or 7 days.
    QCoro::Task<HistoryColumns> columns(HistoryRange range);
    // Several at once, answered in the order asked.
    QCoro::Task<std::vector<HistoryColumns>> columns(std::vector<HistoryRange> ranges);
    // The samples themselves, oldest first.
    QCoro::Task<std::vector<HistorySample>> samples(std::string key, SourceMode mode, qint64 from,
                                                    qint64 to);
    // Writes the CSV of `request` to the file `path` (replaced as a whole, or
    // not at all); returns the rows written.
    QCoro::Task<qint64> exportCsv(HistoryExport request, QString path);
    // Writes what is queued now rather than at the next flush interval.
    QCoro::Task<> flush();
    // Deletes what is older than the retention period now rather than at the
    // next hourly run; returns the samples deleted.
    QCoro::Task<qint64> removeExpired();

    // Runs `job` on the worker with the file (nullptr while there is none) and
    // whether this copy may write it: the way other records (alarm_history.h)
    // keep tables of their own in the same file. A failure of the file inside
    // the job is handled as the samples' own would be, then rethrown.
    QFuture<int> onFile(std::function<int(HistoryFile* file, bool writable)> job);

signals:
    void stateChanged();
    // A fault the operator is told about, once: the text to show.
    void noticeRaised(const QString& text);

private:
    friend class history::Worker;
    // Called on the UI thread with what the worker found.
    void report(State state, const QString& notice);
    // Queues `job` on the worker; its future is finished whatever becomes of the job.
    template <typename T> QFuture<T> post(std::function<T(history::Worker&)> job);

    QString path_;
    std::unique_ptr<history::Queue> queue_;
    std::shared_ptr<history::SeriesNames> names_;
    std::map<std::pair<std::string, SourceMode>, int> handles_;
    std::atomic<bool> recording_{true};
    std::atomic<quint64> dropped_{0};
    std::unique_ptr<QThread> thread_;
    history::Worker* worker_ = nullptr; // lives in thread_, deletes itself at the end
    State state_ = State::Opening;
    QString notice_;
};

} // namespace talvero
