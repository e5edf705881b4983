#pragma once
// Pre-rendered layers of a drawing: an image of the whole paint area that is
// composited tile run by tile run, skipping the empty parts, so that a layer
// costs in proportion to what it shows rather than to the window size.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRectF>
#include <QSizeF>
#include <QStaticText>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

class QPainter;

namespace talvero {

class SparseLayer {
public:
    // Renders `draw` (given a fresh antialiased painter in logical coordinates)
    // into a transparent ARGB32 premultiplied image of `size` at `dpr`.
    SparseLayer(const QSizeF& size, double dpr, const std::function<void(QPainter&)>& draw);

    // Composites the layer at the painter's logical origin; only its runs that
    // meet `visible` (logical rectangles, as repaintedRects gives them).
    void composite(QPainter& painter, std::span<const QRectF> visible) const;
    // Memory the kept runs take.
    std::size_t bytes() const;

private:
    // A horizontal run of tiles that hold paint, at its place in logical
    // coordinates (on whole device pixels).
    struct Run {
        QRectF at;
        QImage pixels;
    };
    double dpr_;
    std::vector<Run> runs_;              // by row of tiles, then left to right
    std::vector<std::size_t> rowStarts_; // the first run of each row, and the end
};

// A filled antialiased disc of one radius and colour, rendered once at each of
// kSteps × kSteps sub-pixel offsets, so that a moving dot costs one small
// image rather than a path filled anew on every frame. A disc stands at the
// nearest step: at most half a step (1/16 of a device pixel) on each axis from
// where it was asked for, well under what it moves between two frames.
class DiscSprites {
public:
    static constexpr int kSteps = 8;

    // `radius` in device pixels.
    DiscSprites(double radius, const QColor& colour);

    double radius() const { return radius_; }
    const QColor& colour() const { return colour_; }

    // Paints the disc centred at `centre`. The painter's coordinates must be
    // the device's pixels (a world transform of its device transform's inverse).
    void draw(QPainter& painter, QPointF centre);
    // The device pixels a disc centred at `centre` may paint.
    QRectF reach(QPointF centre) const;

    // Images rendered so far, and the memory they take.
    std::size_t renders() const { return renders_; }
    std::size_t bytes() const;

private:
    double radius_;
    QColor colour_;
    int pad_;                    // pixels from an image's edge to the pixel its disc is centred in
    std::vector<QImage> images_; // by step, y major; rendered when first drawn
    std::size_t renders_ = 0;
};

// Laid-out texts kept between paints, so that a steady picture does no text
// layout. Holds at most `capacity` texts and forgets the oldest first.
class TextLayouts {
public:
    explicit TextLayouts(std::size_t capacity = 256) : capacity_(capacity) {}

    // The font of the drawings' texts at `pixelSize`.
    const QFont& font(int pixelSize);
    // `text` laid out in font(pixelSize).
    const QStaticText& layout(const QString& text, int pixelSize);

    std::size_t misses() const { return misses_; }

private:
    using Key = std::pair<int, QString>;
    std::size_t capacity_;
    std::map<int, QFont> fonts_;
    std::map<Key, QStaticText> texts_;
    std::deque<Key> order_;
    std::size_t misses_ = 0;
};

// A laid-out text at its place, drawn again on every paint without being
// looked up: `reach` is where its glyphs may paint (its box and a margin for
// glyphs that reach past it), in the same coordinates as `at`.
struct PlacedText {
    QPointF at; // top-left corner
    QRectF reach;
    QFont font;
    QColor colour;
    QStaticText text;
};

// Draws those of `texts` that meet one of `visible` (rectangles in the
// painter's current coordinates).
void drawPlacedTexts(QPainter& painter, std::span<const PlacedText* const> texts,
                     std::span<const QRectF> visible);

// Whether two rectangles of positive size overlap: QRectF::intersects for the
// loops of every frame, which ask it hundreds of times.
inline bool overlap(const QRectF& a, const QRectF& b) {
    return a.left() < b.right() && b.left() < a.right() && a.top() < b.bottom() &&
           b.top() < a.bottom();
}

// What a paint may change (a repaint of part of a widget clips to that part,
// often several rectangles), in the painter's current coordinates: the
// system clip within the painter's own clip, everywhere without either.
std::vector<QRectF> repaintedRects(const QPainter& painter);

// True when images rendered at the painter's device pixel ratio land on whole
// device pixels and blend exactly as direct drawing would.
bool layersFit(const QPainter& painter);

} // namespace talvero
