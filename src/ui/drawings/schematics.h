#pragma once
// The three-phase one-line diagram of the unit's electrical path. Paints onto
// any QPainter for a given size, so pages, the PNG renderer and benchmarks
// share one code path.

#include "model/plant.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QString>
#include <array>
#include <vector>

class QPainter;

namespace talvero {

class TextLayouts;
struct PlacedText;

// The primitives of the diagram on one canvas. Borrows the painter for one paint.
class Drawing {
public:
    static inline const QColor kInk{0xE5, 0xEE, 0xF7};

    // With `layouts`, texts are laid out once and kept there; without, on every
    // call. With `placed` as well, texts are not drawn but laid out and kept
    // there at their places, to be drawn on later paints (drawPlacedTexts).
    explicit Drawing(QPainter& painter, TextLayouts* layouts = nullptr,
                     std::vector<PlacedText>* placed = nullptr)
        : canvas(painter), layouts_(layouts), placed_(placed) {}

    // A stroke with rounded caps.
    void line(QPointF a, QPointF b, const QColor& color, double width);
    // Text in "Inter" of `size` design units, its top-left corner at (x, y).
    void text(const QString& text, double x, double y, double size, const QColor& color = kInk);
    // A filled rounded box (radius 12) in the diagram's panel colour.
    void rect(const QRectF& rectangle);

    QPainter& canvas;

private:
    TextLayouts* layouts_;
    std::vector<PlacedText>* placed_;
};

// What the diagram shows of a snapshot: liveness of every conductor piece and
// the devices' states. Two snapshots with equal states draw the same picture
// apart from the moving dots.
struct ElectricalState {
    std::array<std::array<bool, 6>, 3> segmentLive{}; // [phase A..C][S0..S5]
    std::array<bool, 3> lowSideLive{};
    std::array<bool, 3> highSideLive{};
    std::array<bool, 4> closed{}; // in switchLabels order
    std::array<bool, 4> known{};

    static ElectricalState of(const PlantSnapshot& snapshot);
    bool operator==(const ElectricalState&) const = default;
};

// Paints the diagram in its 1000 × 480 design frame, fitted into the given size
// (centred horizontally, aligned to the top). Leaves the painter's state as it
// found it. Not for concurrent use from several threads: the layer cache below
// is shared by all instances and guarded only against re-entry on one thread.
class ElectricalPainter {
public:
    // `phase` is in turns; only its fractional part matters.
    ElectricalPainter(PlantSnapshot snapshot, double phase);

    void paint(QPainter& painter, const QSizeF& size);
    // The page builds a new painter on every animation tick.
    bool shouldRepaint(const ElectricalPainter&) const { return true; }

    // The part of the diagram in `size` that differs between the phases `from`
    // and `to`: the moving dots at both places on every live segment. Empty
    // when the dots stand where they stood, or no conductor is live.
    QRegion changedBetween(const QSizeF& size, double from, double to) const;
    // Whether the two snapshots draw the same diagram at any one phase.
    static bool samePicture(const PlantSnapshot& a, const PlantSnapshot& b);

    const PlantSnapshot& snapshot() const { return snapshot_; }
    double phase() const { return phase_; }

    // The shapes that do not move are kept as two images of the current size and
    // state: one of all of them but where the dots run, and one of what lies
    // over the dots there; texts are laid out and placed once, and only those
    // within the repainted part are drawn. Painters whose transform is not
    // pixel-aligned (or without antialiasing) draw the shapes directly.
    // Switching the layers off makes every paint draw the shapes directly, for
    // comparisons (and empties the caches).
    //
    // On a pixel-aligned painter the moving dots are blitted from DiscSprites,
    // with or without the layers, so that a repaint of part of the diagram and
    // a whole one put them on the very same pixels; on any other painter they
    // are filled as paths at their exact places.
    static void setLayerCacheEnabled(bool enabled);
    // Texts laid out so far by all painters; a steady picture adds none.
    static std::size_t textLayoutMisses();
    // Layer images made so far (a steady or merely scrolled picture makes none),
    // and the memory the kept ones take.
    static std::size_t layerRenders();
    static std::size_t layerCacheBytes();
    // Dot images rendered so far; a picture whose dots keep moving stops adding
    // any once it has shown each sub-pixel step.
    static std::size_t dotRenders();

private:
    PlantSnapshot snapshot_;
    double phase_;
    ElectricalState state_; // what the snapshot shows, worked out once
};

} // namespace talvero
