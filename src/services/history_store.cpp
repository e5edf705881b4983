/*
 * Passes work from the UI thread to a worker on a thread of its own. Samples and breaks travel
 * through the bounded queue, while queries, exports and maintenance are posted as queued calls
 * whose results come back in a QFuture. Queries and the CSV export first let the worker absorb the
 * queue, so they see samples appended before the call. A series handle is an index into the name
 * list both threads share under its mutex. State and notice change in report(), which the worker
 * queues to this object.
 */
#include "services/history_store.h"

#include "common/failures.h"
#include "services/history_worker.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFuture>
#include <QPromise>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <exception>
#include <qcoro/qcorofuture.h>

namespace talvero {

namespace history {

namespace {

// A promise that is always kept: a job dropped unrun (the store went away)
// still finishes its future, with a failure.
template <typename T> struct Kept {
    QPromise<T> promise;
    // Set by post() once the promise holds a result or an exception; the destructor must not
    // finish it a second time.
    bool done = false;
    Kept() { promise.start(); }
    ~Kept() {
        if (!done) {
            // Reached when the queued call was discarded with its receiver: releasing the closure
            // drops the last reference to this object, and whoever awaits the future gets an
            // exception instead of waiting on.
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
    // Read before `options` is moved into the worker below.
    const QString directory = options.directory.isEmpty() ? defaultDirectory() : options.directory;
    path_ = QDir(directory).filePath(QString::fromLatin1(HistoryFile::kFileName));
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("history"));
    worker_ = new history::Worker(this, std::move(options), path_, *queue_, names_, recording_);
    worker_->moveToThread(thread_.get());
    // Connected before the thread starts, so the signal cannot be missed. The worker is the
    // context object, which makes start() run on its new thread.
    QObject::connect(thread_.get(), &QThread::started, worker_,
                     [worker = worker_] { worker->start(); });
    thread_->start();
}

HistoryStore::~HistoryStore() {
    // Last in the worker's queue: everything asked before it is answered first.
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_] {
            // The worker is deleted on the thread it lives in, after its last write; quit() then
            // ends the event loop, which lets the wait below return.
            worker->stop();
            delete worker;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    worker_ = nullptr;
    // After the limit the QThread object is released, not destroyed, because Qt aborts the program
    // when a running QThread is destroyed.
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
    // Checked after the lookup, so a known pair still gets its handle when the table is full.
    if (int(handles_.size()) >= kMaxSeries)
        return -1;
    // Handles count up from 0 in step with names_->names: the third new pair gets handle 2 and is
    // stored at index 2. Entries are never removed here, so a handle keeps its meaning.
    const int handle = int(handles_.size());
    {
        // The worker reads this list in seriesId(). The name is in place before the handle is
        // returned, hence before a sample can carry it.
        std::lock_guard lock(names_->mutex);
        names_->names.push_back(name);
    }
    handles_.emplace(std::move(name), handle);
    return handle;
}

void HistoryStore::interrupt(int series) {
    if (!recording_.load(std::memory_order_relaxed) || series < 0 || series >= int(handles_.size()))
        return;
    // The break takes the same queue as the samples, which keeps its place between the ones before
    // and after it. When the queue is full it is counted as dropped, like a sample.
    if (!queue_->push({series, 0, 0, true}))
        dropped_.fetch_add(1, std::memory_order_relaxed);
}

bool HistoryStore::append(int series, qint64 ms, double value) {
    if (!recording_.load(std::memory_order_relaxed) || series < 0 || series >= int(handles_.size()))
        return false;
    // True means queued, not stored: the worker still discards times beyond its limit and further
    // samples in the same second.
    if (!queue_->push({series, ms, value})) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void HistoryStore::report(State state, const QString& notice) {
    state_ = state;
    // An empty notice leaves the previous one in place, so a plain change of state does not erase
    // the last fault's text.
    if (!notice.isEmpty()) {
        notice_ = notice;
        emit noticeRaised(notice);
    }
    emit stateChanged();
}

template <typename T> QFuture<T> HistoryStore::post(std::function<T(history::Worker&)> job) {
    // Shared because QPromise cannot be copied and the job is a std::function inside a queued
    // closure.
    auto kept = std::make_shared<history::Kept<T>>();
    QFuture<T> future = kept->promise.future();
    QMetaObject::invokeMethod(
        worker_,
        [kept, job = std::move(job), worker = worker_] {
            // An exception must not escape into Qt's event loop; it is kept in the future and
            // rethrown where the result is awaited.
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
                // Without a file each range still gets its answer, with as many empty columns as
                // it asked for; a negative count gives none.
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
            // Unlike the queries, which answer with empty data, an export without a file fails.
            if (!file)
                throw Failure(QStringLiteral("История пуста"));
            // QSaveFile writes to a temporary file and replaces `path` only in commit(), so a
            // throw before that leaves an existing file as it was.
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
    // The int is only there because post() needs a value to store. A database error inside write()
    // goes to Worker::fault() and is not thrown here.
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
            // fault() decides whether recording goes on; the rethrow then fails the caller's
            // future as well.
            worker.fault(error);
            throw;
        }
    });
    co_return co_await removed;
}

QFuture<int> HistoryStore::onFile(std::function<int(HistoryFile*, bool)> job) {
    // The file pointer and the writable flag are read when the job runs, not when it is queued.
    // The sample queue is not absorbed first.
    return post<int>([job = std::move(job)](history::Worker& worker) {
        try {
            return job(worker.file(), worker.writable());
        } catch (const sqlite::Error& error) {
            worker.fault(error);
            throw;
        }
    });
}

} // namespace talvero
