/*
 * Pre-renders still shapes, moving discs and texts, so that a repaint mostly blits images and
 * draws laid-out text. A layer is rendered once at full size, cut into runs of non-empty tiles,
 * and later composited only where its runs meet the rectangles that repaintedRects reports. Disc
 * images and text layouts are made on first use and looked up afterwards. The pixels match direct
 * drawing only on painters that layersFit accepts, so that test comes before the layers are used.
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

// The tolerance absorbs rounding left by multiplied transforms, so an offset of 11.9999999 still
// counts as whole.
bool isWhole(double v) {
    return std::abs(v - std::round(v)) < 1e-6;
}

} // namespace

SparseLayer::SparseLayer(const QSizeF& size, double dpr, const std::function<void(QPainter&)>& draw)
    : dpr_(dpr) {
    // Rounded up so that a partly covered last pixel is kept. The 1e-6 keeps floating-point noise
    // from adding an empty column: 100 × 1.1 comes out just above 110 and would otherwise become
    // 111.
    const QSize pixels(int(std::ceil(size.width() * dpr - 1e-6)),
                       int(std::ceil(size.height() * dpr - 1e-6)));
    // An empty size still gets one pixel, since a painter cannot begin on a null image.
    QImage image(pixels.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        // Scoped so that painting has ended before the pixels are scanned below.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter);
    }
    // Only the runs are kept: most of the area is empty.
    auto keep = [&](int left, int top, int runWidth, int rows) {
        QImage run = image.copy(left, top, runWidth, rows);
        run.setDevicePixelRatio(dpr);
        const QRectF at(QPointF(left / dpr, top / dpr), QSizeF(runWidth / dpr, rows / dpr));
        runs_.push_back({at, std::move(run)});
    };
    const int width = image.width();
    const int height = image.height();
    const int columns = (width + kTile - 1) / kTile;
    for (int top = 0; top < height; top += kTile) {
        // Recorded even if the row turns out empty; its start then equals the next row's, giving
        // an empty range.
        rowStarts_.push_back(runs_.size());
        const int rows = std::min(kTile, height - top);
        int runStart = -1;
        // One step past the last column closes a run that reaches the right edge.
        for (int column = 0; column <= columns; ++column) {
            const int left = column * kTile;
            bool used = false;
            if (column < columns) {
                const int right = std::min(left + kTile, width);
                for (int y = top; y < top + rows && !used; ++y) {
                    const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
                    // In premultiplied ARGB a fully transparent pixel is zero, so one compare per
                    // pixel is enough.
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
                // With width 100 there are 4 columns. If tiles 1 to 3 are used, the run starts at
                // 32 and closes at column 4, where left is 128; clamped to 100, it is 68 pixels
                // wide.
                keep(runStart, top, std::min(left, width) - runStart, rows);
                runStart = -1;
            }
        }
    }
    // The end marker lets a lookup of the row after the last one work without a special case.
    rowStarts_.push_back(runs_.size());
}

void SparseLayer::composite(QPainter& painter, std::span<const QRectF> visible) const {
    // Each run outside what is repainted would cost a call that draws nothing.
    // A single part looks only at the rows of tiles it crosses.
    std::size_t first = 0;
    std::size_t last = runs_.size();
    if (visible.size() == 1) {
        // Clamped while still a double, because the unbounded rectangle of repaintedRects reaches
        // far below zero and past the image, and a negative value must not be cast to an unsigned
        // index.
        const auto row = [&](double y) {
            return std::size_t(
                std::clamp(std::floor(y * dpr_ / kTile), 0.0, double(rowStarts_.size() - 1)));
        };
        first = rowStarts_[row(visible.front().top())];
        // One row further than the bottom edge, as the range is half-open. At ratio 2, a part from
        // y 20 to 40 spans device rows 40 to 80, so tile rows 1 and 2, ending at the start of row
        // 3.
        last = rowStarts_[std::min(row(visible.front().bottom()) + 1, rowStarts_.size() - 1)];
    }
    for (std::size_t i = first; i < last; ++i) {
        const Run& run = runs_[i];
        // A run meeting several parts is still drawn once; blending it twice would darken its
        // translucent edges.
        if (std::any_of(visible.begin(), visible.end(),
                        [&](const QRectF& part) { return overlap(part, run.at); }))
            painter.drawImage(run.at.topLeft(), run.pixels);
    }
}

std::vector<QRectF> repaintedRects(const QPainter& painter) {
    std::vector<QRectF> rects;
    if (const QPaintEngine* engine = painter.paintEngine()) {
        // The system clip is in device pixels, so it is mapped back to the painter's coordinates.
        const QTransform toLogical = painter.deviceTransform().inverted();
        for (const QRect& rect : engine->systemClip())
            rects.push_back(toLogical.mapRect(QRectF(rect)));
    }
    // No system clip means no limit, which one huge rectangle stands for.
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
    // May be empty, when the two clips do not meet.
    return within;
}

void drawPlacedTexts(QPainter& painter, std::span<const PlacedText* const> texts,
                     std::span<const QRectF> visible) {
    for (const PlacedText* text : texts) {
        // A text that lies wholly outside what is repainted is passed over.
        if (std::none_of(visible.begin(), visible.end(),
                         [&](const QRectF& part) { return overlap(part, text->reach); }))
            continue;
        painter.setPen(text->colour);
        painter.setFont(text->font);
        painter.drawStaticText(text->at, text->text);
    }
}

std::size_t SparseLayer::bytes() const {
    std::size_t total = 0;
    for (const Run& run : runs_)
        total += static_cast<std::size_t>(run.pixels.sizeInBytes());
    return total;
}

// A radius of 3.2 gives a pad of 5 and an image 11 pixels wide, leaving room for the sub-pixel
// shift and the antialiased rim.
DiscSprites::DiscSprites(double radius, const QColor& colour)
    : radius_(radius), colour_(colour), pad_(int(std::ceil(radius)) + 1),
      images_(std::size_t(kSteps) * kSteps) {}

namespace {

// The whole pixel a coordinate lies in, and the nearest step within it.
void place(double v, int& pixel, int& step) {
    pixel = int(std::floor(v));
    step = int(std::lround((v - pixel) * DiscSprites::kSteps));
    // Rounding can reach the next pixel: 12.97 gives step 8 of pixel 12, which becomes step 0 of
    // pixel 13. Without the carry the image index would run into another entry.
    if (step == DiscSprites::kSteps) {
        ++pixel;
        step = 0;
    }
}

} // namespace

// Uses the same rounding and pad as draw, so the rectangle is exactly the one the image covers.
QRectF DiscSprites::reach(QPointF centre) const {
    int x = 0, y = 0, stepX = 0, stepY = 0;
    place(centre.x(), x, stepX);
    place(centre.y(), y, stepY);
    const int side = 2 * pad_ + 1;
    return QRectF(x - pad_, y - pad_, side, side);
}

void DiscSprites::draw(QPainter& painter, QPointF centre) {
    int x = 0, y = 0, stepX = 0, stepY = 0;
    place(centre.x(), x, stepX);
    place(centre.y(), y, stepY);
    QImage& image = images_[std::size_t(stepY) * kSteps + std::size_t(stepX)];
    if (image.isNull()) {
        const int side = 2 * pad_ + 1;
        image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter disc(&image);
        disc.setRenderHint(QPainter::Antialiasing);
        disc.setPen(Qt::NoPen);
        disc.setBrush(colour_);
        disc.drawEllipse(QPointF(pad_ + double(stepX) / kSteps, pad_ + double(stepY) / kSteps),
                         radius_, radius_);
        ++renders_;
    }
    // A whole-pixel position keeps the image from being resampled; the fraction is already in the
    // rendered disc.
    painter.drawImage(QPoint(x - pad_, y - pad_), image);
}

std::size_t DiscSprites::bytes() const {
    std::size_t total = 0;
    for (const QImage& image : images_)
        total += static_cast<std::size_t>(image.sizeInBytes());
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

const QStaticText& TextLayouts::layout(const QString& text, int pixelSize) {
    Key key(pixelSize, text);
    auto it = texts_.find(key);
    if (it != texts_.end())
        return it->second;
    ++misses_;
    // Hits do not renew a text's place in the queue. An evicted layout's reference dies here, so
    // callers must not hold one across later calls.
    if (texts_.size() >= capacity_ && !order_.empty()) {
        texts_.erase(order_.front());
        order_.pop_front();
    }
    QStaticText laidOut(text);
    laidOut.setTextFormat(Qt::PlainText);
    laidOut.prepare(QTransform(), font(pixelSize));
    // Queued before the key is moved into the map.
    order_.push_back(key);
    return texts_.emplace(std::move(key), std::move(laidOut)).first->second;
}

bool layersFit(const QPainter& painter) {
    if (!painter.device() || !painter.testRenderHint(QPainter::Antialiasing) ||
        painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    const double dpr = painter.device()->devicePixelRatioF();
    const QTransform t = painter.deviceTransform();
    // Rotation, shear, extra scaling and fractional offsets are refused: at ratio 1.5, a shift of
    // 3 units lands on 4.5 pixels and fails.
    return t.type() <= QTransform::TxScale && std::abs(t.m11() - dpr) < 1e-9 &&
           std::abs(t.m22() - dpr) < 1e-9 && isWhole(t.dx()) && isWhole(t.dy());
}

} // namespace talvero
