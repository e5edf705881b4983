#pragma once
// The images a crossflow paint makes, drawn on worker threads of the global
// thread pool as well as on the painting thread (see
// CrossflowPainter::setLayerWorkers). Workers draw with painters of their
// own, which keep their own texts and pictures: the class-level caches stay
// with the painting thread. Only the layers' compositing uses these.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_blocks.h"

#include <QImage>
#include <QRect>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace talvero {

namespace crossflow {

// How many workers a paint may use besides the painting thread.
int& layerWorkers();

// Calls `job` with every index below `count`, on up to the layer workers of
// the global pool and on this thread, which takes whatever no worker has
// begun; returns once every call has returned. The jobs must touch nothing
// that is not theirs but what no thread writes meanwhile.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& job);

} // namespace crossflow

// The runs of still parts (and the written readings) a new background needs:
// jobs taken in a given order, each by whoever claims it first, a worker or
// the painting thread when it comes to it. A worker collects the scene once
// with a painter of its own and draws with it whatever it claims; the
// painting thread draws with the painter of the paint. What the workers
// share with it lives as long as the last of them: a worker that starts late
// finds every job taken (or the drawings given up) and ends.
class CrossflowPainter::RunDrawings {
public:
    // What a job draws: an item of the scene, with the next one when that
    // continues it (see continueRun), over the pixels of `under` (runs at
    // pixels of the layer area's device) if any.
    // A job that follows a reading is drawn into an image kept from the
    // last change (`spare`, taken by whoever draws it; see drawRun).
    struct Work {
        std::size_t item;
        bool withNext = false;
        std::vector<crossflow::Run> under;
        bool again = false;
        QImage spare;
    };
    // Begins drawing `jobs` (of `painter`'s scene, in the order the workers
    // take them up) as `painter` lays them out; with `firstWhole`, the
    // scene's first item is drawn over the whole layer area, the others only
    // where they may reach unless `findReach` is off.
    RunDrawings(CrossflowPainter& painter, std::vector<Work> jobs, bool firstWhole, bool findReach);
    RunDrawings(const RunDrawings&) = delete;
    RunDrawings& operator=(const RunDrawings&) = delete;
    ~RunDrawings();

    // The `job`th item, drawn: by this thread now unless a worker has begun
    // it, else once that worker is done, this thread meanwhile drawing later
    // items that none has begun. Each job is taken once.
    crossflow::RunPicture take(std::size_t job);

    // `work` drawn by `painter` as a job is.
    static crossflow::RunPicture draw(CrossflowPainter& painter, Work& work, bool findReach);

private:
    struct Job;
    struct Shared;
    static bool claim(Job& job);
    static void finish(Shared& shared, Job& job);
    static crossflow::RunPicture draw(CrossflowPainter& painter, Shared& shared, std::size_t job);
    static void work(Shared& shared);

    CrossflowPainter& painter_;
    std::shared_ptr<Shared> shared_;
};

// The moving parts' images a paint needs that none holds yet, made in
// parallel when there are several.
class CrossflowPainter::MovingImages {
public:
    struct Part {
        std::size_t index; // among the moving parts of the scene
        double phase;      // of the step to show
    };
    // Makes the images of `parts` of `painter`'s scene, each within its
    // `reach` (by moving part), if they are several; otherwise none.
    MovingImages(const CrossflowPainter& painter, const std::vector<Part>& parts,
                 const std::vector<QRect>& reach);

    // The image of the `index`th moving part made here, if it was; taken away.
    std::optional<std::vector<crossflow::Run>> take(std::size_t index);

    // The `index`th moving part of the scene of `like` at `phase`, drawn
    // alone over nothing by a painter of that phase, which keeps its own
    // texts and pictures: on any thread, while `like` stands still. That
    // painter is `at` if it is one of that phase, else made there: it
    // collects the whole scene, and parts of a period and a number of steps
    // come at the same phase.
    static std::vector<crossflow::Run> render(const CrossflowPainter& like, std::size_t index,
                                              double phase, const QRect& reach,
                                              std::unique_ptr<CrossflowPainter>& at);

private:
    std::vector<std::optional<std::vector<crossflow::Run>>> made_;
};

} // namespace talvero
