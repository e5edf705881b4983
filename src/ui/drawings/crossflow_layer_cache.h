#pragma once
// The crossflow drawing's class-level images of still parts and how a paint
// uses them: the runs of still parts kept one by one, the background
// composited from them, and what a paint that composites the scene carries
// from making the background to compositing it. Only the layers' files use
// these; UI thread only, like the caches themselves.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_blocks.h"
#include "ui/drawings/crossflow_workers.h"

#include <QImage>
#include <QRect>
#include <QTransform>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace talvero {

namespace crossflow {

struct Layer {
    std::vector<double> key;
    // Over the memory budget: the parts are drawn as vectors instead.
    bool direct = false;
    // Only the stretches that hold anything; the rest costs no memory and is
    // never blended.
    std::vector<Run> runs;
    std::size_t bytes = 0;
    // Where its pixels lie, and where it was drawn (where a run that
    // continues another stands for both), in pixels of the layer area.
    QRect painted;
    QRect covers;
    // What it was last drawn into after a change, kept for the next one.
    QImage spare;
};

// Everything still below and between the moving parts, composited: `below`
// holds, at each pixel, what lies under the first moving part that may reach
// it (or everything, where none may); `above[k]` holds, within the reach of
// moving part k, what lies between it and the next moving part that may reach
// the pixel (or the end of the scene). Drawn in turn with the moving parts,
// they give the picture of drawing everything in scene order. Their runs
// never cross a tile's edge (kTileWidth columns from the left of the area
// they cover), so that a part of them is made again by tiles, replacing
// whole runs.
struct Background {
    enum class State { None, Ready, NoRoom };
    State state = State::None;
    std::vector<double> key;
    std::vector<Run> below;
    std::vector<std::vector<Run>> above;
    std::size_t bytes = 0;
    // What it was made from, so that a new reading makes again only the
    // tiles it changes: the transform and area (which an update keeps), the
    // kind of each item of the scene in order, the key of each run of still
    // parts and where its pixels lay (by slot; none for the readings), and
    // where each moving part may reach.
    std::vector<double> frame;
    std::vector<int> kinds;
    std::vector<std::vector<double>> runKeys;
    std::vector<QRect> painted;
    std::vector<QRect> reach;
};

inline constexpr int kTileWidth = 4 * kBlockWidth;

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
    // Where tiles of the background are composited again, kept from one
    // change to the next: it only grows, to the largest stretch of tiles
    // made so far.
    QImage scratch;
};

LayerCache& layerCache();

// Makes (or finds) the images of the runs of still parts; a run that finds no
// room is marked to be drawn as vectors.
struct RunImages {
    LayerCache& cache;
    QRect area;
    QTransform transform;

    // The run drawn last.
    RunPicture drawn;
    // Runs drawn elsewhere ahead of their turn, with their slots.
    std::vector<std::pair<std::size_t, RunPicture>> ahead;

    // Design units to pixels of the layer area.
    QTransform onto() const { return transform * QTransform::fromTranslate(-area.x(), -area.y()); }

    // Draws `parts` over the pixels of `under` (see drawRun), into `spare`'s
    // memory if given.
    void draw(const std::function<void(QPainter&)>& parts, const std::vector<Run>& under = {},
              QImage* spare = nullptr);
    // Keeps the run just drawn in `layer` under `key`, if it finds room
    // (and the image it was drawn into, if it was kept); otherwise it is
    // drawn as vectors from now on.
    void keep(Layer& layer, const std::vector<double>& key);
    Layer& ensure(std::size_t slot, const std::vector<double>& key,
                  const std::function<void(QPainter&)>& parts, const std::vector<Run>& under = {});
};

} // namespace crossflow

// What a paint that composites its scene carries from making the background
// to compositing it: the keys of its runs (by slot), where its moving parts
// may reach, the runs drawn on workers and the readings among them, and the
// moving parts' images made meanwhile.
struct CrossflowPainter::Composition {
    crossflow::LayerCache& cache;
    // The device scale, the fraction of a pixel the drawing is offset by and
    // the fit scale, which every picture depends on besides its values.
    std::vector<double> transformKey;
    // Every still run's and reading's key by slot, the transform first.
    std::vector<std::vector<double>> runKeys;
    // Where each moving part may reach, in pixels of the layer area.
    std::vector<QRect> reach;
    // The background's key: the transform, the area, the moving parts'
    // reach and the still runs' keys.
    std::vector<double> key;
    crossflow::RunImages images;
    // What the workers are to draw for a new background, then drawing it.
    std::vector<RunDrawings::Work> jobs;
    std::optional<RunDrawings> drawings;
    // The readings drawn on workers: their slots and jobs.
    std::vector<std::pair<std::size_t, std::size_t>> readings;
    std::optional<MovingImages> ahead;
};

} // namespace talvero
