// The crossflow drawing's background: everything still below and between the
// moving parts, composited from the runs of still parts. Made whole for a new
// size or shown state; after a new reading, made again only within the tiles
// that the runs and moving parts it changes lie in, from the runs kept.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_blocks.h"
#include "ui/drawings/crossflow_layer_cache.h"
#include "ui/drawings/crossflow_parts.h"
#include "ui/drawings/crossflow_workers.h"

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QThreadPool>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace talvero {

using crossflow::Background;
using crossflow::bytesOf;
using crossflow::compositeInto;
using crossflow::inParallel;
using crossflow::kBandHeight;
using crossflow::kTileWidth;
using crossflow::Layer;
using crossflow::LayerCache;
using crossflow::paintedRuns;
using crossflow::Run;
using crossflow::RunPicture;

namespace {

// The kind of each item of a scene, in order: what an update of the
// background keeps.
template <typename Items> std::vector<int> kindsOf(const Items& items) {
    std::vector<int> kinds;
    for (const auto& item : items)
        kinds.push_back(static_cast<int>(item.kind));
    return kinds;
}

// Sets the background's bytes from its runs, within the budget with the runs
// kept if it can, else without them; without room even so, it holds none.
void settle(LayerCache& cache, Background& background) {
    std::size_t bytes = bytesOf(background.below);
    for (const auto& runs : background.above)
        bytes += bytesOf(runs);
    cache.bytes -= background.bytes;
    background.bytes = 0;
    if (cache.bytes + bytes > cache.budget) {
        // The run images are only needed to make it again.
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
        background.state = Background::State::NoRoom;
        background.below.clear();
        background.above.clear();
    }
}

// Large images are given back to the system as they go, which costs an
// unmapping each, and with the workers about a flush of their address
// translations too: a worker drops them, off this thread.
void dropElsewhere(std::vector<QImage> spent) {
    QThreadPool::globalInstance()->start([spent = std::move(spent)]() mutable { spent.clear(); });
}

} // namespace

void CrossflowPainter::makeBackground(Composition& c) {
    LayerCache& cache = c.cache;
    Background& background = cache.background;
    const std::vector<QRect>& reach = c.reach;
    crossflow::RunImages& images = c.images;
    const QRect whole(QPoint(), layerArea_.size());
    cache.bytes -= background.bytes;
    background = Background{};
    background.key = c.key;
    background.frame = {c.key.begin(), c.key.begin() + c.transformKey.size() + 4};
    background.kinds = kindsOf(items_);
    background.reach = reach;
    background.state = Background::State::NoRoom;
    const std::size_t runCount = c.runKeys.size();
    if (cache.layers.size() < runCount)
        cache.layers.resize(runCount);
    background.runKeys.resize(runCount);
    background.painted.resize(runCount);
    ++cache.renders;
    // The runs this background draws anew, begun on workers at once, after
    // the written readings (which lie over everything) that are to be drawn
    // anew too. A run and the one that continues it are drawn as one when
    // the first is drawn; otherwise the second over the first's pixels.
    readingsToDraw(c);
    std::vector<RunDrawings::Work>& redrawn = c.jobs;
    const std::size_t firstRun = redrawn.size();
    std::vector<long> jobOf(runCount, -1);
    std::vector<char> withBase(runCount);
    std::vector<char> withNext(runCount);
    for (std::size_t i = 0, s = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind == Item::Kind::Moving)
            continue;
        const std::size_t slot = s++;
        const Layer& layer = cache.layers[slot];
        if (item.kind != Item::Kind::Still)
            continue;
        if (item.continues && jobOf[slot - 1] >= 0) {
            withBase[slot] = 1;
            continue;
        }
        if (sameKey(layer.key, c.runKeys[slot]) && !layer.direct)
            continue;
        jobOf[slot] = static_cast<long>(redrawn.size());
        withNext[slot] = !item.continues && i + 1 < items_.size() && items_[i + 1].continues;
        if (item.continues)
            redrawn.push_back({i, false, cache.layers[slot - 1].runs, false, {}});
        else
            redrawn.push_back({i, bool(withNext[slot]), {}, false, {}});
    }
    // The first part of the scene, when it is drawn anew, is drawn over the
    // whole area and becomes the whole target's image: over nothing, it
    // is the same as composited there, with nothing more to clear, copy
    // or blend.
    bool adoptFirst = redrawn.size() > firstRun && redrawn[firstRun].item == 0 && !whole.isEmpty();
    c.drawings.emplace(*this, std::move(redrawn), adoptFirst, cache.findReach);
    makeAhead(c);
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
    // A continuing run's picture, taken before the run it continues is
    // composited, which leaves out where it stands for both.
    std::optional<RunPicture> next;
    bool adopted = false;
    std::size_t movingIndex = 0;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind == Item::Kind::Moving) {
            const QRect r = reach[movingIndex++];
            for (Target& target : targets)
                target.region -= r;
            addTarget(r);
            continue;
        }
        const std::size_t s = slot++;
        Layer& layer = cache.layers[s];
        if (item.kind == Item::Kind::Readings)
            continue;
        background.runKeys[s] = c.runKeys[s];
        if (withBase[s]) {
            // Drawn with the run it continues, whose picture stands for both:
            // its own is taken from theirs, where it may reach.
            const QImage& both = adopted ? targets.front().image : images.drawn.pixels;
            const QPoint at = adopted ? QPoint() : images.drawn.at.topLeft();
            const QRect covers = (cache.findReach ? reachOf(item) : whole) & QRect(at, both.size());
            background.painted[s] = covers;
            cache.bytes -= layer.bytes;
            layer = Layer{};
            if (cache.keepRuns && !covers.isEmpty()) {
                RunPicture own{both.copy(covers.translated(-at)), covers, {}};
                std::swap(images.drawn, own);
                images.keep(layer, c.runKeys[s]);
                std::swap(images.drawn, own);
            }
            continue;
        }
        const bool kept = sameKey(layer.key, c.runKeys[s]) && !layer.direct;
        if (!kept) {
            ++cache.renders;
            spent.push_back(std::move(images.drawn.pixels));
            images.drawn = next ? std::move(*next) : c.drawings->take(jobOf[s]);
            next.reset();
            // The first background is made straight from each drawn run;
            // from then on the runs are kept too, so that a later change
            // draws only the runs that changed (not one drawn with the next:
            // its picture is not its own).
            if (cache.keepRuns && !withNext[s]) {
                images.keep(layer, c.runKeys[s]);
            } else {
                cache.bytes -= layer.bytes;
                layer = Layer{};
            }
            background.painted[s] = item.continues || layer.direct || layer.key.empty()
                                        ? images.drawn.at
                                        : layer.painted;
            if (adoptFirst) {
                adoptFirst = false;
                adopted = true;
                Target& first = targets.front();
                first.image = std::move(images.drawn.pixels);
                first.painter = std::make_unique<QPainter>(&first.image);
                continue;
            }
        } else {
            background.painted[s] = item.continues ? layer.covers : layer.painted;
        }
        adopted = false;
        // A run continued apart is left out where the next stands for both.
        QRect apart;
        if (i + 1 < items_.size() && items_[i + 1].continues && !withBase[s + 1]) {
            const Layer& following = cache.layers[s + 1];
            if (sameKey(following.key, c.runKeys[s + 1]) && !following.direct) {
                apart = following.covers;
            } else {
                next = c.drawings->take(jobOf[s + 1]);
                apart = next->at;
            }
        }
        for (Target& target : targets) {
            if (!target.painter || target.region.isEmpty())
                continue;
            const QPoint origin = layerArea_.topLeft() + target.origin;
            const QRegion region = target.region.subtracted(apart).translated(-target.origin);
            if (kept) {
                compositeInto(*target.painter, origin, region, layer.runs);
                continue;
            }
            const QRect from = images.drawn.at & target.region.boundingRect();
            if (from.isEmpty())
                continue;
            target.painter->setClipRegion(region);
            target.painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
            target.painter->drawImage(from.topLeft() - target.origin, images.drawn.pixels,
                                      from.translated(-images.drawn.at.topLeft()));
        }
    }
    cache.keepRuns = true;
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
            paintedRuns(target.image, layerArea_.topLeft() + target.origin, scan.rows, kTileWidth);
    });
    background.above.resize(targets.size() - 1);
    for (Scan& scan : scans) {
        std::vector<Run>& into =
            scan.target == 0 ? background.below : background.above[scan.target - 1];
        into.insert(into.end(), std::make_move_iterator(scan.runs.begin()),
                    std::make_move_iterator(scan.runs.end()));
    }
    settle(cache, background);
    spent.push_back(std::move(images.drawn.pixels));
    for (Target& target : targets)
        spent.push_back(std::move(target.image));
    dropElsewhere(std::move(spent));
}

namespace {

// `rect` grown out to the tiles (kTileWidth columns by kBandHeight rows) of a
// grid from `origin`, the top left of `bounds`, and cut to `bounds`.
QRect toTiles(const QRect& rect, QPoint origin, const QRect& bounds) {
    // Within `bounds`, which starts at `origin`: no coordinate below it.
    const auto down = [](int v, int step) { return v / step * step; };
    const auto up = [](int v, int step) { return (v + step - 1) / step * step; };
    const QRect within = rect & bounds;
    const int left = origin.x() + down(within.left() - origin.x(), kTileWidth);
    const int top = origin.y() + down(within.top() - origin.y(), kBandHeight);
    const int right = origin.x() + up(within.right() + 1 - origin.x(), kTileWidth);
    const int bottom = origin.y() + up(within.bottom() + 1 - origin.y(), kBandHeight);
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)) & bounds;
}

} // namespace

bool CrossflowPainter::updateBackground(Composition& c) {
    LayerCache& cache = c.cache;
    Background& background = cache.background;
    const std::size_t frameSize = c.transformKey.size() + 4;
    if (background.state != Background::State::Ready || !cache.keepRuns ||
        background.frame.size() != frameSize ||
        std::memcmp(background.frame.data(), c.key.data(), frameSize * sizeof(double)) != 0 ||
        background.kinds != kindsOf(items_) || background.reach.size() != c.reach.size() ||
        background.runKeys.size() != c.runKeys.size())
        return false;
    ++cache.renders;
    background.key = c.key;
    const std::size_t runCount = c.runKeys.size();
    if (cache.layers.size() < runCount)
        cache.layers.resize(runCount);

    // The still runs to draw: those that changed, and those no image holds
    // (the first background keeps none), which the tiles may need. A run
    // that continues one drawn too is drawn over its pixels once it is.
    readingsToDraw(c);
    std::vector<RunDrawings::Work>& redrawn = c.jobs;
    std::vector<std::size_t> changed;                     // slots
    std::vector<std::pair<std::size_t, long>> drawnSlots; // and jobs, -1: drawn here after
    std::vector<std::size_t> itemOf(runCount);
    for (std::size_t i = 0, s = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind == Item::Kind::Moving)
            continue;
        const std::size_t slot = s++;
        itemOf[slot] = i;
        if (item.kind != Item::Kind::Still)
            continue;
        Layer& layer = cache.layers[slot];
        const bool again = !sameKey(background.runKeys[slot], c.runKeys[slot]);
        if (again)
            changed.push_back(slot);
        if (sameKey(layer.key, c.runKeys[slot]) && !layer.direct)
            continue;
        if (item.continues && !drawnSlots.empty() && drawnSlots.back().first == slot - 1) {
            drawnSlots.emplace_back(slot, -1);
            continue;
        }
        drawnSlots.emplace_back(slot, static_cast<long>(redrawn.size()));
        // A run that changed changes again with the next reading, into the
        // image it was drawn into last.
        redrawn.push_back({i, false,
                           item.continues ? cache.layers[slot - 1].runs : std::vector<Run>{}, again,
                           again ? std::move(layer.spare) : QImage()});
    }
    c.drawings.emplace(*this, std::move(redrawn), false, cache.findReach);
    makeAhead(c);

    // What changed, in pixels of the layer area: where a changed run's pixels
    // lay and lie now, and where a moved part could and can reach (a run that
    // continues another: where it stood and stands for both).
    std::vector<RunPicture> pictures(runCount); // of runs that found no room
    std::vector<QImage> spent;
    std::vector<QRect> painted = background.painted;
    for (const auto& [s, drawnAs] : drawnSlots) {
        Layer& layer = cache.layers[s];
        ++cache.renders;
        if (drawnAs >= 0) {
            c.images.drawn = c.drawings->take(static_cast<std::size_t>(drawnAs));
        } else {
            // Over the run just drawn: its runs, or its picture without room.
            const Layer& base = cache.layers[s - 1];
            std::vector<Run> under = base.runs;
            if (base.direct)
                under = {{pictures[s - 1].at.translated(layerArea_.topLeft()),
                          pictures[s - 1].pixels, false}};
            const bool again = !sameKey(background.runKeys[s], c.runKeys[s]);
            RunDrawings::Work work{itemOf[s], false, std::move(under), again,
                                   again ? std::move(layer.spare) : QImage()};
            c.images.drawn = RunDrawings::draw(*this, work, cache.findReach);
        }
        c.images.keep(layer, c.runKeys[s]);
        painted[s] = items_[itemOf[s]].continues ? layer.covers
                     : layer.direct              ? c.images.drawn.at
                                                 : layer.painted;
        if (layer.direct)
            pictures[s] = std::move(c.images.drawn);
        else
            spent.push_back(std::move(c.images.drawn.pixels));
    }
    QRegion dirty;
    for (std::size_t s : changed) {
        dirty |= background.painted[s];
        dirty |= painted[s];
        background.runKeys[s] = c.runKeys[s];
    }
    background.painted = std::move(painted);
    std::vector<char> moved(c.reach.size());
    for (std::size_t k = 0; k < c.reach.size(); ++k) {
        if (background.reach[k] == c.reach[k])
            continue;
        moved[k] = 1;
        dirty |= background.reach[k];
        dirty |= c.reach[k];
    }
    background.reach = c.reach;

    // Each part of the background made again within its tiles that changed:
    // those tiles composited anew from the runs, as when it was made whole,
    // and their runs put in place of the old ones there.
    const auto remake = [&](std::vector<Run>& runs, const QRect& rect, long after,
                            const QRegion& changedHere) {
        QRegion tiles;
        for (const QRect& r : changedHere.intersected(rect))
            tiles |= toTiles(r, rect.topLeft(), rect);
        if (tiles.isEmpty())
            return;
        const QPoint device = layerArea_.topLeft();
        std::erase_if(runs,
                      [&](const Run& run) { return tiles.intersects(run.at.translated(-device)); });
        for (const QRect& tile : tiles) {
            QImage& scratch = cache.scratch;
            if (scratch.width() < tile.width() || scratch.height() < tile.height())
                scratch = QImage(scratch.size().expandedTo(tile.size()),
                                 QImage::Format_ARGB32_Premultiplied);
            QImage view(scratch.bits(), tile.width(), tile.height(), scratch.bytesPerLine(),
                        QImage::Format_ARGB32_Premultiplied);
            view.fill(Qt::transparent);
            {
                QPainter painter(&view);
                QRegion region(rect);
                bool open = after < 0;
                std::size_t m = 0;
                std::size_t s = 0;
                for (const Item& item : items_) {
                    if (item.kind == Item::Kind::Moving) {
                        if (open)
                            region -= c.reach[m];
                        open = open || long(m) == after;
                        ++m;
                        continue;
                    }
                    const std::size_t slot = s++;
                    if (item.kind != Item::Kind::Still || !open)
                        continue;
                    QRegion clip = region & tile;
                    // Where the next run continues this one, it stands for both.
                    if (slot + 1 < runCount && items_[itemOf[slot + 1]].continues)
                        clip -= cache.layers[slot + 1].direct ? pictures[slot + 1].at
                                                              : cache.layers[slot + 1].covers;
                    clip.translate(-tile.topLeft());
                    if (clip.isEmpty())
                        continue;
                    const Layer& layer = cache.layers[slot];
                    if (!layer.direct) {
                        compositeInto(painter, device + tile.topLeft(), clip, layer.runs);
                        continue;
                    }
                    const RunPicture& picture = pictures[slot];
                    const QRect from = picture.at & tile;
                    if (from.isEmpty())
                        continue;
                    painter.setClipRegion(clip);
                    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                    painter.drawImage(from.topLeft() - tile.topLeft(), picture.pixels,
                                      from.translated(-picture.at.topLeft()));
                }
            }
            std::vector<Run> made = paintedRuns(view, device + tile.topLeft(), {}, kTileWidth);
            runs.insert(runs.end(), std::make_move_iterator(made.begin()),
                        std::make_move_iterator(made.end()));
        }
    };
    remake(background.below, QRect(QPoint(), layerArea_.size()), -1, dirty);
    for (std::size_t k = 0; k < c.reach.size(); ++k) {
        if (moved[k]) {
            background.above[k].clear();
            remake(background.above[k], c.reach[k], long(k), QRegion(c.reach[k]));
        } else {
            remake(background.above[k], c.reach[k], long(k), dirty);
        }
    }
    settle(cache, background);
    for (RunPicture& picture : pictures)
        spent.push_back(std::move(picture.pixels));
    dropElsewhere(std::move(spent));
    return true;
}

} // namespace talvero
