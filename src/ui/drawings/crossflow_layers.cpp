// The compositing of the crossflow drawing's parts: the still ones into
// background images between the moving ones, the moving ones from images made
// across their period, and the class-level caches that hold them.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_blocks.h"
#include "ui/drawings/crossflow_parts.h"
#include "ui/drawings/crossflow_workers.h"
#include "ui/drawings/paint_reach.h"

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace talvero {

using crossflow::bytesOf;
using crossflow::composite;
using crossflow::compositeInto;
using crossflow::drawRun;
using crossflow::inParallel;
using crossflow::kBandHeight;
using crossflow::paintedRect;
using crossflow::paintedRuns;
using crossflow::Run;
using crossflow::RunPicture;

namespace {

struct Layer {
    std::vector<double> key;
    // Over the memory budget: the parts are drawn as vectors instead.
    bool direct = false;
    // Only the stretches that hold anything; the rest costs no memory and is
    // never blended.
    std::vector<Run> runs;
    std::size_t bytes = 0;
};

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
    // Whether a run is drawn only where it may reach (see setReachFinding).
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

LayerCache& layerCache() {
    static LayerCache cache;
    return cache;
}

} // namespace

bool sameKey(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

namespace {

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

} // namespace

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

namespace {

// Where a written reading may reach in the layer area, by its order among
// the readings, for the key (transform and values) it was found for.
struct ReadingReach {
    std::vector<double> key;
    QRect reach;
};

std::vector<ReadingReach>& readingReaches() {
    static std::vector<ReadingReach> reaches;
    return reaches;
}

} // namespace

void CrossflowPainter::groupReadings(const std::vector<double>& transformKey) {
    std::vector<const Item*> shown;
    for (const Item& item : items_)
        if (item.kind == Item::Kind::Readings)
            shown.push_back(&item);
    const std::size_t count = shown.size();
    auto& reaches = readingReaches();
    if (reaches.size() < count)
        reaches.resize(count);
    const QTransform onto =
        deviceTransform_ * QTransform::fromTranslate(-layerArea_.x(), -layerArea_.y());
    std::vector<std::size_t> root(count);
    for (std::size_t r = 0; r < count; ++r) {
        root[r] = r;
        std::vector<double> key = transformKey;
        key.insert(key.end(), shown[r]->key.begin(), shown[r]->key.end());
        ReadingReach& known = reaches[r];
        if (!sameKey(known.key, key)) {
            PaintReach device(layerArea_.size());
            QPainter finder(&device);
            finder.setRenderHint(QPainter::Antialiasing);
            finder.setTransform(onto);
            QPainter* target = std::exchange(canvas_, &finder);
            for (const auto& draw : shown[r]->draws)
                draw();
            canvas_ = target;
            finder.end();
            known = {std::move(key), device.reach()};
        }
    }
    // Those whose reaches meet, directly or through others, go together;
    // each group is known by its first.
    const auto find = [&](std::size_t r) {
        while (root[r] != r)
            r = root[r] = root[root[r]];
        return r;
    };
    for (std::size_t a = 0; a < count; ++a)
        for (std::size_t b = a + 1; b < count; ++b)
            if (reaches[a].reach.intersects(reaches[b].reach)) {
                const std::size_t ra = find(a);
                const std::size_t rb = find(b);
                root[std::max(ra, rb)] = std::min(ra, rb);
            }
    readingGroups_.clear();
    std::vector<std::size_t> groupOf(count);
    for (std::size_t r = 0; r < count; ++r) {
        const std::size_t first = find(r);
        if (first == r) {
            groupOf[r] = readingGroups_.size();
            readingGroups_.emplace_back();
        }
        readingGroups_[groupOf[first]].push_back(r);
    }
    applyReadingGroups();
}

void CrossflowPainter::applyReadingGroups() {
    std::size_t count = 0;
    for (const Item& item : items_)
        count += item.kind == Item::Kind::Readings;
    std::size_t grouped = 0;
    for (const auto& group : readingGroups_)
        grouped += group.size();
    if (grouped != count)
        return; // not this scene's groups
    std::vector<Item*> shown;
    for (Item& item : items_)
        if (item.kind == Item::Kind::Readings)
            shown.push_back(&item);
    std::vector<Item> merged;
    for (const auto& group : readingGroups_) {
        Item item;
        item.kind = Item::Kind::Readings;
        for (std::size_t r : group) {
            Item& member = *shown[r];
            item.key.insert(item.key.end(), {double(r), double(member.key.size())});
            item.key.insert(item.key.end(), member.key.begin(), member.key.end());
            std::move(member.draws.begin(), member.draws.end(), std::back_inserter(item.draws));
        }
        merged.push_back(std::move(item));
    }
    // The readings come last in the scene, and each group takes the place of its first.
    std::erase_if(items_, [](const Item& item) { return item.kind == Item::Kind::Readings; });
    std::move(merged.begin(), merged.end(), std::back_inserter(items_));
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
    groupReadings(transformKey);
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
    const auto makeAhead = [&] {
        std::vector<MovingImages::Part> missing;
        std::size_t index = 0;
        for (const Item& item : items_) {
            if (item.kind != Item::Kind::Moving)
                continue;
            const std::size_t i = index++;
            if (reach[i].isEmpty())
                continue;
            int steps = 1;
            const int step = spriteStep(i, item, reach[i], steps);
            if (!spriteCache().parts[i].made[step])
                missing.push_back({i, item.period * step / steps});
        }
        ahead.emplace(*this, missing, reach);
    };
    // Drawn on workers for a new background: its runs, and the readings
    // among them, each by its slot and job.
    std::optional<RunDrawings> drawings;
    std::vector<std::pair<std::size_t, std::size_t>> readings;
    const auto takeReadings = [&](std::size_t slot) {
        for (const auto& [readingSlot, job] : readings)
            if (readingSlot == slot)
                images.ahead.emplace(slot, drawings->take(job));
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
        // first the written readings (which lie over everything) that are to
        // be drawn anew too.
        std::vector<std::size_t> redrawn;
        for (std::size_t i = 0, s = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (item.kind == Item::Kind::Moving)
                continue;
            if (item.kind == Item::Kind::Readings && !sameKey(cache.layers[s].key, runKey(item))) {
                readings.emplace_back(s, redrawn.size());
                redrawn.push_back(i);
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
        drawings.emplace(*this, std::move(redrawn), adoptFirst, cache.findReach);
        makeAhead();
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
        makeAhead();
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
            // The readings lie over everything, each in a layer of its own: a
            // new reading makes only its own again.
            plan.order.push_back(-1 - static_cast<long>(slot));
            takeReadings(slot);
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
            takeReadings(slot);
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
    readingReaches().clear();
    SpriteCache& sprites = spriteCache();
    sprites.parts.clear();
    sprites.bytes = 0;
    return previous;
}

} // namespace talvero
