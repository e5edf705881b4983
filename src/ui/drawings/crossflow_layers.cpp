// The compositing of the crossflow drawing's parts: the still ones into
// background images between the moving ones, the moving ones from images made
// across their period, and the class-level caches that hold them.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_parts.h"
#include "ui/drawings/paint_reach.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace talvero {

namespace {

// A stretch of a layer, kept as its own image: blended, or (when every pixel is
// opaque) copied.
struct Run {
    QRect at; // in the layer's device pixels; the size is the image's
    QImage pixels;
    bool opaque;
};

struct Layer {
    std::vector<double> key;
    // Over the memory budget: the parts are drawn as vectors instead.
    bool direct = false;
    // Only the stretches that hold anything; the rest costs no memory and is
    // never blended.
    std::vector<Run> runs;
    std::size_t bytes = 0;
};

// Blocks of a layer that are entirely transparent are skipped when it is
// composited, entirely opaque ones are copied instead of blended (the same
// result, at the cost of a copy); neighbouring blocks of a kind go in one call.
constexpr int kBandHeight = 32;
constexpr int kBlockWidth = 64;

// The smallest rectangle within `limit` that holds every pixel of `image` there
// that is not fully transparent.
QRect paintedRect(const QImage& image, QRect limit) {
    limit &= image.rect();
    int top = -1;
    int bottom = -1;
    int left = limit.right() + 1;
    int right = -1;
    for (int y = limit.top(); y <= limit.bottom(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x0 = limit.left(); x0 <= limit.right(); x0 += kBlockWidth) {
            const int count = std::min(kBlockWidth, limit.right() + 1 - x0);
            quint32 ored = 0;
            for (int i = 0; i < count; ++i)
                ored |= row[x0 + i];
            if (ored == 0)
                continue;
            if (top < 0)
                top = y;
            bottom = y;
            for (int i = 0; i < count; ++i)
                if (row[x0 + i] != 0) {
                    left = std::min(left, x0 + i);
                    right = std::max(right, x0 + i);
                }
        }
    }
    return top < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// The painted blocks of `image` within `limit` (all of it by default).
std::vector<Run> paintedRuns(const QImage& image, QPoint origin, QRect limit = {}) {
    enum : char { kEmpty = 0, kOpaque = 1, kMixed = 2 };
    std::vector<Run> runs;
    if (limit.isNull())
        limit = image.rect();
    limit &= image.rect();
    if (limit.isEmpty())
        return runs;
    // Blocks are counted from the left edge of `limit`, bands from its top.
    const int width = limit.width();
    const int height = limit.height();
    const int blocks = (width + kBlockWidth - 1) / kBlockWidth;
    // Per block: every bit set in any pixel (none: empty), and the bits set in
    // all of them (an alpha of 255: opaque). Plain reductions over a row of
    // the block, which the compiler turns into vector code.
    std::vector<quint32> any(blocks);
    std::vector<quint32> all(blocks);
    std::vector<char> kind(blocks);
    for (int top = 0; top < height; top += kBandHeight) {
        const int bottom = std::min(height, top + kBandHeight);
        std::fill(any.begin(), any.end(), 0u);
        std::fill(all.begin(), all.end(), ~0u);
        for (int y = top; y < bottom; ++y) {
            const auto* row =
                reinterpret_cast<const quint32*>(image.constScanLine(limit.top() + y)) +
                limit.left();
            for (int b = 0; b < blocks; ++b) {
                const quint32* pixel = row + b * kBlockWidth;
                const int count = std::min(kBlockWidth, width - b * kBlockWidth);
                quint32 ored = 0;
                quint32 anded = ~0u;
                for (int i = 0; i < count; ++i) {
                    ored |= pixel[i];
                    anded &= pixel[i];
                }
                any[b] |= ored;
                all[b] &= anded;
            }
        }
        for (int b = 0; b < blocks; ++b)
            kind[b] = any[b] == 0 ? kEmpty : qAlpha(all[b]) == 255 ? kOpaque : kMixed;
        for (int b = 0; b < blocks;) {
            if (kind[b] == kEmpty) {
                ++b;
                continue;
            }
            const int first = b;
            while (b < blocks && kind[b] == kind[first])
                ++b;
            const int left = first * kBlockWidth;
            const int right = std::min(width, b * kBlockWidth);
            const QRect rect =
                QRect(left, top, right - left, bottom - top).translated(limit.topLeft());
            runs.push_back({rect.translated(origin), image.copy(rect), kind[first] == kOpaque});
        }
    }
    return runs;
}

// Everything still below and between the moving parts, composited: `below`
// holds, at each pixel, what lies under the first moving part that may reach
// it (or everything, where none may); `above[k]` holds, within the reach of
// moving part k, what lies between it and the next moving part that may reach
// the pixel (or the end of the scene). Drawn in turn with the moving parts,
// they give the picture of drawing everything in scene order.
struct Background {
    enum class State { None, Ready, NoRoom };
    State state = State::None;
    std::vector<double> key;
    std::vector<Run> below;
    std::vector<std::vector<Run>> above;
    std::size_t bytes = 0;
};

struct LayerCache {
    // One slot per run of still parts in scene order; each keeps its latest picture.
    std::vector<Layer> layers;
    Background background;
    std::size_t bytes = 0;
    std::size_t budget = CrossflowPainter::kDefaultLayerBudget;
    quint64 renders = 0;
    // Whether the runs are kept once drawn (after the first background).
    bool keepRuns = false;
    bool findReach = true;
    // What the last paint from the background composited, in order: moving
    // parts by their index, the readings' layers as -1 - their slot. A paint
    // of the same picture (its key: the transform and what the snapshot
    // shows) whose moving parts all have their images at its phase is made
    // from these alone, without collecting the scene again.
    struct Plan {
        bool valid = false;
        std::vector<double> key;
        std::vector<long> order;
    } plan;
};

// A moving part's images: one per step of its phase across its period, each
// made when first shown.
struct SpriteSlot {
    std::vector<double> key;
    double period = 0;
    std::vector<std::vector<Run>> steps;
    std::vector<char> made;
    std::size_t bytes = 0;
};

struct SpriteCache {
    std::vector<SpriteSlot> parts; // one per moving part, in scene order
    std::size_t bytes = 0;
    std::size_t budget = CrossflowPainter::kDefaultSpriteBudget;
    quint64 renders = 0;
};

SpriteCache& spriteCache() {
    static SpriteCache cache;
    return cache;
}

// A moving part shows at the nearest of its steps: they lie at most this many
// device pixels of its travel apart (up to the cap), so it stands less than
// about half a pixel off, under half of what it moves between two frames at
// the page's pace. More steps would cost memory and a longer first turn.
constexpr double kStepTravel = 0.75;
constexpr int kMinSteps = 4;
constexpr int kMaxSteps = 32;

// The painted pixels of a moving part's image, kept tight: small parts (belt
// marks, streaks, bolts) cover a few pixels each, far apart, across a large
// rectangle. Bands of rows; in each, the stretches of painted columns (gaps
// narrower than a few pixels bridged), each cut to the rows it paints.
constexpr int kSpriteBand = 16;
constexpr int kSpriteGap = 6;

std::vector<Run> sparseRuns(const QImage& image, QPoint origin) {
    std::vector<Run> runs;
    const int width = image.width();
    std::vector<quint32> columns(width);
    for (int top = 0; top < image.height(); top += kSpriteBand) {
        const int bottom = std::min(image.height(), top + kSpriteBand);
        std::fill(columns.begin(), columns.end(), 0u);
        for (int y = top; y < bottom; ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x)
                columns[x] |= row[x];
        }
        for (int x = 0; x < width;) {
            if (columns[x] == 0) {
                ++x;
                continue;
            }
            const int left = x;
            int right = x; // one past the last painted column
            while (x < width && x - right < kSpriteGap) {
                if (columns[x] != 0)
                    right = x + 1;
                ++x;
            }
            int first = -1;
            int last = -1;
            bool opaque = true;
            for (int y = top; y < bottom; ++y) {
                const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
                quint32 ored = 0;
                quint32 anded = ~0u;
                for (int i = left; i < right; ++i) {
                    ored |= row[i];
                    anded &= row[i];
                }
                if (ored == 0)
                    continue;
                if (first < 0)
                    first = y;
                last = y;
                opaque = opaque && qAlpha(anded) == 255;
            }
            // Rows without paint between painted ones are kept, and are not opaque.
            for (int y = first; y <= last && opaque; ++y) {
                const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
                for (int i = left; i < right && opaque; ++i)
                    opaque = qAlpha(row[i]) == 255;
            }
            const QRect rect(left, first, right - left, last - first + 1);
            runs.push_back({rect.translated(origin), image.copy(rect), opaque});
        }
    }
    return runs;
}

std::size_t bytesOf(const std::vector<Run>& runs) {
    std::size_t bytes = 0;
    for (const Run& run : runs)
        bytes += static_cast<std::size_t>(run.pixels.sizeInBytes());
    return bytes;
}

// Draws the runs at their device pixels moved by `shift`.
void composite(QPainter& canvas, const QTransform& toDevice, QPoint shift,
               const std::vector<Run>& runs) {
    if (runs.empty())
        return;
    canvas.save();
    canvas.setWorldTransform(toDevice);
    // A repaint of part of a widget clips to that part: the runs outside it
    // are passed over here, each would cost a call that draws nothing.
    constexpr int kFar = 1 << 28;
    QRect visible(-kFar, -kFar, 2 * kFar, 2 * kFar);
    if (canvas.hasClipping())
        visible &= canvas.clipBoundingRect().toAlignedRect();
    if (const QRegion system = canvas.paintEngine()->systemClip(); !system.isEmpty())
        visible &= system.boundingRect();
    const QPainter::CompositionMode mode = canvas.compositionMode();
    for (const Run& run : runs) {
        if (!visible.intersects(run.at.translated(shift)))
            continue;
        if (mode == QPainter::CompositionMode_SourceOver)
            canvas.setCompositionMode(run.opaque ? QPainter::CompositionMode_Source
                                                 : QPainter::CompositionMode_SourceOver);
        canvas.drawImage(shift + run.at.topLeft(), run.pixels);
    }
    canvas.restore();
}

LayerCache& layerCache() {
    static LayerCache cache;
    return cache;
}

} // namespace

bool sameKey(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

namespace {

// More workers than this only contend, for memory and for the raster
// engine's own threads (measured on 15 cores: 4 gave the first paint in the
// least time, 14 in a quarter more).
constexpr int kMostLayerWorkers = 4;

int& layerWorkers() {
    static int workers = std::clamp(QThread::idealThreadCount() - 1, 0, kMostLayerWorkers);
    return workers;
}

// Calls `job` with every index below `count`, on up to the layer workers of
// the global pool and on this thread, which takes whatever no worker has
// begun; returns once every call has returned. The jobs must touch nothing
// that is not theirs but what no thread writes meanwhile.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& job) {
    struct Shared {
        std::function<void(std::size_t)> job;
        std::size_t count = 0;
        std::atomic<std::size_t> next = 0;
        std::mutex mutex;
        std::condition_variable finished;
        std::size_t done = 0;
    };
    const auto shared = std::make_shared<Shared>();
    shared->job = job;
    shared->count = count;
    // A worker that starts once every job is taken ends at once, without
    // touching `job` or what it refers to.
    const auto work = [](Shared& state) {
        for (std::size_t i; (i = state.next++) < state.count;) {
            state.job(i);
            std::lock_guard lock(state.mutex);
            if (++state.done == state.count)
                state.finished.notify_all();
        }
    };
    const int workers = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(layerWorkers()), count > 0 ? count - 1 : 0));
    for (int i = 0; i < workers; ++i)
        QThreadPool::globalInstance()->start([shared, work] { work(*shared); });
    work(*shared);
    std::unique_lock lock(shared->mutex);
    shared->finished.wait(lock, [&] { return shared->done == count; });
}

// One run of still parts drawn alone, over nothing: `pixels` cover where it
// may have painted, `at` in the layer area's device pixels.
struct RunPicture {
    QImage pixels;
    QRect at;
};

// Draws `parts` alone through `onto` (design units to pixels of the layer
// area, of `size`) into an image of only where they may reach, found first by
// drawing their geometry on a PaintReach; without `findReach`, of the whole
// area. Drawn whole device pixels off, the parts are the same pixels there.
RunPicture drawRun(QSize size, const QTransform& onto, bool findReach,
                   const std::function<void(QPainter&)>& parts) {
    RunPicture picture;
    const QRect whole(QPoint(), size);
    picture.at = whole;
    if (findReach) {
        PaintReach reach(size);
        QPainter finder(&reach);
        finder.setRenderHint(QPainter::Antialiasing);
        finder.setTransform(onto);
        parts(finder);
        finder.end();
        picture.at = reach.reach() & whole;
    }
    if (picture.at.isEmpty())
        return picture;
    picture.pixels = QImage(picture.at.size(), QImage::Format_ARGB32_Premultiplied);
    picture.pixels.fill(Qt::transparent);
    QPainter recorder(&picture.pixels);
    recorder.setRenderHint(QPainter::Antialiasing);
    recorder.setTransform(onto * QTransform::fromTranslate(-picture.at.x(), -picture.at.y()));
    parts(recorder);
    return picture;
}

// Makes (or finds) the images of the runs of still parts; a run that finds no
// room is marked to be drawn as vectors.
struct RunImages {
    LayerCache& cache;
    QRect area;
    QTransform transform;

    // The run drawn last.
    RunPicture drawn;
    // A run drawn elsewhere ahead of its turn, with its slot.
    std::optional<std::pair<std::size_t, RunPicture>> ahead;

    // Design units to pixels of the layer area.
    QTransform onto() const { return transform * QTransform::fromTranslate(-area.x(), -area.y()); }

    void draw(const std::function<void(QPainter&)>& parts) {
        ++cache.renders;
        drawn = drawRun(area.size(), onto(), cache.findReach, parts);
    }

    // Keeps the run just drawn in `layer` under `key`, if it finds room;
    // otherwise it is drawn as vectors from now on.
    void keep(Layer& layer, const std::vector<double>& key) {
        cache.bytes -= layer.bytes;
        layer = Layer{};
        // Its blocks counted from the edges of what it did paint, so that
        // they and the bytes they take do not depend on how far it might have.
        if (const QRect tight = paintedRect(drawn.pixels, drawn.pixels.rect()); !tight.isEmpty())
            layer.runs = paintedRuns(drawn.pixels, area.topLeft() + drawn.at.topLeft(), tight);
        layer.bytes = bytesOf(layer.runs);
        layer.key = key;
        if (cache.bytes + layer.bytes > cache.budget) {
            layer.runs.clear();
            layer.bytes = 0;
            layer.direct = true;
        }
        cache.bytes += layer.bytes;
    }

    Layer& ensure(std::size_t slot, const std::vector<double>& key,
                  const std::function<void(QPainter&)>& parts) {
        if (cache.layers.size() <= slot)
            cache.layers.resize(slot + 1);
        Layer& layer = cache.layers[slot];
        if (!sameKey(layer.key, key)) {
            if (ahead && ahead->first == slot) {
                ++cache.renders;
                drawn = std::move(ahead->second);
                ahead.reset();
            } else {
                draw(parts);
            }
            keep(layer, key);
        }
        return layer;
    }
};

// Composites `runs` (at layer pixels, less `origin`) into `target` within `clip`.
void compositeInto(QPainter& target, QPoint origin, const QRegion& clip,
                   const std::vector<Run>& runs) {
    const QRect bounds = clip.boundingRect();
    target.setClipRegion(clip);
    for (const Run& run : runs) {
        const QRect at = run.at.translated(-origin);
        if (!bounds.intersects(at))
            continue;
        target.setCompositionMode(run.opaque ? QPainter::CompositionMode_Source
                                             : QPainter::CompositionMode_SourceOver);
        target.drawImage(at.topLeft(), run.pixels);
    }
}

} // namespace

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
    return copy;
}

// The runs are jobs taken in order, each by whoever claims it first: a
// worker, or the painting thread when it comes to it. A worker collects the
// scene once with a painter of its own and draws with it whatever it claims;
// the painting thread draws with the painter of the paint. What the workers
// share with it lives as long as the last of them: a worker that starts late
// finds every job taken (or the drawings given up) and ends.
class CrossflowPainter::RunDrawings {
public:
    // `items` in the order the workers take them up; with `firstWhole`, the
    // scene's first item is drawn over the whole layer area.
    RunDrawings(CrossflowPainter& painter, std::vector<std::size_t> items, bool firstWhole)
        : painter_(painter), shared_(std::make_shared<Shared>()) {
        Shared& shared = *shared_;
        shared.items = std::move(items);
        shared.jobs = std::make_unique<Job[]>(shared.items.size());
        shared.findReach = layerCache().findReach;
        shared.firstWhole = firstWhole;
        const std::size_t count = shared.items.size();
        const int workers = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(layerWorkers()), count));
        if (workers == 0)
            return;
        // A painter that is only ever read, so that workers never touch the
        // paint's own, which lives no longer than the paint.
        shared.model = std::make_unique<CrossflowPainter>(painter.snapshot_, painter.phase_);
        CrossflowPainter& model = *shared.model;
        model.fitScale_ = painter.fitScale_;
        model.layerArea_ = painter.layerArea_;
        model.layerShift_ = painter.layerShift_;
        model.deviceTransform_ = painter.deviceTransform_;
        for (int i = 0; i < workers; ++i)
            QThreadPool::globalInstance()->start([shared = shared_] { work(*shared); });
    }
    RunDrawings(const RunDrawings&) = delete;
    RunDrawings& operator=(const RunDrawings&) = delete;
    ~RunDrawings() { shared_->abandoned = true; }

    // The run of the `job`th item, drawn: by this thread now unless a worker
    // has begun it, else once that worker is done, this thread meanwhile
    // drawing later runs that none has begun.
    RunPicture take(std::size_t job) {
        Shared& shared = *shared_;
        Job& wanted = shared.jobs[job];
        for (std::size_t later = job + 1;;) {
            if (claim(wanted)) {
                wanted.picture = draw(painter_, shared, job);
                break;
            }
            if (wanted.state.load() == kDrawn)
                break;
            while (later < shared.items.size() && !claim(shared.jobs[later]))
                ++later;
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

private:
    enum : int { kWaiting, kDrawing, kDrawn };
    struct Job {
        std::atomic<int> state = kWaiting;
        RunPicture picture; // written by whoever claimed the job
    };
    struct Shared {
        std::vector<std::size_t> items; // of the paint's scene, in order
        std::unique_ptr<Job[]> jobs;
        std::unique_ptr<CrossflowPainter> model;
        bool findReach = true;
        bool firstWhole = false;
        std::atomic<bool> abandoned = false;
        std::mutex mutex;
        std::condition_variable drawn;
    };

    static bool claim(Job& job) {
        int waiting = kWaiting;
        return job.state.compare_exchange_strong(waiting, kDrawing);
    }

    // Marks a job drawn (its picture written) for whoever waits for it.
    static void finish(Shared& shared, Job& job) {
        {
            std::lock_guard lock(shared.mutex);
            job.state = kDrawn;
        }
        shared.drawn.notify_all();
    }

    static RunPicture draw(CrossflowPainter& painter, const Shared& shared, std::size_t job) {
        const Item& run = painter.items_[shared.items[job]];
        const bool findReach = shared.findReach && !(shared.items[job] == 0 && shared.firstWhole);
        return drawRun(
            painter.layerArea_.size(),
            painter.deviceTransform_ *
                QTransform::fromTranslate(-painter.layerArea_.x(), -painter.layerArea_.y()),
            findReach, [&](QPainter& target) {
                QPainter* previous = painter.canvas_;
                painter.canvas_ = &target;
                for (const auto& part : run.draws)
                    part();
                painter.canvas_ = previous;
            });
    }

    static void work(Shared& shared) {
        std::unique_ptr<CrossflowPainter> painter;
        const std::size_t count = shared.items.size();
        for (std::size_t job = 0; job < count && !shared.abandoned; ++job) {
            Job& claimed = shared.jobs[job];
            if (!claim(claimed))
                continue;
            if (!painter)
                painter = layeredCopy(*shared.model, shared.model->phase_, true);
            claimed.picture = draw(*painter, shared, job);
            finish(shared, claimed);
        }
    }

    CrossflowPainter& painter_;
    std::shared_ptr<Shared> shared_;
};

class CrossflowPainter::MovingImages {
public:
    // Makes the images of the moving parts of `painter`'s scene that it is
    // about to composite and that none holds yet at their steps: in
    // parallel, when there are several.
    MovingImages(CrossflowPainter& painter, const std::vector<QRect>& reach) {
        struct Part {
            std::size_t index;
            double phase;
        };
        std::vector<Part> parts;
        std::size_t index = 0;
        for (const Item& item : painter.items_) {
            if (item.kind != Item::Kind::Moving)
                continue;
            const std::size_t i = index++;
            if (reach[i].isEmpty())
                continue;
            int steps = 1;
            const int step = painter.spriteStep(i, item, reach[i], steps);
            if (!spriteCache().parts[i].made[step])
                parts.push_back({i, item.period * step / steps});
        }
        if (parts.size() < 2)
            return;
        made_.resize(reach.size());
        inParallel(parts.size(), [&](std::size_t p) {
            const Part& part = parts[p];
            made_[part.index] = render(painter, part.index, part.phase, reach[part.index]);
        });
    }

    // The image of the `index`th moving part made here, if it was; taken away.
    std::optional<std::vector<Run>> take(std::size_t index) {
        if (index >= made_.size())
            return std::nullopt;
        return std::exchange(made_[index], std::nullopt);
    }

    // The `index`th moving part of the scene of `like` at `phase`, drawn
    // alone over nothing by a painter of that phase, which keeps its own
    // texts and pictures: on any thread, while `like` stands still.
    static std::vector<Run> render(const CrossflowPainter& like, std::size_t index, double phase,
                                   const QRect& reach) {
        const auto copy = layeredCopy(like, phase, true);
        CrossflowPainter& other = *copy;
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
            painter.setTransform(like.deviceTransform_ *
                                 QTransform::fromTranslate(-(like.layerArea_.x() + reach.x()),
                                                           -(like.layerArea_.y() + reach.y())));
            other.canvas_ = &painter;
            for (const auto& draw : part->draws)
                draw();
            other.canvas_ = nullptr;
        }
        return sparseRuns(image, like.layerArea_.topLeft() + reach.topLeft());
    }

private:
    std::vector<std::optional<std::vector<Run>>> made_;
};

bool CrossflowPainter::compositeFromPlan() {
    const LayerCache& cache = layerCache();
    const LayerCache::Plan& plan = cache.plan;
    if (!plan.valid || !sameKey(plan.key, planKey_) ||
        cache.background.state != Background::State::Ready)
        return false;
    const SpriteCache& sprites = spriteCache();
    std::vector<const std::vector<Run>*> shown;
    for (long entry : plan.order) {
        if (entry < 0)
            continue;
        const SpriteSlot& part = sprites.parts[static_cast<std::size_t>(entry)];
        const int step = stepOf(part.period, static_cast<int>(part.steps.size()));
        if (!part.made[step])
            return false;
        shown.push_back(&part.steps[step]);
    }
    composite(*canvas_, toDevice_, layerShift_, cache.background.below);
    auto sprite = shown.begin();
    for (long entry : plan.order) {
        if (entry < 0) {
            composite(*canvas_, toDevice_, layerShift_,
                      cache.layers[static_cast<std::size_t>(-1 - entry)].runs);
            continue;
        }
        composite(*canvas_, toDevice_, layerShift_, **sprite++);
        composite(*canvas_, toDevice_, layerShift_,
                  cache.background.above[static_cast<std::size_t>(entry)]);
    }
    return true;
}

int CrossflowPainter::stepOf(double period, int steps) const {
    if (!(period > 0) || steps <= 1)
        return 0;
    const double periods = turnPhase_ / period;
    // Halfway between two steps goes up. Phases a whole number of turns apart
    // differ in their last bits once the turns are taken off: a little over
    // the half, so that those that fall on it in decimal still go one way.
    const double at = (periods - std::floor(periods)) * steps;
    return static_cast<int>(static_cast<long long>(std::floor(at + 0.5 + 1e-9)) % steps);
}

void CrossflowPainter::compositeScene() {
    flush();
    LayerCache& cache = layerCache();
    // Whatever this paint composites, it is the plan only once it is done.
    cache.plan.valid = false;
    // Besides the parts and their values, the pictures depend on the device
    // scale, the fraction of a pixel the drawing is offset by, and the fit
    // scale (the callout cards grow as it shrinks).
    const std::vector<double> transformKey{deviceTransform_.m11(), deviceTransform_.m22(),
                                           deviceTransform_.dx(), deviceTransform_.dy(), fitScale_};
    const auto runKey = [&](const Item& item) {
        std::vector<double> key = transformKey;
        key.insert(key.end(), item.key.begin(), item.key.end());
        return key;
    };
    const auto drawsOf = [this](const Item& item) {
        return [this, &item](QPainter& painter) {
            QPainter* target = canvas_;
            canvas_ = &painter;
            for (const auto& draw : item.draws)
                draw();
            canvas_ = target;
        };
    };
    RunImages images{cache, layerArea_, deviceTransform_, {}, {}};

    // Where each moving part may reach, in pixels of the layer area: its zone
    // and the antialiased edge beyond.
    const QRect whole(QPoint(), layerArea_.size());
    std::vector<QRect> reach;
    std::vector<double> key = transformKey;
    key.insert(key.end(), {double(layerArea_.x()), double(layerArea_.y()),
                           double(layerArea_.width()), double(layerArea_.height())});
    for (const Item& item : items_) {
        if (item.kind == Item::Kind::Moving) {
            const QRect r = deviceTransform_.mapRect(item.zone)
                                .toAlignedRect()
                                .adjusted(-2, -2, 2, 2)
                                .translated(-layerArea_.topLeft()) &
                            whole;
            reach.push_back(r);
            key.insert(key.end(),
                       {-1, double(r.x()), double(r.y()), double(r.width()), double(r.height())});
        } else if (item.kind == Item::Kind::Still) {
            key.push_back(double(item.key.size()));
            key.insert(key.end(), item.key.begin(), item.key.end());
        }
    }

    // The moving parts' images this paint needs and none holds yet, made
    // while the workers draw a new background, if there is one to draw.
    std::optional<MovingImages> ahead;
    // Drawn on workers for a new background: its runs, and the readings' slot
    // and job when they are among them.
    std::optional<RunDrawings> drawings;
    std::optional<std::pair<std::size_t, std::size_t>> readings;
    const auto takeReadings = [&] {
        if (readings)
            images.ahead.emplace(readings->first, drawings->take(readings->second));
    };
    Background& background = cache.background;
    if (background.state == Background::State::None || !sameKey(background.key, key)) {
        cache.bytes -= background.bytes;
        background = Background{};
        background.key = key;
        background.state = Background::State::NoRoom;
        std::size_t runCount = 0;
        for (const Item& item : items_)
            runCount += item.kind != Item::Kind::Moving;
        if (cache.layers.size() < runCount)
            cache.layers.resize(runCount);
        ++cache.renders;
        // The runs this background draws anew, begun on workers at once, and
        // first, as the longest to draw, the written readings (which lie over
        // everything) if they are to be drawn anew too.
        std::vector<std::size_t> redrawn;
        for (std::size_t i = 0, s = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (item.kind == Item::Kind::Moving)
                continue;
            if (item.kind == Item::Kind::Readings && !sameKey(cache.layers[s].key, runKey(item))) {
                readings = {s, 0};
                redrawn.insert(redrawn.begin(), i);
            }
            ++s;
        }
        const std::size_t firstRun = redrawn.size();
        for (std::size_t i = 0, s = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (item.kind == Item::Kind::Moving)
                continue;
            const Layer& layer = cache.layers[s++];
            if (item.kind == Item::Kind::Still &&
                !(sameKey(layer.key, runKey(item)) && !layer.direct))
                redrawn.push_back(i);
        }
        // The first part of the scene, when it is drawn anew, is drawn over the
        // whole area and becomes the whole target's image: over nothing, it
        // is the same as composited there, with nothing more to clear, copy
        // or blend.
        bool adoptFirst = redrawn.size() > firstRun && redrawn[firstRun] == 0 && !whole.isEmpty();
        drawings.emplace(*this, std::move(redrawn), adoptFirst);
        ahead.emplace(*this, reach);
        // Each target: its image, where it lies in the layer area, the pixels
        // it currently stands for, and a painter open on it while it is made.
        struct Target {
            QImage image;
            QPoint origin;
            QRegion region;
            std::unique_ptr<QPainter> painter;
        };
        // A painter stays bound to the image object it began on: the targets
        // never move once painters are open on them.
        std::vector<Target> targets;
        targets.reserve(reach.size() + 1);
        const auto addTarget = [&](QRect r, bool blank = true) {
            Target& target = targets.emplace_back();
            target.origin = r.topLeft();
            target.region = QRegion(r);
            if (!r.isEmpty() && blank) {
                target.image = QImage(r.size(), QImage::Format_ARGB32_Premultiplied);
                target.image.fill(Qt::transparent);
                target.painter = std::make_unique<QPainter>(&target.image);
            }
        };
        addTarget(whole, !adoptFirst);
        // The images this background was made from, once it is.
        std::vector<QImage> spent;
        std::size_t job = firstRun;
        std::size_t movingIndex = 0;
        std::size_t slot = 0;
        for (const Item& item : items_) {
            if (item.kind == Item::Kind::Moving) {
                const QRect r = reach[movingIndex++];
                for (Target& target : targets)
                    target.region -= r;
                addTarget(r);
                continue;
            }
            Layer& layer = cache.layers[slot++];
            if (item.kind == Item::Kind::Readings)
                continue;
            const std::vector<double> runKeyOf = runKey(item);
            const bool kept = sameKey(layer.key, runKeyOf) && !layer.direct;
            if (!kept) {
                ++cache.renders;
                spent.push_back(std::move(images.drawn.pixels));
                images.drawn = drawings->take(job++);
                // The first background is made straight from each drawn run;
                // from then on the runs are kept too, so that a later change
                // draws only the runs that changed.
                if (cache.keepRuns) {
                    images.keep(layer, runKeyOf);
                } else {
                    cache.bytes -= layer.bytes;
                    layer = Layer{};
                }
                if (adoptFirst) {
                    adoptFirst = false;
                    Target& first = targets.front();
                    first.image = std::move(images.drawn.pixels);
                    first.painter = std::make_unique<QPainter>(&first.image);
                    continue;
                }
            }
            for (Target& target : targets) {
                if (!target.painter || target.region.isEmpty())
                    continue;
                const QPoint origin = layerArea_.topLeft() + target.origin;
                if (kept) {
                    compositeInto(*target.painter, origin, target.region.translated(-target.origin),
                                  layer.runs);
                    continue;
                }
                const QRect from = images.drawn.at & target.region.boundingRect();
                if (from.isEmpty())
                    continue;
                target.painter->setClipRegion(target.region.translated(-target.origin));
                target.painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
                target.painter->drawImage(from.topLeft() - target.origin, images.drawn.pixels,
                                          from.translated(-images.drawn.at.topLeft()));
            }
        }
        cache.keepRuns = true;
        {
            // The targets' painted blocks, found in parallel: the whole one in
            // stretches of whole bands (each band's blocks are found apart
            // anyway), the others each at once.
            constexpr int kStretch = 4 * kBandHeight;
            struct Scan {
                std::size_t target;
                QRect rows;
                std::vector<Run> runs;
            };
            std::vector<Scan> scans;
            for (std::size_t t = 0; t < targets.size(); ++t) {
                Target& target = targets[t];
                if (!target.painter)
                    continue;
                target.painter.reset();
                const QRect all = target.image.rect();
                const int stretch = t == 0 ? kStretch : all.height();
                for (int top = 0; top < all.height(); top += stretch)
                    scans.push_back(
                        {t, QRect(0, top, all.width(), std::min(stretch, all.height() - top)), {}});
            }
            inParallel(scans.size(), [&](std::size_t i) {
                Scan& scan = scans[i];
                const Target& target = targets[scan.target];
                scan.runs =
                    paintedRuns(target.image, layerArea_.topLeft() + target.origin, scan.rows);
            });
            background.above.resize(targets.size() - 1);
            std::size_t bytes = 0;
            for (Scan& scan : scans) {
                bytes += bytesOf(scan.runs);
                std::vector<Run>& into =
                    scan.target == 0 ? background.below : background.above[scan.target - 1];
                into.insert(into.end(), std::make_move_iterator(scan.runs.begin()),
                            std::make_move_iterator(scan.runs.end()));
            }
            if (cache.bytes + bytes > cache.budget) {
                // The run images are only needed to make these again.
                for (Layer& layer : cache.layers) {
                    cache.bytes -= layer.bytes;
                    layer = Layer{};
                }
            }
            if (cache.bytes + bytes <= cache.budget) {
                background.state = Background::State::Ready;
                background.bytes = bytes;
                cache.bytes += bytes;
            } else {
                background.below.clear();
                background.above.clear();
            }
        }
        spent.push_back(std::move(images.drawn.pixels));
        for (Target& target : targets)
            spent.push_back(std::move(target.image));
        // Large images are given back to the system as they go, which costs
        // an unmapping each, and with the workers about a flush of their
        // address translations too: a worker drops them, off this thread.
        QThreadPool::globalInstance()->start(
            [spent = std::move(spent)]() mutable { spent.clear(); });
    }

    if (!ahead)
        ahead.emplace(*this, reach);
    std::size_t slot = 0;
    if (background.state == Background::State::Ready) {
        composite(*canvas_, toDevice_, layerShift_, background.below);
        LayerCache::Plan plan;
        plan.valid = true;
        plan.key = planKey_;
        std::size_t movingIndex = 0;
        for (const Item& item : items_) {
            if (item.kind == Item::Kind::Still) {
                ++slot;
                continue;
            }
            if (item.kind == Item::Kind::Moving) {
                compositeMoving(movingIndex, item, reach[movingIndex], *ahead);
                composite(*canvas_, toDevice_, layerShift_, background.above[movingIndex]);
                plan.order.push_back(static_cast<long>(movingIndex));
                ++movingIndex;
                continue;
            }
            // The readings lie over everything, in a layer of their own: a new
            // reading makes only that one again.
            plan.order.push_back(-1 - static_cast<long>(slot));
            takeReadings();
            const Layer& layer = images.ensure(slot++, runKey(item), drawsOf(item));
            plan.valid = plan.valid && !layer.direct;
            if (layer.direct)
                drawsOf(item)(*canvas_);
            else
                composite(*canvas_, toDevice_, layerShift_, layer.runs);
        }
        cache.plan = std::move(plan);
        return;
    }
    // No room for the background: each run in turn, from its image or as vectors.
    std::size_t movingIndex = 0;
    for (const Item& item : items_) {
        if (item.kind == Item::Kind::Moving) {
            compositeMoving(movingIndex, item, reach[movingIndex], *ahead);
            ++movingIndex;
            continue;
        }
        if (item.kind == Item::Kind::Readings)
            takeReadings();
        const Layer& layer = images.ensure(slot++, runKey(item), drawsOf(item));
        if (layer.direct)
            drawsOf(item)(*canvas_);
        else
            composite(*canvas_, toDevice_, layerShift_, layer.runs);
    }
}

int CrossflowPainter::spriteStep(std::size_t index, const Item& item, const QRect& reach,
                                 int& steps) {
    SpriteCache& cache = spriteCache();
    steps = item.period > 0 ? std::clamp(static_cast<int>(std::ceil(
                                             item.travel * deviceTransform_.m11() / kStepTravel)),
                                         kMinSteps, kMaxSteps)
                            : 1;
    std::vector<double> key{deviceTransform_.m11(),
                            deviceTransform_.m22(),
                            deviceTransform_.dx(),
                            deviceTransform_.dy(),
                            fitScale_,
                            double(layerArea_.x()),
                            double(layerArea_.y()),
                            double(reach.x()),
                            double(reach.y()),
                            double(reach.width()),
                            double(reach.height()),
                            item.period,
                            double(steps)};
    key.insert(key.end(), item.key.begin(), item.key.end());
    if (cache.parts.size() <= index)
        cache.parts.resize(index + 1);
    SpriteSlot& slot = cache.parts[index];
    if (!sameKey(slot.key, key)) {
        cache.bytes -= slot.bytes;
        slot = SpriteSlot{};
        slot.key = std::move(key);
        slot.period = item.period;
        slot.steps.resize(steps);
        slot.made.assign(steps, 0);
    }
    return stepOf(item.period, steps);
}

void CrossflowPainter::compositeMoving(std::size_t index, const Item& item, const QRect& reach,
                                       MovingImages& ahead) {
    if (reach.isEmpty())
        return;
    SpriteCache& cache = spriteCache();
    int steps = 1;
    const int step = spriteStep(index, item, reach, steps);
    SpriteSlot& slot = cache.parts[index];
    if (slot.made[step]) {
        composite(*canvas_, toDevice_, layerShift_, slot.steps[step]);
        return;
    }
    ++cache.renders;
    std::optional<std::vector<Run>> made = ahead.take(index);
    std::vector<Run> runs =
        made ? std::move(*made)
             : MovingImages::render(*this, index, item.period * step / steps, reach);
    composite(*canvas_, toDevice_, layerShift_, runs);
    const std::size_t bytes = bytesOf(runs);
    // Without room it is made again the next time it shows.
    if (cache.bytes + bytes > cache.budget)
        return;
    slot.steps[step] = std::move(runs);
    slot.made[step] = 1;
    slot.bytes += bytes;
    cache.bytes += bytes;
}

std::size_t CrossflowPainter::spriteCacheBytes() {
    return spriteCache().bytes;
}

quint64 CrossflowPainter::spriteRenders() {
    return spriteCache().renders;
}

std::size_t CrossflowPainter::setSpriteBudget(std::size_t bytes) {
    SpriteCache& cache = spriteCache();
    const std::size_t previous = cache.budget;
    cache.budget = bytes;
    cache.parts.clear();
    cache.bytes = 0;
    layerCache().plan.valid = false;
    return previous;
}

void CrossflowPainter::setReachFinding(bool enabled) {
    setLayerBudget(layerCache().budget);
    layerCache().findReach = enabled;
}

int CrossflowPainter::setLayerWorkers(int workers) {
    return std::exchange(layerWorkers(), std::max(0, workers));
}

std::size_t CrossflowPainter::layerCacheBytes() {
    return layerCache().bytes;
}

quint64 CrossflowPainter::layerRenders() {
    return layerCache().renders;
}

std::size_t CrossflowPainter::setLayerBudget(std::size_t bytes) {
    LayerCache& cache = layerCache();
    const std::size_t previous = cache.budget;
    cache.budget = bytes;
    // The images made under the old budget go; the next paint makes them anew.
    cache.layers.clear();
    cache.background = Background{};
    cache.bytes = 0;
    cache.plan.valid = false;
    SpriteCache& sprites = spriteCache();
    sprites.parts.clear();
    sprites.bytes = 0;
    return previous;
}

} // namespace talvero
