#pragma once
// The animated isometric drawing of the crossflow unit: base plate, turbine with
// its two gated channels and actuators, drive train with pulleys and V-belts,
// pillow blocks, alternator, temperature callouts, gate boxes and captions.
//
// A painter lives for one frame; it paints onto any QPainter (widget, QImage,
// QPicture) for a given size, so pages, the PNG renderer and the benchmarks share
// one code path. UI thread only: the class-level caches are not locked.

#include "model/plant.h"
#include "ui/drawings/crossflow_geometry.h"

#include <QColor>
#include <QLineF>
#include <QPainterPath>
#include <QPolygonF>
#include <QRect>
#include <QTransform>
#include <QSizeF>
#include <QString>
#include <cstddef>
#include <functional>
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
    // device whose transform only scales and translates, each run of parts that
    // move with neither the phase nor (beyond the values in its key) the reading
    // is composited from an image cached for the current device scale, fit scale
    // and fraction of a device pixel, in scene order, so the picture stays that
    // of drawing them; moving the drawing by whole device pixels (scrolling)
    // reuses the images, a new size or reading redraws the affected ones once.
    // On any other device (QPicture, printers, rotated painters) everything is
    // drawn as vectors. The images are class-level, one per run, live for the
    // process and hold at most the layer budget; a run that finds no room is
    // drawn as vectors.
    void paint(QPainter& painter, const QSizeF& size);
    // Every animation tick builds a new painter, so every tick repaints.
    bool shouldRepaint(const CrossflowPainter&) const { return true; }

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
    // Replaces the budget and empties the cache; gives the former budget back.
    static std::size_t setLayerBudget(std::size_t bytes);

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
    void coupling(double x, double y, double angle);
    // A five-groove pulley: rim, grooves, face and web; then spokes; then hub.
    void pulleyBody(double x, double r);
    void pulleySpokes(double x, double r, double angle);
    void pulleyHub(double x);
    void drawBelts(bool turning, double phase);
    void mirroredAlternator();
    void _mirroredAlternator();

    void gateBoxes();
    void captions();

private:
    struct Frame {
        double originX = 0, originY = 0, originZ = 0, unit = 1;
        bool mirrored = false;
    };

    // Parts that depend on neither snapshot nor phase (or on the snapshot
    // values in `key` only) are collected with `still` and composited as one
    // image per run of consecutive still parts; `flush` closes a run before
    // anything that moves is drawn. Without layering both simply draw.
    // `key` holds every value the part depends on besides the call site.
    struct CalloutCard {
        QString label;
        QString valueText;
        double k = 1; // enlargement, so the figure stays legible in small boxes
        QRectF rect;
    };
    CalloutCard calloutCard(int index, const char* name, QPointF cardTopLeft) const;

    void still(std::vector<double> key, std::function<void()> draw,
               std::source_location site = std::source_location::current());
    void flush();
    void resetFrame() { frame_ = Frame{}; }

    PlantSnapshot snapshot_;
    double phase_;
    QPainter* canvas_ = nullptr;
    Frame frame_;
    double fitScale_ = 1;

    bool layering_ = false;
    int layerIndex_ = 0;
    QRect layerArea_;          // device pixels the layers may cover, before the shift
    QPoint layerShift_;        // whole device pixels the layers are composited at
    QTransform deviceTransform_; // design units to device pixels, before the shift
    QTransform toDevice_;        // world transform that makes drawing device-exact
    std::vector<double> pendingKey_;
    std::vector<std::function<void()>> pending_;
};

// The class the mechanical page instantiates.
class MechanicalPainter : public CrossflowPainter {
public:
    using CrossflowPainter::CrossflowPainter;
};

} // namespace talvero
