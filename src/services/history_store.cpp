#include "services/history_store.h"

#include "common/failures.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <qcoro/qcorofuture.h>
#include <set>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

namespace talvero {

namespace history {

namespace {

constexpr qint64 kRetentionEveryMs = 60 * 60 * 1000;
constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
constexpr int kMaxRetentionDays = 3650;

qint64 wallClock() {
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 secondOf(qint64 ms) {
    return ms >= 0 ? ms / 1000 : -((-ms - 1) / 1000) - 1;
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

// One queued sample.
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
    Worker(HistoryStore* store, HistoryStore::Options options, QString path, Queue& queue,
           std::shared_ptr<SeriesNames> names, std::atomic<bool>& recording)
        : store_(store), options_(std::move(options)), path_(std::move(path)), queue_(queue),
          names_(std::move(names)), recording_(recording) {
        if (!options_.clock)
            options_.clock = wallClock;
        options_.retentionDays = std::clamp(options_.retentionDays, 1, kMaxRetentionDays);
    }
    ~Worker() override {
        if (lock_ >= 0)
            ::close(lock_);
    }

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

void Worker::report(HistoryStore::State state, const QString& notice) {
    if (!notice.isEmpty())
        qWarning("History: %s", qUtf8Printable(notice));
    QPointer<HistoryStore> store(store_);
    QMetaObject::invokeMethod(
        store_,
        [store, state, notice] {
            if (store)
                store->report(state, notice);
        },
        Qt::QueuedConnection);
}

void Worker::start() {
    open();
    flushTimer_ = new QTimer(this);
    connect(flushTimer_, &QTimer::timeout, this, [this] { write(); });
    flushTimer_->start(options_.flushInterval);
    retentionTimer_ = new QTimer(this);
    connect(retentionTimer_, &QTimer::timeout, this, [this] {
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
    lock_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) {
        stopRecording(errno == ENOSPC
                          ? QStringLiteral("Запись истории остановлена: на диске нет места")
                          : QStringLiteral("Запись истории остановлена: папка «%1» недоступна "
                                           "для записи")
                                .arg(QDir::toNativeSeparators(directory)));
        return;
    }
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        recording_ = false;
        ::close(lock_);
        lock_ = -1;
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
    if (!writable_)
        return;
    switch (error.code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return; // a reader holds the log for a moment: the next write tries again
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        if (!repaired_) {
            // What the damaged file held stays in it; recording goes on in a new one.
            repaired_ = true;
            writable_ = false;
            file_.reset();
            open_.clear();
            continuing_.clear();
            std::fill(ids_.begin(), ids_.end(), 0);
            QString renamed;
            if (renameAside(renamed)) {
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
    if (std::size_t(handle) >= ids_.size())
        ids_.resize(std::size_t(handle) + 1, 0);
    if (ids_[std::size_t(handle)] == 0) {
        std::pair<std::string, SourceMode> name;
        {
            std::lock_guard lock(names_->mutex);
            if (std::size_t(handle) >= names_->names.size())
                return 0;
            name = names_->names[std::size_t(handle)];
        }
        ids_[std::size_t(handle)] = file_->series(name.first, name.second);
    }
    return ids_[std::size_t(handle)];
}

void Worker::absorb() {
    if (!writable_) {
        queue_.drain([](const Pending&) {});
        return;
    }
    queue_.drain([this](const Pending& sample) {
        const qint64 id = seriesId(sample.series);
        if (!id)
            return;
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
        if (last && std::isfinite(last->value)) {
            const qint64 free = (secondOf(last->ms) + 1) * 1000;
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
    const auto held = open_.upper_bound({series, start});
    const bool inMemory = held != open_.begin() && std::prev(held)->first.first == series &&
                          (!newest || std::prev(held)->first.second >= *newest);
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
    const HistorySample sample{ms, std::isfinite(value) ? value
                                                        : std::numeric_limits<double>::quiet_NaN()};
    const qint64 second = secondOf(ms);
    const auto at = std::lower_bound(samples.begin(), samples.end(), ms,
                                     [](const HistorySample& s, qint64 t) { return s.ms < t; });
    if (at != samples.end() && at->ms == ms)
        return;
    // At most one sample a second, the first one kept, as the trend buffer
    // does; the mark of a break is no sample the screen showed.
    if (!mark && at != samples.end() && secondOf(at->ms) == second)
        return;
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
        absorb();
        bool any = false;
        for (const auto& entry : open_)
            any = any || entry.second.dirty;
        if (!any)
            return;
        sqlite::Transaction transaction(file_->database());
        for (const auto& [key, block] : open_)
            if (block.dirty)
                file_->storeBlock(key.first, key.second, block);
        transaction.commit();
        for (auto& entry : open_)
            entry.second.dirty = false;
        evictWritten();
    } catch (const sqlite::Error& error) {
        fault(error);
    }
}

void Worker::evictWritten() {
    // Kept: the newest block of each series, which the next samples extend.
    for (auto it = open_.begin(); it != open_.end();) {
        const auto next = std::next(it);
        const bool newest = next == open_.end() || next->first.first != it->first.first;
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
    if (!writable_)
        return 0;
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
    delete flushTimer_;
    delete retentionTimer_;
    flushTimer_ = retentionTimer_ = nullptr;
    // The last connection folds the log into the file and removes it.
    file_.reset();
    if (lock_ >= 0) {
        ::close(lock_);
        lock_ = -1;
    }
}

namespace {

// A promise that is always kept: a job dropped unrun (the store went away)
// still finishes its future, with a failure.
template <typename T> struct Kept {
    QPromise<T> promise;
    bool done = false;
    Kept() { promise.start(); }
    ~Kept() {
        if (!done) {
            promise.setException(
                std::make_exception_ptr(Failure(QStringLiteral("История закрыта до ответа"))));
            promise.finish();
        }
    }
};

} // namespace

} // namespace history

QString HistoryStore::defaultDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

HistoryStore::HistoryStore(Options options, QObject* parent)
    : QObject(parent), queue_(std::make_unique<history::Queue>(options.queueCapacity)),
      names_(std::make_shared<history::SeriesNames>()) {
    const QString directory = options.directory.isEmpty() ? defaultDirectory() : options.directory;
    path_ = QDir(directory).filePath(QString::fromLatin1(HistoryFile::kFileName));
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("history"));
    worker_ = new history::Worker(this, std::move(options), path_, *queue_, names_, recording_);
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::started, worker_,
                     [worker = worker_] { worker->start(); });
    thread_->start();
}

HistoryStore::~HistoryStore() {
    // Last in the worker's queue: everything asked before it is answered first.
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_] {
            worker->stop();
            delete worker;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    worker_ = nullptr;
    if (!thread_->wait(QDeadlineTimer(kCloseLimit))) {
        // A disk that hangs: the process may end without the last write rather than hang too.
        qWarning("History: the last write did not finish in time");
        (void)thread_.release();
    }
}

int HistoryStore::series(std::string_view key, SourceMode mode) {
    if (key.empty() || key.size() > std::size_t(HistoryFile::kMaxKeyBytes))
        return -1;
    auto name = std::make_pair(std::string(key), mode);
    if (const auto it = handles_.find(name); it != handles_.end())
        return it->second;
    if (int(handles_.size()) >= kMaxSeries)
        return -1;
    const int handle = int(handles_.size());
    {
        std::lock_guard lock(names_->mutex);
        names_->names.push_back(name);
    }
    handles_.emplace(std::move(name), handle);
    return handle;
}

void HistoryStore::interrupt(int series) {
    if (!recording_.load(std::memory_order_relaxed) || series < 0 || series >= int(handles_.size()))
        return;
    if (!queue_->push({series, 0, 0, true}))
        dropped_.fetch_add(1, std::memory_order_relaxed);
}

bool HistoryStore::append(int series, qint64 ms, double value) {
    if (!recording_.load(std::memory_order_relaxed) || series < 0 || series >= int(handles_.size()))
        return false;
    if (!queue_->push({series, ms, value})) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void HistoryStore::report(State state, const QString& notice) {
    state_ = state;
    if (!notice.isEmpty()) {
        notice_ = notice;
        emit noticeRaised(notice);
    }
    emit stateChanged();
}

template <typename T> QFuture<T> HistoryStore::post(std::function<T(history::Worker&)> job) {
    auto kept = std::make_shared<history::Kept<T>>();
    QFuture<T> future = kept->promise.future();
    QMetaObject::invokeMethod(
        worker_,
        [kept, job = std::move(job), worker = worker_] {
            try {
                kept->promise.addResult(job(*worker));
            } catch (...) {
                kept->promise.setException(std::current_exception());
            }
            kept->done = true;
            kept->promise.finish();
        },
        Qt::QueuedConnection);
    return future;
}

QCoro::Task<HistoryColumns> HistoryStore::columns(HistoryRange range) {
    std::vector<HistoryRange> one;
    one.push_back(std::move(range));
    std::vector<HistoryColumns> answers = co_await columns(std::move(one));
    co_return std::move(answers.front());
}

QCoro::Task<std::vector<HistoryColumns>> HistoryStore::columns(std::vector<HistoryRange> ranges) {
    // The job is made before the co_await: GCC 12 destroys a lambda's captures
    // twice when the lambda is a temporary of the awaited expression.
    QFuture<std::vector<HistoryColumns>> pending =
        post<std::vector<HistoryColumns>>([ranges = std::move(ranges)](history::Worker& worker) {
            std::vector<HistoryColumns> answers;
            worker.absorb();
            for (const HistoryRange& range : ranges) {
                if (HistoryFile* file = worker.file())
                    answers.push_back(file->columns(range, worker.memory()));
                else
                    answers.push_back(HistoryColumns{
                        std::vector<HistoryColumn>(std::size_t(std::max(range.columns, 0)))});
            }
            return answers;
        });
    co_return co_await pending;
}

QCoro::Task<std::vector<HistorySample>> HistoryStore::samples(std::string key, SourceMode mode,
                                                              qint64 from, qint64 to) {
    QFuture<std::vector<HistorySample>> answer = post<std::vector<HistorySample>>(
        [key = std::move(key), mode, from, to](history::Worker& worker) {
            worker.absorb();
            HistoryFile* file = worker.file();
            return file ? file->samples(key, mode, from, to, worker.memory())
                        : std::vector<HistorySample>{};
        });
    co_return co_await answer;
}

QCoro::Task<qint64> HistoryStore::exportCsv(HistoryExport request, QString path) {
    QFuture<qint64> pending = post<qint64>(
        [request = std::move(request), path = std::move(path)](history::Worker& worker) {
            worker.absorb();
            HistoryFile* file = worker.file();
            if (!file)
                throw Failure(QStringLiteral("История пуста"));
            QSaveFile out(path);
            if (!out.open(QIODevice::WriteOnly))
                throw Failure(QStringLiteral("Не удалось записать файл «%1»: %2")
                                  .arg(QDir::toNativeSeparators(path), out.errorString()));
            const qint64 rows = file->writeCsv(
                request,
                [&out](std::string_view bytes) {
                    return out.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
                },
                worker.memory());
            if (!out.commit())
                throw Failure(QStringLiteral("Не удалось записать файл «%1»: %2")
                                  .arg(QDir::toNativeSeparators(path), out.errorString()));
            return rows;
        });
    co_return co_await pending;
}

QCoro::Task<> HistoryStore::flush() {
    QFuture<int> written = post<int>([](history::Worker& worker) {
        worker.write();
        return 0;
    });
    co_await written;
}

QCoro::Task<qint64> HistoryStore::removeExpired() {
    QFuture<qint64> removed = post<qint64>([](history::Worker& worker) {
        try {
            return worker.removeExpired();
        } catch (const sqlite::Error& error) {
            worker.fault(error);
            throw;
        }
    });
    co_return co_await removed;
}

} // namespace talvero
