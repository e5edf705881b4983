/*
 * Renders a drawing once into a transparent image, cuts that into horizontal runs of non-empty
 * tiles, and later blits just the runs that meet the area being repainted. The SparseLayer
 * constructor renders and cuts; composite() blits, asking repaintedRects() for the area in logical
 * coordinates. layersFit() tells a caller beforehand whether such images would match direct
 * drawing on a given painter. TextLayouts is independent of the layers and keeps prepared texts so
 * that repeated paints skip their layout.
 */
#include "ui/drawings/schematics_layers.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace talvero {

namespace {

// Small enough that thin conductors do not drag in much empty area, large
// enough that the number of blits stays low.
constexpr int kTile = 32;

bool isWhole(double v) {
    return std::abs(v - std::round(v)) < 1e-6;
}

} // namespace

SparseLayer::SparseLayer(const QSizeF& size, double dpr, const std::function<void(QPainter&)>& draw)
    : dpr_(dpr) {
    // Rounding up keeps a partly covered last pixel: 333.5 at ratio 1.5 gives 500.25, hence 501.
    // Taking off 1e-6 first stops rounding noise just above a whole number from adding a pixel.
    const QSize pixels(int(std::ceil(size.width() * dpr - 1e-6)),
                       int(std::ceil(size.height() * dpr - 1e-6)));
    // An empty size still gets one pixel, because QPainter cannot paint on a null image.
    QImage image(pixels.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter);
    }
    // Only the runs are kept: most of the area is empty.
    auto keep = [&](int left, int top, int runWidth, int rows) {
        QImage run = image.copy(left, top, runWidth, rows);
        run.setDevicePixelRatio(dpr);
        runs_.push_back({QPoint(left, top), std::move(run)});
    };
    const int width = image.width();
    const int height = image.height();
    const int columns = (width + kTile - 1) / kTile;
    for (int top = 0; top < height; top += kTile) {
        const int rows = std::min(kTile, height - top);
        int runStart = -1;
        // One step past the last column closes a run that reaches the right edge.
        for (int column = 0; column <= columns; ++column) {
            const int left = column * kTile;
            bool used = false;
            if (column < columns) {
                const int right = std::min(left + kTile, width);
                for (int y = top; y < top + rows && !used; ++y) {
                    // A fully transparent premultiplied pixel is zero as a whole word, so one
                    // comparison finds paint of any colour.
                    const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
                    for (int x = left; x < right; ++x)
                        if (line[x] != 0) {
                            used = true;
                            break;
                        }
                }
            }
            if (used && runStart < 0)
                runStart = left;
            if (!used && runStart >= 0) {
                // The closing step can lie beyond the image: at width 70 there are 3 columns, so
                // left is 96 and a run begun at 32 is cut to 38 pixels.
                keep(runStart, top, std::min(left, width) - runStart, rows);
                runStart = -1;
            }
        }
    }
}

void SparseLayer::composite(QPainter& painter) const {
    // Each run outside what is repainted would cost a call that draws nothing.
    const std::vector<QRectF> visible = repaintedRects(painter);
    for (const Run& run : runs_) {
        // Runs are stored in device pixels; at ratio 2, one at pixel 64 goes to logical 32.
        const QRectF at(QPointF(run.at.x() / dpr_, run.at.y() / dpr_),
                        QSizeF(run.pixels.width() / dpr_, run.pixels.height() / dpr_));
        if (std::any_of(visible.begin(), visible.end(),
                        [&](const QRectF& part) { return part.intersects(at); }))
            painter.drawImage(at.topLeft(), run.pixels);
    }
}

std::vector<QRectF> repaintedRects(const QPainter& painter) {
    std::vector<QRectF> rects;
    if (const QPaintEngine* engine = painter.paintEngine()) {
        const QTransform toLogical = painter.deviceTransform().inverted();
        for (const QRect& rect : engine->systemClip())
            rects.push_back(toLogical.mapRect(QRectF(rect)));
    }
    // An empty system clip means no restriction, so a practically unbounded rectangle stands in
    // for it.
    if (rects.empty())
        rects.push_back(QRectF(QPointF(-1e9, -1e9), QPointF(1e9, 1e9)));
    if (!painter.hasClipping())
        return rects;
    // The painter's own clip, as whole units of the current coordinates: a
    // unit wider on each side, so that rounding loses nothing it holds.
    std::vector<QRectF> within;
    for (const QRect& clip : painter.clipRegion()) {
        const QRectF wider = QRectF(clip).adjusted(-1, -1, 1, 1);
        for (const QRectF& rect : rects)
            if (const QRectF both = rect & wider; !both.isEmpty())
                within.push_back(both);
    }
    // Empty when the two clips do not meet; composite() then draws nothing.
    return within;
}

std::size_t SparseLayer::bytes() const {
    std::size_t total = 0;
    for (const Run& run : runs_)
        total += static_cast<std::size_t>(run.pixels.sizeInBytes());
    return total;
}

const QFont& TextLayouts::font(int pixelSize) {
    auto it = fonts_.find(pixelSize);
    if (it == fonts_.end()) {
        QFont font(QStringLiteral("Inter"));
        font.setPixelSize(pixelSize);
        // Unhinted outlines scale evenly with the fitted drawing.
        font.setHintingPreference(QFont::PreferNoHinting);
        it = fonts_.emplace(pixelSize, font).first;
    }
    return it->second;
}

// Eviction follows insertion order, which a hit does not change. The returned reference lasts
// until a later miss evicts its entry, so use it before asking for more texts.
const QStaticText& TextLayouts::layout(const QString& text, int pixelSize) {
    Key key(pixelSize, text);
    auto it = texts_.find(key);
    if (it != texts_.end())
        return it->second;
    ++misses_;
    if (texts_.size() >= capacity_ && !order_.empty()) {
        texts_.erase(order_.front());
        order_.pop_front();
    }
    QStaticText laidOut(text);
    laidOut.setTextFormat(Qt::PlainText);
    laidOut.prepare(QTransform(), font(pixelSize));
    order_.push_back(key);
    return texts_.emplace(std::move(key), std::move(laidOut)).first->second;
}

bool layersFit(const QPainter& painter) {
    // A layer blends as one image, so at opacity 0.5 overlapping shapes would not show through
    // each other as they do when drawn directly.
    if (!painter.device() || !painter.testRenderHint(QPainter::Antialiasing) ||
        painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    const double dpr = painter.device()->devicePixelRatioF();
    const QTransform t = painter.deviceTransform();
    // Rotation, shear and any scale other than the pixel ratio would resample the images. At ratio
    // 1.5, a logical offset of 2 gives 3 pixels and passes, while 3 gives 4.5 and fails.
    return t.type() <= QTransform::TxScale && std::abs(t.m11() - dpr) < 1e-9 &&
           std::abs(t.m22() - dpr) < 1e-9 && isWhole(t.dx()) && isWhole(t.dy());
}

} // namespace talvero
