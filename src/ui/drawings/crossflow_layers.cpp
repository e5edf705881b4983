// The compositing of the crossflow drawing's parts: the moving ones from
// images made across their period, the background (made in
// crossflow_background.cpp) and the written readings, and the class-level
// caches that hold them.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_blocks.h"
#include "ui/drawings/crossflow_layer_cache.h"
#include "ui/drawings/crossflow_parts.h"
#include "ui/drawings/crossflow_workers.h"
#include "ui/drawings/paint_reach.h"

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

namespace talvero {

using crossflow::bytesOf;
using crossflow::composite;
using crossflow::drawRun;
using crossflow::paintedRect;
using crossflow::paintedRuns;
using crossflow::Run;

namespace crossflow {

LayerCache& layerCache() {
    static LayerCache cache;
    return cache;
}

void RunImages::draw(const std::function<void(QPainter&)>& parts, const std::vector<Run>& under,
                     QImage* spare) {
    ++cache.renders;
    drawn = drawRun(area.size(), onto(), cache.findReach, parts, under, area.topLeft(), spare);
}

void RunImages::keep(Layer& layer, const std::vector<double>& key) {
    cache.bytes -= layer.bytes;
    layer = Layer{};
    layer.covers = drawn.at;
    // Its blocks counted from the edges of what it did paint, so that
    // they and the bytes they take do not depend on how far it might have.
    if (const QRect tight = paintedRect(drawn.pixels, drawn.pixels.rect()); !tight.isEmpty()) {
        layer.runs = paintedRuns(drawn.pixels, area.topLeft() + drawn.at.topLeft(), tight);
        layer.painted = tight.translated(drawn.at.topLeft());
    }
    layer.bytes = bytesOf(layer.runs);
    layer.key = key;
    if (cache.bytes + layer.bytes > cache.budget) {
        layer.runs.clear();
        layer.bytes = 0;
        layer.direct = true;
    } else {
        layer.spare = std::move(drawn.kept);
    }
    cache.bytes += layer.bytes;
}

Layer& RunImages::ensure(std::size_t slot, const std::vector<double>& key,
                         const std::function<void(QPainter&)>& parts,
                         const std::vector<Run>& under) {
    if (cache.layers.size() <= slot)
        cache.layers.resize(slot + 1);
    Layer& layer = cache.layers[slot];
    if (!sameKey(layer.key, key)) {
        const auto made = std::find_if(ahead.begin(), ahead.end(),
                                       [slot](const auto& entry) { return entry.first == slot; });
        if (made != ahead.end()) {
            ++cache.renders;
            drawn = std::move(made->second);
            ahead.erase(made);
        } else {
            // Drawn before: a new reading, which comes again.
            draw(parts, under, layer.key.empty() ? nullptr : &layer.spare);
        }
        keep(layer, key);
    }
    return layer;
}

} // namespace crossflow

using crossflow::Layer;
using crossflow::LayerCache;
using crossflow::layerCache;

namespace {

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

} // namespace

bool sameKey(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool CrossflowPainter::compositeFromPlan() {
    const LayerCache& cache = layerCache();
    const LayerCache::Plan& plan = cache.plan;
    if (!plan.valid || !sameKey(plan.key, planKey_) ||
        cache.background.state != crossflow::Background::State::Ready)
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

QRect CrossflowPainter::reachOf(const Item& item) {
    PaintReach device(layerArea_.size());
    QPainter finder(&device);
    finder.setRenderHint(QPainter::Antialiasing);
    finder.setTransform(deviceTransform_ *
                        QTransform::fromTranslate(-layerArea_.x(), -layerArea_.y()));
    drawsOf(item)(finder);
    finder.end();
    return device.reach();
}

void CrossflowPainter::groupReadings(const std::vector<double>& transformKey) {
    std::vector<const Item*> shown;
    for (const Item& item : items_)
        if (item.kind == Item::Kind::Readings)
            shown.push_back(&item);
    const std::size_t count = shown.size();
    auto& reaches = readingReaches();
    if (reaches.size() < count)
        reaches.resize(count);
    std::vector<std::size_t> root(count);
    for (std::size_t r = 0; r < count; ++r) {
        root[r] = r;
        std::vector<double> key = transformKey;
        key.insert(key.end(), shown[r]->key.begin(), shown[r]->key.end());
        ReadingReach& known = reaches[r];
        if (!sameKey(known.key, key))
            known = {std::move(key), reachOf(*shown[r])};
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
std::function<void(QPainter&)> CrossflowPainter::drawsOf(const Item& item) {
    return [this, &item](QPainter& painter) {
        QPainter* target = std::exchange(canvas_, &painter);
        for (const auto& draw : item.draws)
            draw();
        canvas_ = target;
    };
}

void CrossflowPainter::makeAhead(Composition& c) {
    std::vector<MovingImages::Part> missing;
    std::size_t index = 0;
    for (const Item& item : items_) {
        if (item.kind != Item::Kind::Moving)
            continue;
        const std::size_t i = index++;
        if (c.reach[i].isEmpty())
            continue;
        int steps = 1;
        const int step = spriteStep(i, item, c.reach[i], steps);
        if (!spriteCache().parts[i].made[step])
            missing.push_back({i, item.period * step / steps});
    }
    c.ahead.emplace(*this, missing, c.reach);
}

void CrossflowPainter::readingsToDraw(Composition& c) {
    for (std::size_t i = 0, s = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind == Item::Kind::Moving)
            continue;
        if (item.kind == Item::Kind::Readings &&
            !(s < c.cache.layers.size() && sameKey(c.cache.layers[s].key, c.runKeys[s]))) {
            c.readings.emplace_back(s, c.jobs.size());
            // Drawn before: a new reading, which comes again.
            const bool again = s < c.cache.layers.size() && !c.cache.layers[s].key.empty();
            c.jobs.push_back(
                {i, false, {}, again, again ? std::move(c.cache.layers[s].spare) : QImage()});
        }
        ++s;
    }
}

void CrossflowPainter::compositeScene() {
    flush();
    LayerCache& cache = layerCache();
    // Whatever this paint composites, it is the plan only once it is done.
    cache.plan.valid = false;
    // Besides the parts and their values, the pictures depend on the device
    // scale, the fraction of a pixel the drawing is offset by, and the fit
    // scale (the callout cards grow as it shrinks).
    Composition c{cache,
                  {deviceTransform_.m11(), deviceTransform_.m22(), deviceTransform_.dx(),
                   deviceTransform_.dy(), fitScale_},
                  {},
                  {},
                  {},
                  {cache, layerArea_, deviceTransform_, {}, {}},
                  {},
                  {},
                  {},
                  {}};
    groupReadings(c.transformKey);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind == Item::Kind::Moving)
            continue;
        std::vector<double> key = c.transformKey;
        key.insert(key.end(), item.key.begin(), item.key.end());
        // A run drawn over the pixels of the one before depends on them too.
        if (item.continues) {
            const Item& base = items_[i - 1];
            key.push_back(double(base.key.size()));
            key.insert(key.end(), base.key.begin(), base.key.end());
        }
        c.runKeys.push_back(std::move(key));
    }

    // Where each moving part may reach, in pixels of the layer area: its zone
    // and the antialiased edge beyond.
    const QRect whole(QPoint(), layerArea_.size());
    c.key = c.transformKey;
    c.key.insert(c.key.end(), {double(layerArea_.x()), double(layerArea_.y()),
                               double(layerArea_.width()), double(layerArea_.height())});
    for (const Item& item : items_) {
        if (item.kind == Item::Kind::Moving) {
            const QRect r = deviceTransform_.mapRect(item.zone)
                                .toAlignedRect()
                                .adjusted(-2, -2, 2, 2)
                                .translated(-layerArea_.topLeft()) &
                            whole;
            c.reach.push_back(r);
            c.key.insert(c.key.end(),
                         {-1, double(r.x()), double(r.y()), double(r.width()), double(r.height())});
        } else if (item.kind == Item::Kind::Still) {
            c.key.push_back(double(item.key.size()));
            c.key.insert(c.key.end(), item.key.begin(), item.key.end());
        }
    }

    const crossflow::Background& background = cache.background;
    if (background.state == crossflow::Background::State::None || !sameKey(background.key, c.key))
        if (!updateBackground(c))
            makeBackground(c);

    // The readings drawn on workers with a new background, taken in their turn.
    const auto takeReadings = [&c](std::size_t slot) {
        for (const auto& [readingSlot, job] : c.readings)
            if (readingSlot == slot)
                c.images.ahead.emplace_back(slot, c.drawings->take(job));
    };
    if (!c.ahead)
        makeAhead(c);
    std::size_t slot = 0;
    if (background.state == crossflow::Background::State::Ready) {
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
                compositeMoving(movingIndex, item, c.reach[movingIndex], *c.ahead);
                composite(*canvas_, toDevice_, layerShift_, background.above[movingIndex]);
                plan.order.push_back(static_cast<long>(movingIndex));
                ++movingIndex;
                continue;
            }
            // The readings lie over everything, each in a layer of its own: a
            // new reading makes only its own again.
            plan.order.push_back(-1 - static_cast<long>(slot));
            takeReadings(slot);
            const Layer& layer = c.images.ensure(slot, c.runKeys[slot], drawsOf(item));
            ++slot;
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
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind == Item::Kind::Moving) {
            compositeMoving(movingIndex, item, c.reach[movingIndex], *c.ahead);
            ++movingIndex;
            continue;
        }
        if (item.kind == Item::Kind::Readings)
            takeReadings(slot);
        const std::size_t s = slot++;
        const Layer& layer = c.images.ensure(s, c.runKeys[s], drawsOf(item));
        const bool continued = i + 1 < items_.size() && items_[i + 1].continues;
        if (layer.direct) {
            drawsOf(item)(*canvas_);
            if (continued) { // both as vectors, as one run
                drawsOf(items_[++i])(*canvas_);
                ++slot;
            }
            continue;
        }
        if (!continued) {
            composite(*canvas_, toDevice_, layerShift_, layer.runs);
            continue;
        }
        // The next run stands for both where it may reach.
        const Layer& next =
            c.images.ensure(s + 1, c.runKeys[s + 1], drawsOf(items_[i + 1]), cache.layers[s].runs);
        canvas_->save();
        canvas_->setWorldTransform(toDevice_);
        constexpr int kFar = 1 << 28;
        canvas_->setClipRegion(
            QRegion(-kFar, -kFar, 2 * kFar, 2 * kFar)
                .subtracted(next.covers.translated(layerArea_.topLeft() + layerShift_)),
            Qt::IntersectClip);
        composite(*canvas_, toDevice_, layerShift_, cache.layers[s].runs);
        canvas_->restore();
        if (next.direct)
            drawsOf(items_[i + 1])(*canvas_);
        else
            composite(*canvas_, toDevice_, layerShift_, next.runs);
        ++i;
        ++slot;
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
    // Made here only when it is the one part of the paint that needs an
    // image (see makeAhead).
    std::optional<std::vector<Run>> made = ahead.take(index);
    std::unique_ptr<CrossflowPainter> at;
    std::vector<Run> runs =
        made ? std::move(*made)
             : MovingImages::render(*this, index, item.period * step / steps, reach, at);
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
    cache.background = crossflow::Background{};
    cache.bytes = 0;
    cache.plan.valid = false;
    readingReaches().clear();
    SpriteCache& sprites = spriteCache();
    sprites.parts.clear();
    sprites.bytes = 0;
    return previous;
}

} // namespace talvero
