#pragma once
// The history's worker: the one thread that owns the file, and what the UI
// thread hands it (see history_store.h). Private to the store.

#include "services/history_file.h"
#include "services/history_store.h"

#include <QObject>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QTimer;

namespace talvero::history {

// One queued sample, or the end of a series' line.
struct Pending {
    int series;
    qint64 ms;
    double value;
    bool interrupt = false; // no sample: the series' line ends here
};

// A ring with one producer (the UI thread) and one consumer (the worker):
// neither ever waits for the other.
class Queue {
public:
    explicit Queue(int capacity) {
        std::size_t size = 64;
        while (size < std::size_t(std::max(capacity, 1)))
            size <<= 1;
        slots_ = std::make_unique<Pending[]>(size);
        mask_ = size - 1;
    }
    bool push(const Pending& sample) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) > mask_)
            return false;
        slots_[tail & mask_] = sample;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    template <typename Take> void drain(Take&& take) {
        std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        for (; head != tail; ++head)
            take(slots_[head & mask_]);
        head_.store(head, std::memory_order_release);
    }

private:
    std::unique_ptr<Pending[]> slots_;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

// The keys and modes behind the handles; added to by the UI thread, read by the worker.
struct SeriesNames {
    std::mutex mutex;
    std::vector<std::pair<std::string, SourceMode>> names;
};

class Worker : public QObject {
public:
    // `store` gets the worker's reports; `queue`, `names` and `recording` are
    // shared with it, and all outlive the worker.
    Worker(HistoryStore* store, HistoryStore::Options options, QString path, Queue& queue,
           std::shared_ptr<SeriesNames> names, std::atomic<bool>& recording);
    ~Worker() override;

    void start();
    // The last write, then the file is closed.
    void stop();

    // Moves queued samples into the blocks in memory.
    void absorb();
    // absorb(), then writes the changed blocks in one transaction.
    void write();
    qint64 removeExpired();
    // A failure of the file: repairs it once, or stops recording.
    void fault(const sqlite::Error& error);
    HistoryFile* file() { return file_.get(); }
    bool writable() const { return writable_; }
    const HistoryBlocks* memory() const { return &open_; }

private:
    void open();
    bool openWritable();
    void place(qint64 series, qint64 ms, double value);
    // `mark`: a gap that ends a line, kept even in a second already taken.
    void insert(qint64 series, qint64 ms, double value, bool mark);
    std::optional<HistorySample> lastBefore(qint64 series, qint64 ms);
    qint64 seriesId(int handle);
    void evictWritten();
    QString faultNotice(const sqlite::Error& error) const;
    void stopRecording(const QString& notice);
    bool renameAside(QString& renamed);
    void report(HistoryStore::State state, const QString& notice = {});

    HistoryStore* store_;
    HistoryStore::Options options_;
    QString path_;
    Queue& queue_;
    std::shared_ptr<SeriesNames> names_;
    std::atomic<bool>& recording_;
    int lock_ = -1;
    std::unique_ptr<HistoryFile> file_;
    bool writable_ = false;
    bool repaired_ = false;
    HistoryBlocks open_;
    std::vector<qint64> ids_; // per handle: the file's series id, 0 before it is known
    // Series whose next sample continues their line: each had a sample in this
    // session and no interruption since.
    std::set<qint64> continuing_;
    QTimer* flushTimer_ = nullptr;
    QTimer* retentionTimer_ = nullptr;
};

} // namespace talvero::history
