#pragma once
// Pre-rendered layers of a drawing: an image of the whole paint area that is
// composited tile run by tile run, skipping the empty parts, so that a layer
// costs in proportion to what it shows rather than to the window size.

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRectF>
#include <QSizeF>
#include <QStaticText>
#include <deque>
#include <functional>
#include <map>
#include <vector>

class QPainter;

namespace talvero {

class SparseLayer {
public:
    // Renders `draw` (given a fresh antialiased painter in logical coordinates)
    // into a transparent ARGB32 premultiplied image of `size` at `dpr`.
    SparseLayer(const QSizeF& size, double dpr, const std::function<void(QPainter&)>& draw);

    // Composites the layer at the painter's logical origin.
    void composite(QPainter& painter) const;
    // Memory the kept runs take.
    std::size_t bytes() const;

private:
    // A horizontal run of tiles that hold paint, at its device-pixel position.
    struct Run {
        QPoint at;
        QImage pixels;
    };
    double dpr_;
    std::vector<Run> runs_;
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

// What a paint may change (a repaint of part of a widget clips to that part,
// often several rectangles), in the painter's current coordinates: the
// system clip within the painter's own clip, everywhere without either.
std::vector<QRectF> repaintedRects(const QPainter& painter);

// True when images rendered at the painter's device pixel ratio land on whole
// device pixels and blend exactly as direct drawing would.
bool layersFit(const QPainter& painter);

} // namespace talvero
