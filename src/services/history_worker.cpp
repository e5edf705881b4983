/*
 * Takes samples from the queue into time blocks held in memory and writes the changed blocks to
 * the history file in one transaction per flush. absorb() turns handles into the file's series
 * ids, place() marks breaks between runs, and insert() keeps each block sorted; write() then
 * stores the dirty blocks and evicts the full ones. start() has to run on the worker's thread, and
 * stop() comes last. Database errors from writing and expiry end in fault(), which lets the next
 * write retry, starts a new file once, or stops recording.
 */
#include "services/history_worker.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

namespace talvero::history {

namespace {

constexpr qint64 kRetentionEveryMs = 60 * 60 * 1000;
constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
constexpr int kMaxRetentionDays = 3650;

qint64 wallClock() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Rounds down for negative times too: -1 ms belongs to second -1, where plain division would give
// 0 and merge it with the second after. 1999 gives 1 and -1000 gives -1.
qint64 secondOf(qint64 ms) {
    return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

QString noticeDamaged(const QString& renamed) {
    return QStringLiteral("Файл истории повреждён или чужой: он сохранён как «%1», история "
                          "начата заново")
        .arg(renamed);
}

QString noticeOtherCopy() {
    return QStringLiteral("История не записывается: её уже записывает другая копия клиента с "
                          "этим профилем");
}

} // namespace

Worker::Worker(HistoryStore* store, HistoryStore::Options options, QString path, Queue& queue,
               std::shared_ptr<SeriesNames> names, std::atomic<bool>& recording)
    : store_(store), options_(std::move(options)), path_(std::move(path)), queue_(queue),
      names_(std::move(names)), recording_(recording) {
    if (!options_.clock)
        options_.clock = wallClock;
    // At least one day, so that a zero or negative setting cannot move the cutoff to the present
    // or beyond and delete everything.
    options_.retentionDays = std::clamp(options_.retentionDays, 1, kMaxRetentionDays);
}

// Closes the lock only when stop() has not done so; stop() leaves -1 behind.
Worker::~Worker() {
    if (lock_ >= 0)
        ::close(lock_);
}

void Worker::report(HistoryStore::State state, const QString& notice) {
    if (!notice.isEmpty())
        qWarning("History: %s", qUtf8Printable(notice));
    QPointer<HistoryStore> store(store_);
    // Queued with the store as context, so HistoryStore::report() runs on the store's thread and
    // not on this one.
    QMetaObject::invokeMethod(
        store_,
        [store, state, notice] {
            if (store)
                store->report(state, notice);
        },
        Qt::QueuedConnection);
}

void Worker::start() {
    // Runs before the timers exist, because writable_ decides below whether expired samples are
    // removed at once.
    open();
    // The timers are created here and not in the constructor, which runs on the UI thread: a
    // QTimer has to be started from the thread it belongs to. The flush timer also runs when
    // nothing can be written, since write() then still empties the queue.
    flushTimer_ = new QTimer(this);
    connect(flushTimer_, &QTimer::timeout, this, [this] { write(); });
    flushTimer_->start(options_.flushInterval);
    retentionTimer_ = new QTimer(this);
    connect(retentionTimer_, &QTimer::timeout, this, [this] {
        // Exceptions must not pass through Qt's event loop, so the timer callbacks hand them to
        // fault().
        try {
            removeExpired();
        } catch (const sqlite::Error& error) {
            fault(error);
        }
    });
    retentionTimer_->start(int(kRetentionEveryMs));
    if (writable_) {
        // Whatever expired while the client was not running goes first.
        QTimer::singleShot(0, this, [this] {
            try {
                removeExpired();
            } catch (const sqlite::Error& error) {
                fault(error);
            }
        });
    }
}

// The order matters: the folder, then the lock, then the file. openWritable() may rename the file,
// which only the holder of the lock may do.
void Worker::open() {
    const QString directory = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(directory)) {
        stopRecording(QStringLiteral("Запись истории остановлена: папку «%1» нельзя создать")
                          .arg(QDir::toNativeSeparators(directory)));
        return;
    }
    // The lock beside the file keeps a second copy on this profile from writing;
    // the system drops it with the process, however that ends.
    const QByteArray lockPath = QFile::encodeName(path_ + QStringLiteral(".lock"));
    // O_CLOEXEC keeps a child process from inheriting the descriptor, which would hold the lock
    // after this process has ended.
    lock_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) {
        stopRecording(errno == ENOSPC
                          ? QStringLiteral("Запись истории остановлена: на диске нет места")
                          : QStringLiteral("Запись истории остановлена: папка «%1» недоступна "
                                           "для записи")
                                .arg(QDir::toNativeSeparators(directory)));
        return;
    }
    // LOCK_NB makes the call return at once instead of waiting for the other copy to end.
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        recording_ = false;
        ::close(lock_);
        lock_ = -1;
        // A missing or unreadable file leaves file_ null, and queries then answer with empty data.
        try {
            if (QFile::exists(path_))
                file_ = std::make_unique<HistoryFile>(path_, HistoryFile::Access::Read);
        } catch (const std::exception&) {
            // The copy that records repairs the file; this one has nothing to read.
        }
        report(HistoryStore::State::Reading, noticeOtherCopy());
        return;
    }
    if (openWritable())
        report(HistoryStore::State::Recording);
}

// Tries at most twice. A damaged file is renamed aside after the first attempt, and the second one
// starts a new file at the same path; if that fails too, or the rename does, recording stops. A
// file from a newer client is never renamed.
bool Worker::openWritable() {
    QString renamed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            file_ = std::make_unique<HistoryFile>(path_, HistoryFile::Access::Write);
            writable_ = true;
            if (!renamed.isEmpty())
                report(HistoryStore::State::Recording, noticeDamaged(renamed));
            return true;
        } catch (const HistoryFile::NewerFile&) {
            stopRecording(QStringLiteral("Запись истории остановлена: файл истории записан "
                                         "более новой версией клиента"));
            return false;
        } catch (const HistoryFile::DamagedFile&) {
        } catch (const sqlite::Error& error) {
            // Only these two codes mean that the contents are bad, and they go on to the rename
            // like DamagedFile. Any other error, a full disk for example, says nothing against the
            // file, so it stays where it is.
            if (error.code() != SQLITE_CORRUPT && error.code() != SQLITE_NOTADB) {
                file_.reset();
                stopRecording(faultNotice(error));
                return false;
            }
        }
        file_.reset();
        if (attempt > 0 || !renameAside(renamed))
            break;
    }
    // `renamed` is set only by a successful rename, so an empty one means the damaged file is
    // still in place.
    if (renamed.isEmpty())
        stopRecording(QStringLiteral("Запись истории остановлена: файл истории повреждён, а "
                                     "переименовать его не удалось"));
    else
        stopRecording(noticeDamaged(renamed));
    return false;
}

bool Worker::renameAside(QString& renamed) {
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path_ + QStringLiteral(".damaged-") + stamp;
    // Two renames in the same second would collide, so the stamp gets a suffix from -2 to -99. If
    // the last of these is taken as well, the rename is given up rather than replacing an older
    // file.
    for (int n = 2; QFile::exists(target) && n < 100; ++n)
        target = path_ + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    if (QFile::exists(target) || !QFile::rename(path_, target))
        return false;
    // The log and its index belong to that file: they go with it, never on their own.
    for (const char* suffix : {"-wal", "-shm"})
        if (QFile::exists(path_ + QLatin1String(suffix)))
            QFile::rename(path_ + QLatin1String(suffix), target + QLatin1String(suffix));
    renamed = QFileInfo(target).fileName();
    return true;
}

// Drops the blocks in memory, with any samples not yet written. file_ is left as it is, so an open
// file can still be queried. Nothing turns recording on again afterwards, because fault() returns
// at once when writable_ is false.
void Worker::stopRecording(const QString& notice) {
    recording_ = false;
    writable_ = false;
    open_.clear();
    report(HistoryStore::State::Stopped, notice);
}

QString Worker::faultNotice(const sqlite::Error& error) const {
    const QString directory = QDir::toNativeSeparators(QFileInfo(path_).absolutePath());
    switch (error.code()) {
    case SQLITE_FULL:
        return QStringLiteral("Запись истории остановлена: на диске нет места (%1)").arg(directory);
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return QStringLiteral("Запись истории остановлена: папка «%1» недоступна для записи")
            .arg(directory);
    default:
        return QStringLiteral("Запись истории остановлена: ошибка записи файла истории (%1)")
            .arg(QString::fromUtf8(error.what()));
    }
}

void Worker::fault(const sqlite::Error& error) {
    // Recording has already stopped or never began, so a failing read neither starts a repair nor
    // repeats the notice.
    if (!writable_)
        return;
    switch (error.code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return; // a reader holds the log for a moment: the next write tries again
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        // One repair per worker: if the new file is damaged too, the cause is unlikely to go away,
        // and recording stops instead of leaving a trail of renamed files.
        if (!repaired_) {
            // What the damaged file held stays in it; recording goes on in a new one.
            repaired_ = true;
            writable_ = false;
            file_.reset();
            open_.clear();
            // Series ids belong to the old file. Setting them to 0 makes seriesId() ask the new
            // file, and with continuing_ empty every series begins a new run.
            continuing_.clear();
            std::fill(ids_.begin(), ids_.end(), 0);
            QString renamed;
            if (renameAside(renamed)) {
                // openWritable() does not know of the rename made here, so the notice is given
                // here. If it fails, it has already reported why.
                if (openWritable())
                    report(HistoryStore::State::Recording, noticeDamaged(renamed));
                return;
            }
        }
        stopRecording(QStringLiteral("Запись истории остановлена: файл истории повреждён"));
        return;
    default:
        stopRecording(faultNotice(error));
    }
}

qint64 Worker::seriesId(int handle) {
    if (handle < 0)
        return 0;
    // Grows with zeros, and 0 means not looked up yet: handle 5 on an empty list makes six
    // entries.
    if (std::size_t(handle) >= ids_.size())
        ids_.resize(std::size_t(handle) + 1, 0);
    if (ids_[std::size_t(handle)] == 0) {
        std::pair<std::string, SourceMode> name;
        {
            std::lock_guard lock(names_->mutex);
            if (std::size_t(handle) >= names_->names.size())
                return 0;
            // Copied so that the mutex is released before the database call; otherwise
            // HistoryStore::series() could wait for the disk on the UI thread.
            name = names_->names[std::size_t(handle)];
        }
        ids_[std::size_t(handle)] = file_->series(name.first, name.second);
    }
    return ids_[std::size_t(handle)];
}

void Worker::absorb() {
    if (!writable_) {
        // The queue is emptied all the same, so samples queued before recording stopped do not
        // pile up.
        queue_.drain([](const Pending&) {});
        return;
    }
    queue_.drain([this](const Pending& sample) {
        // Times far outside any clock's reach would overflow the block arithmetic.
        if (!sample.interrupt &&
            (sample.ms < -HistoryFile::kTimeLimit || sample.ms > HistoryFile::kTimeLimit))
            return;
        const qint64 id = seriesId(sample.series);
        if (!id)
            return;
        // A break stores nothing by itself: with the id gone from continuing_, the next sample
        // starts a new run in place().
        if (sample.interrupt)
            continuing_.erase(id);
        else
            place(id, sample.ms, sample.value);
    });
}

void Worker::place(qint64 series, qint64 ms, double value) {
    if (continuing_.insert(series).second) {
        // A new run of the series (a restart, another source mode): its line
        // must not join the last one, however close in time. A gap goes in
        // the first free second after that one's last sample, or, when the
        // run goes on in the very next second, a millisecond after it.
        const auto last = lastBefore(series, ms);
        // When the last sample is itself a gap, the line is already broken and needs no second
        // mark.
        if (last && std::isfinite(last->value)) {
            const qint64 free = (secondOf(last->ms) + 1) * 1000;
            // With the last sample at 5400, a run starting at 8200 gets its gap at 6000. One
            // starting at 6300 gets it at 5401, because 6000 lies in the new sample's own second
            // and would make insert() drop that sample.
            const qint64 gap = free < secondOf(ms) * 1000 ? free : last->ms + 1;
            if (gap < ms)
                insert(series, gap, std::numeric_limits<double>::quiet_NaN(), true);
        }
    }
    insert(series, ms, value, false);
}

std::optional<HistorySample> Worker::lastBefore(qint64 series, qint64 ms) {
    const qint64 start = HistoryFile::blockStart(ms);
    std::optional<qint64> newest = file_->lastBlockStart(series, start);
    // The entry before this one is the newest block in memory at or before `start`, but it may
    // belong to a lower series id, hence the check. When file and memory hold the same block,
    // memory wins, since it may have samples not yet written.
    const auto held = open_.upper_bound({series, start});
    const bool inMemory = held != open_.begin() && std::prev(held)->first.first == series &&
                          (!newest || std::prev(held)->first.second >= *newest);
    // Declared out here because `samples` may point into it until the function returns.
    std::optional<HistoryBlock> stored;
    const std::vector<HistorySample>* samples = nullptr;
    if (inMemory) {
        samples = &std::prev(held)->second.samples;
    } else if (newest && (stored = file_->loadBlock(series, *newest))) {
        samples = &stored->samples;
    }
    if (!samples)
        return std::nullopt;
    const auto after = std::partition_point(samples->begin(), samples->end(),
                                            [ms](const HistorySample& s) { return s.ms < ms; });
    if (after == samples->begin())
        return std::nullopt;
    return *(after - 1);
}

void Worker::insert(qint64 series, qint64 ms, double value, bool mark) {
    const qint64 start = HistoryFile::blockStart(ms);
    auto it = open_.find({series, start});
    if (it == open_.end()) {
        // After a restart, or with the clock set back, the block may exist already.
        HistoryBlock block = file_->loadBlock(series, start).value_or(HistoryBlock{});
        it = open_.emplace(std::make_pair(series, start), std::move(block)).first;
    }
    std::vector<HistorySample>& samples = it->second.samples;
    // Infinities become NaN too, so a gap has a single form.
    const HistorySample sample{ms, std::isfinite(value) ? value
                                                        : std::numeric_limits<double>::quiet_NaN()};
    const qint64 second = secondOf(ms);
    const auto at = std::lower_bound(samples.begin(), samples.end(), ms,
                                     [](const HistorySample& s, qint64 t) { return s.ms < t; });
    // The first sample at a given millisecond stays, and this holds for marks as well.
    if (at != samples.end() && at->ms == ms)
        return;
    // At most one sample a second, the first one kept, as the trend buffer
    // does; the mark of a break is no sample the screen showed.
    if (!mark && at != samples.end() && secondOf(at->ms) == second)
        return;
    // Both neighbours are checked because a clock set back can put a sample before an existing
    // one: with 5900 held, 5200 is dropped. The samples are sorted, so no others need checking. A
    // mark counts as a neighbour too: after a mark at 5401, a sample at 5700 is dropped.
    if (!mark && at != samples.begin() && secondOf((at - 1)->ms) == second)
        return;
    samples.insert(at, sample);
    it->second.dirty = true;
}

void Worker::write() {
    if (!writable_) {
        absorb();
        return;
    }
    try {
        // A new series and the samples that made it are committed together.
        sqlite::Transaction transaction(file_->database());
        absorb();
        // The newest block of each series is the one being filled: it is
        // written to `recent`; an older one is full and goes to `blocks`.
        bool any = false;
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            const auto next = std::next(it);
            // open_ is sorted by series and then by block start, so a block is the newest of its
            // series in memory when the next entry belongs to another series or there is none.
            const bool newest = next == open_.end() || next->first.first != it->first.first;
            HistoryBlock& block = it->second;
            // The block has just been overtaken by a newer one. It is marked dirty even without
            // new samples, so that it is stored once more, now as a full block.
            if (!newest && block.recent) {
                block.recent = false;
                block.dirty = true;
            } else if (newest && block.dirty) {
                block.recent = true;
            }
            any = any || block.dirty;
        }
        for (const auto& [key, block] : open_)
            if (block.dirty)
                file_->storeBlock(key.first, key.second, block);
        transaction.commit();
        if (!any)
            return;
        // Cleared only after the commit: when a store or the commit throws, the blocks stay dirty
        // and a later write stores them again.
        for (auto& entry : open_)
            entry.second.dirty = false;
        evictWritten();
    } catch (const sqlite::Error& error) {
        // Leaving the try block has already destroyed the transaction, which rolls it back, so
        // fault() can close the file.
        fault(error);
    }
}

void Worker::evictWritten() {
    // Kept: the newest block of each series, which the next samples extend.
    for (auto it = open_.begin(); it != open_.end();) {
        const auto next = std::next(it);
        const bool newest = next == open_.end() || next->first.first != it->first.first;
        // A written older block can go, because insert() loads it from the file again if a late
        // sample falls into it. A dirty one has to stay.
        if (!newest && !it->second.dirty)
            it = open_.erase(it);
        else
            it = next;
    }
}

qint64 Worker::removeExpired() {
    if (!writable_)
        return 0;
    write();
    // write() does not throw database errors but passes them to fault(), which may have stopped
    // recording in the meantime.
    if (!writable_)
        return 0;
    // With 90 days the cutoff lies 7,776,000,000 ms before the clock's time. In the blocks below,
    // a sample exactly at the cutoff is kept.
    const qint64 cutoff = options_.clock() - qint64(options_.retentionDays) * kDayMs;
    const qint64 removed = file_->removeBefore(cutoff);
    // The blocks in memory were written above: they follow the file.
    for (auto it = open_.begin(); it != open_.end();) {
        auto& samples = it->second.samples;
        samples.erase(samples.begin(), std::partition_point(samples.begin(), samples.end(),
                                                            [cutoff](const HistorySample& s) {
                                                                return s.ms < cutoff;
                                                            }));
        it = samples.empty() ? open_.erase(it) : std::next(it);
    }
    file_->shrink();
    return removed;
}

void Worker::stop() {
    write();
    // The timers go before the file does, since their callbacks use it.
    delete flushTimer_;
    delete retentionTimer_;
    flushTimer_ = retentionTimer_ = nullptr;
    // The last connection folds the log into the file and removes it.
    file_.reset();
    // Released only after the file is closed, so another copy cannot take the lock while this one
    // still has the file open.
    if (lock_ >= 0) {
        ::close(lock_);
        lock_ = -1;
    }
}

} // namespace talvero::history
