#pragma once
// The animated isometric drawing of the crossflow unit: base plate, turbine with
// its two gated channels and actuators, drive train with pulleys and V-belts,
// pillow blocks, alternator, temperature callouts, gate boxes and captions.
//
// A painter lives for one frame; it paints onto any QPainter (widget, QImage,
// QPicture) for a given size, so pages, the PNG renderer and the benchmarks share
// one code path. UI thread only: the class-level caches are not locked. (A
// paint that makes new images has them drawn on worker threads too, by
// painters of its own that touch none of those caches; it returns only once
// they are all drawn.)

#include "model/plant.h"
#include "ui/drawings/crossflow_geometry.h"

#include <QColor>
#include <QLineF>
#include <QPainterPath>
#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

class QPainter;
class QStaticText;

namespace talvero {

class CrossflowPainter {
public:
    // `phase` is in turns of the turbine shaft; only its fractional part matters.
    CrossflowPainter(PlantSnapshot snapshot, double phase);
    virtual ~CrossflowPainter() = default;

    // Draws the whole scene, centred and letter-boxed into `size`. On a raster
    // device whose transform only scales and translates, the parts that move with
    // neither the phase nor (beyond the values in their keys) the reading are
    // composited into one background image per device scale, fit scale, fraction
    // of a device pixel and shown state; only where a moving part may reach do
    // the still parts drawn over it stay apart, as small images laid over that
    // part. A moving part looks the same again after a part of a turn (the
    // runner after one blade pitch, a belt after one mark spacing): it is shown
    // from one of a few images made across that period, the one of the nearest
    // phase, under a device pixel of travel apart. A paint is thus
    // blits only: the background, the moving parts, the small images over them
    // and the layer of written readings, with the picture of drawing everything
    // in scene order; a repaint of any part of the drawing gives the pixels of
    // a whole one there. Moving the drawing by whole device pixels (scrolling)
    // reuses the images; a new size or reading makes the affected ones once. On
    // any other device (QPicture, printers, rotated painters) everything is
    // drawn as vectors at the exact phase. The images are class-level, live for
    // the process and hold at most their budgets; a still part that finds no
    // room is drawn as vectors, a moving one is made anew for each paint.
    void paint(QPainter& painter, const QSizeF& size);
    // Every animation tick builds a new painter, so every tick repaints.
    bool shouldRepaint(const CrossflowPainter&) const { return true; }

    // The part of the drawing in `size` (canvas units) that differs between the
    // phases `from` and `to` with this snapshot: a rectangle around each of the
    // runner, the couplings, the pulley spokes, the belt spans' marks and the
    // water streaks, with a margin for antialiasing. Empty when both phases draw
    // the same picture (the unit does not turn, or the phases differ by whole turns).
    QRegion changedBetween(const QSizeF& size, double from, double to) const;
    // Whether the two snapshots draw the same picture at any one phase: the same
    // motion, gates and water, and the same texts.
    static bool samePicture(const PlantSnapshot& a, const PlantSnapshot& b);

    const PlantSnapshot& snapshot() const { return snapshot_; }
    double phase() const { return phase_; }
    // Design-to-canvas scale of the paint in progress (or of the last one).
    double fitScale() const { return fitScale_; }

    // The class-level caches, shared by all painters for the life of the process.
    // Text layouts and card widths keep at most kCacheBound entries and evict in
    // insertion order (a hit does not refresh an entry).
    static constexpr int kCacheBound = 256;
    static bool hasCachedText(const QString& text, double size, QColor color);
    static int cachedTextCount();
    // Number of text layouts made so far (cache misses); a steady picture makes none.
    static quint64 textLayouts();
    // The callout card width for a label, value text and enlargement factor.
    static double cardWidth(const QString& label, const QString& valueText, double k);
    static bool hasCachedCardWidth(const QString& label, const QString& valueText, double k);
    // Lays out (or finds) a text; the layout is owned by the cache and the
    // reference stays valid until the entry is evicted.
    static const QStaticText& layoutText(const QString& text, double size, QColor color);

    // The still parts kept as images between paints, at most this many bytes of
    // them; a part that finds no room is drawn as vectors.
    static constexpr std::size_t kDefaultLayerBudget = std::size_t(48) << 20;
    static std::size_t layerCacheBytes();
    // Images made so far (a steady or merely scrolled picture makes none).
    static quint64 layerRenders();
    // Replaces the budget and empties the cache (the moving parts' images
    // too); gives the former budget back.
    static std::size_t setLayerBudget(std::size_t bytes);
    // The moving parts' images, at most this many bytes of them.
    static constexpr std::size_t kDefaultSpriteBudget = std::size_t(32) << 20;
    static std::size_t spriteCacheBytes();
    // Moving parts' images made so far: a few per part and period at first,
    // then none while the size and the reading stay.
    static quint64 spriteRenders();
    // Replaces the moving parts' budget and empties their images; gives the former back.
    static std::size_t setSpriteBudget(std::size_t bytes);
    // A run of still parts is drawn into its image only where its geometry
    // may reach (found first by drawing it on a PaintReach): by default. Off,
    // it is drawn over the whole layer area, cleared first and scanned after
    // for what it painted, which gives the very same pixels at a far higher
    // cost, for checking the first against. Empties the images either way.
    static void setReachFinding(bool enabled);
    // The images a paint makes are drawn on up to this many threads of the
    // global thread pool besides the painting thread (by default one fewer
    // than the machine runs at once, at most 4): the runs of still parts and
    // the written readings of a new background, each alone into an image of
    // its own, then composited in scene order; the moving parts' missing
    // images; the search of the background's images for what they hold. The
    // same pixels as drawn one after the other. The painting thread takes
    // part, and draws whatever no worker has begun by the time it needs it,
    // so a busy pool only costs time. 0: all on the painting thread. Gives
    // the former count back.
    static int setLayerWorkers(int workers);

protected:
    // Primitives: design units, current local frame, drawing on `canvas_`.
    QPointF p(double x, double y, double z) const;
    void line(QPointF a, QPointF b, QColor color, double width);
    // Strokes with rounded caps, all in one colour and width; the lines must not
    // overlap when the colour is translucent.
    void roundLines(const QLineF* lines, int count, QColor color, double width);
    // As `line` for each, drawn in bands of device rows on a raster device; for
    // long translucent parallel lines (see the definition).
    void bandedLines(const QLineF* lines, int count, QColor color, double width);
    void dashed(QPointF a, QPointF b, QColor color);
    void polygon(const QPolygonF& points, QColor color, std::optional<QColor> edge = {});
    void cuboid(QColor color, double x, double y, double z, double dx, double dy, double dz);
    // The circle of radius r about (x, z) in the plane of constant y: an ellipse
    // once projected, built as one directly instead of as a polygon.
    QPainterPath ring(double x, double y, double z, double r) const;
    void circlePlane(QColor fill, QColor edge, double x, double y, double z, double r,
                     double width = 2);
    void text(const QString& text, QPointF topLeft, double size,
              QColor color = QColor(0xE5, 0xEE, 0xF7));
    void cached(const QString& key, const std::function<void()>& draw);
    // A temperature callout; `name` is UTF-8 and empty for the stator.
    void callout(int index, const char* name, QPointF anchor, QPointF cardTopLeft,
                 bool hidden = false);

    // Turbine, channels, gates and actuators.
    void turbine(double turns, double phase);
    void gate(const GateLinkage& linkage, double y0, double y1);
    void actuator(const GateLinkage& linkage, double y);
    // A water channel is its bed (floor and walls), then the water when it flows;
    // the bed never changes, the water's body follows the reading, its streaks move.
    void channelBed(double y0, double y1);
    void water(const GateLinkage& linkage, double y0, double y1, double phase, double opening,
               double flow);

    // Drive train and alternator.
    void shaft(double x, double y0, double y1);
    void supportedShaft(const std::vector<double>& supports, double x, double y0, double y1);
    void pillowBlock(double x, double y);
    void _pillowBlock(double x, double y);
    // `speed`: turns of the part per turn of the turbine shaft.
    void coupling(double x, double y, double angle, double speed = 1);
    // A five-groove pulley: rim, grooves, face and web; then spokes; then hub.
    void pulleyBody(double x, double r);
    void pulleySpokes(double x, double r, double angle);
    // The spokes of the pulley at x as a moving part turning `speed` times per turn.
    void turningSpokes(double x, double r, double angle, double speed);
    void pulleyHub(double x);
    void drawBelts(bool turning, double phase);
    void mirroredAlternator();
    void _mirroredAlternator();

    // The gate box of channel n (1 or 2), with its leader from the actuator.
    void gateBox(int channel);
    void captions();

private:
    // Draws the runs of still parts a background needs, and its written
    // readings, in parallel (in crossflow_layers.cpp).
    class RunDrawings;
    // Makes the moving parts' images a paint needs, in parallel (in the same file).
    class MovingImages;
    // Texts and pictures of a painter that draws off the UI thread.
    struct OwnCaches;
    static std::shared_ptr<OwnCaches> makeOwnCaches();

    struct Frame {
        double originX = 0, originY = 0, originZ = 0, unit = 1;
        bool mirrored = false;
    };

    // The scene of a layered paint, in drawing order, collected before anything
    // is drawn: runs of consecutive still parts, each run keyed by everything it
    // depends on besides the call sites; parts that move, each with the region
    // of the design frame it may cover at any phase, the period after which it
    // looks the same and how far it travels meanwhile; and the written
    // readings, which lie over everything, each with its own key. Without
    // layering, parts are drawn as they come.
    struct Item {
        enum class Kind { Still, Moving, Readings };
        Kind kind = Kind::Still;
        std::vector<double> key;
        std::vector<std::function<void()>> draws;
        QRectF zone;
        double period = 0; // in turns of the phase
        double travel = 0; // design units, of its fastest point over one period
        // A run drawn over the pixels of the run before it (see continueRun).
        bool continues = false;
    };
    struct CalloutCard {
        QString label;
        QString valueText;
        double k = 1; // enlargement, so the figure stays legible in small boxes
        QRectF rect;
    };
    CalloutCard calloutCard(int index, const char* name, QPointF cardTopLeft) const;
    // As cardWidth, from this painter's own caches if it keeps them.
    double ownCardWidth(const QString& label, const QString& valueText, double k) const;

    // The readings the texts show, as written, and the gate and water values.
    static std::vector<double> shownReadings(const PlantSnapshot& snapshot);

    // `key` holds every value the parts depend on besides the call site.
    void still(std::vector<double> key, std::function<void()> draw,
               std::source_location site = std::source_location::current());
    // A part that moves with the phase and stays within `zone` (design units).
    // It looks the same again after `period` turns of the phase, over which its
    // fastest point travels `travel` design units; `key` holds every value it
    // depends on besides the call site and the phase.
    void moving(const QRectF& zone, double period, double travel, std::vector<double> key,
                std::function<void()> draw,
                std::source_location site = std::source_location::current());
    // Texts that write readings, keyed by what they write: drawn last, over
    // everything, each apart from the others.
    void readings(std::vector<double> key, std::function<void()> draw);
    // Ends the run of still parts collected so far.
    void flush();
    // Ends the run of still parts collected so far, and has the next run
    // drawn over its pixels where that may reach, standing for both there:
    // the very pixels of the two drawn as one run, while a change of the
    // next one draws only it again. For a part that follows a reading after
    // large still ones.
    void continueRun();
    // Finds readingGroups_ for the collected scene, from where each written
    // reading may reach (in the transform that `transformKey` stands for),
    // and applies them.
    void groupReadings(const std::vector<double>& transformKey);
    // Merges the collected readings into one item per group of readingGroups_.
    void applyReadingGroups();
    // Collects (or, without layering, draws) the scene at this painter's phase.
    void scene();
    // Draws the collected scene from the class-level images.
    void compositeScene();
    // What compositeScene carries from the background to the compositing.
    struct Composition;
    // Makes the background of the collected scene anew, drawing the runs
    // that no image holds (in crossflow_background.cpp).
    void makeBackground(Composition& c);
    // Makes again only the tiles of the background that the runs and moving
    // parts whose keys changed since it was made lie in; false, having made
    // nothing, when the scene is laid out otherwise (in the same file).
    bool updateBackground(Composition& c);
    // Begins making the moving parts' images this paint needs and none
    // holds yet.
    void makeAhead(Composition& c);
    // Puts the readings to be drawn anew first among the jobs of `c`, each
    // noted with its slot and job.
    void readingsToDraw(Composition& c);
    // Where `item` may reach, in pixels of the layer area.
    QRect reachOf(const Item& item);
    // Draws `item`'s parts onto the painter it is given.
    std::function<void(QPainter&)> drawsOf(const Item& item);
    // Draws the picture the last paint drew, at this painter's phase, from the
    // images alone, when they hold it; false (nothing drawn) otherwise.
    bool compositeFromPlan();
    // The step of a moving part's phase, of `steps` across its `period`.
    int stepOf(double period, int steps) const;
    // The step of the `index`th moving part of the scene, `item`, at this
    // painter's phase, of the `steps` its images are made at; its slot of
    // images is emptied first if they no longer fit what it depends on.
    // `reach` is where it may reach, in pixels of the layer area.
    int spriteStep(std::size_t index, const Item& item, const QRect& reach, int& steps);
    // Draws the `index`th moving part of the scene, `item`, from its image at
    // the nearest phase, made now (or taken from `ahead`) if none holds it.
    void compositeMoving(std::size_t index, const Item& item, const QRect& reach,
                         MovingImages& ahead);
    void resetFrame() { frame_ = Frame{}; }
    // A painter of the scene `like` paints, at `phase`, laid out as `like` is
    // for layering, with its scene collected. With `ownCaches` it lays out
    // its texts and records its pictures for itself, and may draw on any
    // thread while `like` and the class-level caches are in use elsewhere.
    static std::unique_ptr<CrossflowPainter> layeredCopy(const CrossflowPainter& like, double phase,
                                                         bool ownCaches);

    PlantSnapshot snapshot_;
    double phase_;
    QPainter* canvas_ = nullptr;
    Frame frame_;
    double fitScale_ = 1;
    double turnPhase_ = 0; // the fraction of a turn the parts stand at
    // What the picture depends on besides the phase: the transform and the
    // values the snapshot shows.
    std::vector<double> planKey_;

    bool layering_ = false;
    QRect layerArea_;            // device pixels the layers may cover, before the shift
    QPoint layerShift_;          // whole device pixels the layers are composited at
    QTransform deviceTransform_; // design units to device pixels, before the shift
    QTransform toDevice_;        // world transform that makes drawing device-exact
    std::vector<double> pendingKey_;
    std::vector<std::function<void()>> pending_;
    bool continues_ = false; // the pending run continues the one before
    std::vector<Item> items_;
    // The written readings by their order among the readings, in groups
    // that share a layer: those that may paint the same pixel are drawn
    // into one, over each other as in a picture of them all. Layers of
    // groups apart touch no pixel in common, so they are composited as
    // they are.
    std::vector<std::vector<std::size_t>> readingGroups_;
    std::shared_ptr<OwnCaches> ownCaches_; // none: the class-level caches
};

// The class the mechanical page instantiates.
class MechanicalPainter : public CrossflowPainter {
public:
    using CrossflowPainter::CrossflowPainter;
};

} // namespace talvero
