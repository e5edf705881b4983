/*
 * Spreads the drawing of the crossflow scene over the global thread pool, with the calling thread
 * always taking a share. RunDrawings hands out a paint's runs one by one: workers and take() claim
 * jobs through an atomic state, and take() delivers each picture to the paint. MovingImages
 * renders moving parts at given phases and returns once all are made. Threads never share a
 * painter, because drawing redirects its canvas_; each worker records a layered copy of the scene
 * with its own caches. State that queued workers may still reach is held by shared pointers.
 */
#include "ui/drawings/crossflow_workers.h"

#include <QImage>
#include <QPainter>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace talvero {

namespace crossflow {

namespace {

// More workers than this gain nothing: the work falls into a few long
// pieces, and the raster engine's own fills want threads of the same pool
// (measured on 15 cores: the first paint took as long with 4 workers as
// with 14, and half as long again with 2).
constexpr int kMostLayerWorkers = 4;

} // namespace

// One thread is left out because the caller draws too: 4 cores give 3 workers, 15 give 4, and a
// single core gives 0, so the caller does everything. The reference lets setLayerWorkers() replace
// the number.
int& layerWorkers() {
    static int workers = std::clamp(QThread::idealThreadCount() - 1, 0, kMostLayerWorkers);
    return workers;
}

// Returns only when every job is done, so job may refer to the caller's locals. The caller works
// as well, so progress does not depend on a free pool thread.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& job) {
    struct Shared {
        std::function<void(std::size_t)> job;
        std::size_t count = 0;
        std::atomic<std::size_t> next = 0;
        std::mutex mutex;
        std::condition_variable finished;
        std::size_t done = 0;
    };
    // Each queued closure holds this too, since one may start only after the call has returned.
    const auto shared = std::make_shared<Shared>();
    shared->job = job;
    shared->count = count;
    // A worker that starts once every job is taken ends at once, without
    // touching `job` or what it refers to.
    const auto work = [](Shared& state) {
        // The increment gives each index to one thread; next runs past count as the threads find
        // nothing left.
        for (std::size_t i; (i = state.next++) < state.count;) {
            state.job(i);
            // Counting under the mutex keeps the last notification from falling between the
            // waiter's check and its sleep, and makes the jobs' results visible to the caller.
            std::lock_guard lock(state.mutex);
            if (++state.done == state.count)
                state.finished.notify_all();
        }
    };
    // One job is left to the caller: 3 jobs with 4 workers allowed start 2. The test for zero
    // keeps the unsigned subtraction from wrapping.
    const int workers = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(layerWorkers()), count > 0 ? count - 1 : 0));
    for (int i = 0; i < workers; ++i)
        QThreadPool::globalInstance()->start([shared, work] { work(*shared); });
    work(*shared);
    std::unique_lock lock(shared->mutex);
    shared->finished.wait(lock, [&] { return shared->done == count; });
}

} // namespace crossflow

using crossflow::Run;
using crossflow::RunPicture;

// Records the scene of `like` anew, at the given phase, in a painter of its own. Work and parts
// name items by position, so the copy has to arrive at the same items in the same order.
std::unique_ptr<CrossflowPainter> CrossflowPainter::layeredCopy(const CrossflowPainter& like,
                                                                double phase, bool ownCaches) {
    auto copy = std::make_unique<CrossflowPainter>(like.snapshot_, phase);
    copy->layering_ = true;
    copy->fitScale_ = like.fitScale_;
    copy->layerArea_ = like.layerArea_;
    copy->layerShift_ = like.layerShift_;
    copy->deviceTransform_ = like.deviceTransform_;
    copy->toDevice_ = QTransform(); // an image's pixels are its device's
    if (ownCaches)
        copy->ownCaches_ = makeOwnCaches();
    copy->scene();
    copy->flush();
    copy->readingGroups_ = like.readingGroups_;
    copy->applyReadingGroups();
    return copy;
}

namespace {

// claim() moves a job from waiting to drawing, finish() from drawing to drawn.
enum : int { kWaiting, kDrawing, kDrawn };

} // namespace

struct CrossflowPainter::RunDrawings::Job {
    std::atomic<int> state = kWaiting;
    RunPicture picture; // written by whoever claimed the job
};

struct CrossflowPainter::RunDrawings::Shared {
    std::vector<Work> items; // of the paint's scene
    std::unique_ptr<Job[]> jobs;
    // A painter that is only ever read, so that workers never touch the
    // paint's own, which lives no longer than the paint.
    std::unique_ptr<CrossflowPainter> model;
    bool findReach = true;
    // Exempts the run at item 0 from the search for its reach.
    bool firstWhole = false;
    std::atomic<bool> abandoned = false;
    std::mutex mutex;
    std::condition_variable drawn;
};

CrossflowPainter::RunDrawings::RunDrawings(CrossflowPainter& painter, std::vector<Work> items,
                                           bool firstWhole, bool findReach)
    : painter_(painter), shared_(std::make_shared<Shared>()) {
    Shared& shared = *shared_;
    shared.items = std::move(items);
    shared.jobs = std::make_unique<Job[]>(shared.items.size());
    shared.findReach = findReach;
    shared.firstWhole = firstWhole;
    const int workers = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(crossflow::layerWorkers()), shared.items.size()));
    // Without workers no model is needed: take() draws each job itself.
    if (workers == 0)
        return;
    // Filled completely before the first worker starts, so workers need nothing from the paint's
    // painter.
    shared.model = std::make_unique<CrossflowPainter>(painter.snapshot_, painter.phase_);
    CrossflowPainter& model = *shared.model;
    model.fitScale_ = painter.fitScale_;
    model.layerArea_ = painter.layerArea_;
    model.layerShift_ = painter.layerShift_;
    model.deviceTransform_ = painter.deviceTransform_;
    model.readingGroups_ = painter.readingGroups_;
    for (int i = 0; i < workers; ++i)
        QThreadPool::globalInstance()->start([shared = shared_] { work(*shared); });
}

// Does not wait. A worker in the middle of a job finishes it on its own copy, and its closure
// keeps Shared alive until then.
CrossflowPainter::RunDrawings::~RunDrawings() {
    shared_->abandoned = true;
}

// Call once per job, on the paint's thread: the picture is moved out. If a worker is already
// drawing the wanted job, this thread draws later ones meanwhile, looking again after each. While
// a worker has job 2, take(2) may draw job 3.
RunPicture CrossflowPainter::RunDrawings::take(std::size_t job) {
    Shared& shared = *shared_;
    Job& wanted = shared.jobs[job];
    for (std::size_t later = job + 1;;) {
        if (claim(wanted)) {
            // Left in the drawing state, since no other thread waits for this job.
            wanted.picture = draw(painter_, shared, job);
            break;
        }
        if (wanted.state.load() == kDrawn)
            break;
        while (later < shared.items.size() && !claim(shared.jobs[later]))
            ++later;
        // Everything is claimed, so only waiting is left.
        if (later == shared.items.size()) {
            std::unique_lock lock(shared.mutex);
            shared.drawn.wait(lock, [&] { return wanted.state.load() == kDrawn; });
            break;
        }
        shared.jobs[later].picture = draw(painter_, shared, later);
        finish(shared, shared.jobs[later]);
    }
    return std::move(wanted.picture);
}

// Succeeds for exactly one thread. The strong form matters, as a spurious failure would make
// take() pass over a free job.
bool CrossflowPainter::RunDrawings::claim(Job& job) {
    int waiting = kWaiting;
    return job.state.compare_exchange_strong(waiting, kDrawing);
}

void CrossflowPainter::RunDrawings::finish(Shared& shared, Job& job) {
    {
        // Under the mutex, so the state cannot change between the check in take() and its sleep.
        std::lock_guard lock(shared.mutex);
        job.state = kDrawn;
    }
    shared.drawn.notify_all();
}

RunPicture CrossflowPainter::RunDrawings::draw(CrossflowPainter& painter, Shared& shared,
                                               std::size_t job) {
    // Only the thread that claimed the job touches it.
    Work& work = shared.items[job];
    return draw(painter, work, shared.findReach && !(work.item == 0 && shared.firstWhole));
}

RunPicture CrossflowPainter::RunDrawings::draw(CrossflowPainter& painter, Work& work,
                                               bool findReach) {
    const Item& run = painter.items_[work.item];
    const Item* next = work.withNext ? &painter.items_[work.item + 1] : nullptr;
    // Subtracting the layer's corner turns device pixels into image pixels: with the layer at
    // (100, 40), device pixel (130, 50) becomes (30, 10).
    return crossflow::drawRun(
        painter.layerArea_.size(),
        painter.deviceTransform_ *
            QTransform::fromTranslate(-painter.layerArea_.x(), -painter.layerArea_.y()),
        findReach,
        [&](QPainter& target) {
            // The recorded parts paint through their painter's canvas_, which points at the image
            // only for this call.
            QPainter* previous = painter.canvas_;
            painter.canvas_ = &target;
            for (const auto& part : run.draws)
                part();
            if (next)
                for (const auto& part : next->draws)
                    part();
            painter.canvas_ = previous;
        },
        work.under, painter.layerArea_.topLeft(), work.again ? &work.spare : nullptr);
}

void CrossflowPainter::RunDrawings::work(Shared& shared) {
    std::unique_ptr<CrossflowPainter> painter;
    const std::size_t count = shared.items.size();
    for (std::size_t job = 0; job < count && !shared.abandoned; ++job) {
        Job& claimed = shared.jobs[job];
        if (!claim(claimed))
            continue;
        // Recorded at the first claim, so a worker that finds no job free builds no scene.
        if (!painter)
            painter = layeredCopy(*shared.model, shared.model->phase_, true);
        claimed.picture = draw(*painter, shared, job);
        finish(shared, claimed);
    }
}

CrossflowPainter::MovingImages::MovingImages(const CrossflowPainter& painter,
                                             const std::vector<Part>& parts,
                                             const std::vector<QRect>& reach) {
    // made_ stays empty here, and take() then returns nullopt for every index.
    if (parts.size() < 2)
        return;
    made_.resize(reach.size());
    // The parts at one phase drawn by one painter of it, in as many pieces as
    // there are threads to draw them.
    std::vector<Part> byPhase = parts;
    // Puts equal phases next to each other, so that one piece never needs painters of two phases.
    std::stable_sort(byPhase.begin(), byPhase.end(),
                     [](const Part& a, const Part& b) { return a.phase < b.phase; });
    const auto threads = static_cast<std::size_t>(crossflow::layerWorkers()) + 1;
    std::vector<std::pair<std::size_t, std::size_t>> pieces; // [first, end) of byPhase
    for (std::size_t first = 0; first < byPhase.size();) {
        std::size_t end = first + 1;
        while (end < byPhase.size() && byPhase[end].phase == byPhase[first].phase)
            ++end;
        // Rounded up: 7 parts at one phase and 5 threads give pieces of 2, 2, 2 and 1.
        const std::size_t piece = (end - first + threads - 1) / threads;
        for (std::size_t p = first; p < end; p += piece)
            pieces.emplace_back(p, std::min(end, p + piece));
        first = end;
    }
    crossflow::inParallel(pieces.size(), [&](std::size_t k) {
        std::unique_ptr<CrossflowPainter> at;
        for (std::size_t p = pieces[k].first; p < pieces[k].second; ++p) {
            const Part& part = byPhase[p];
            // Needs no lock as long as each part has its own index: the threads then write
            // different elements, and made_ keeps its size.
            made_[part.index] = render(painter, part.index, part.phase, reach[part.index], at);
        }
    });
}

// Hands each result over once; a second call for the same index gets nullopt.
std::optional<std::vector<Run>> CrossflowPainter::MovingImages::take(std::size_t index) {
    if (index >= made_.size())
        return std::nullopt;
    return std::exchange(made_[index], std::nullopt);
}

std::vector<Run> CrossflowPainter::MovingImages::render(const CrossflowPainter& like,
                                                        std::size_t index, double phase,
                                                        const QRect& reach,
                                                        std::unique_ptr<CrossflowPainter>& at) {
    // Kept by the caller between calls, so consecutive parts of one phase share a recorded scene.
    if (!at || at->phase_ != phase)
        at = layeredCopy(like, phase, true);
    CrossflowPainter& other = *at;
    const Item* part = nullptr;
    std::size_t seen = 0;
    for (const Item& candidate : other.items_)
        if (candidate.kind == Item::Kind::Moving && seen++ == index) {
            part = &candidate;
            break;
        }
    if (!part)
        return {};
    QImage image(reach.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The reach is relative to the layer, so both corners are subtracted: a layer at (100, 40)
        // and a reach at (20, 5) put device pixel (120, 45) at the image's origin.
        painter.setTransform(like.deviceTransform_ *
                             QTransform::fromTranslate(-(like.layerArea_.x() + reach.x()),
                                                       -(like.layerArea_.y() + reach.y())));
        other.canvas_ = &painter;
        for (const auto& draw : part->draws)
            draw();
        // The painter ends with this block, before the image is read, so the pointer must not
        // outlive it.
        other.canvas_ = nullptr;
    }
    return crossflow::sparseRuns(image, like.layerArea_.topLeft() + reach.topLeft());
}

// Returns the previous number so that a caller can restore it. Negative values become 0, and
// kMostLayerWorkers does not limit what is set here.
int CrossflowPainter::setLayerWorkers(int workers) {
    return std::exchange(crossflow::layerWorkers(), std::max(0, workers));
}

} // namespace talvero
