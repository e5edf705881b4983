#include "ui/drawings/paint_reach.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPen>
#include <QTextItem>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvero {

namespace {

// An antialiased edge touches the pixel beyond the one it ends in; one more
// for the rounding of the rasterizer's fixed-point coordinates.
constexpr double kEdgeMargin = 2;

} // namespace

class ReachEngine final : public QPaintEngine {
public:
    ReachEngine() : QPaintEngine(AllFeatures) {}

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return User; }

    void updateState(const QPaintEngineState& changed) override {
        if (changed.state() & DirtyTransform)
            transform_ = changed.transform();
        if (changed.state() & DirtyPen)
            pen_ = changed.pen();
    }

    // A filled shape lies within its outline's bounds whatever the brush;
    // the pen adds its reach around them.
    void drawPath(const QPainterPath& path) override { add(path.controlPointRect(), true); }
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
        add(boundsOf(points, count), true);
    }
    void drawPoints(const QPointF* points, int count) override {
        add(boundsOf(points, count), true);
    }
    void drawLines(const QLineF* lines, int count) override {
        for (int i = 0; i < count; ++i)
            add(QRectF(lines[i].p1(), lines[i].p2()).normalized(), true);
    }
    void drawRects(const QRectF* rects, int count) override {
        for (int i = 0; i < count; ++i)
            add(rects[i].normalized(), true);
    }
    void drawEllipse(const QRectF& rect) override { add(rect.normalized(), true); }
    void drawPixmap(const QRectF& rect, const QPixmap&, const QRectF&) override {
        add(rect.normalized(), false);
    }
    void drawImage(const QRectF& rect, const QImage&, const QRectF&,
                   Qt::ImageConversionFlags) override {
        add(rect.normalized(), false);
    }
    void drawTiledPixmap(const QRectF& rect, const QPixmap&, const QPointF&) override {
        add(rect.normalized(), false);
    }
    // Glyphs may overhang their advances and their line box (italics, accents,
    // wide bearings): by up to the line's height on every side.
    void drawTextItem(const QPointF& origin, const QTextItem& item) override {
        const double height = std::max(0.0, item.ascent() + item.descent());
        add(QRectF(origin.x() - height, origin.y() - item.ascent() - height,
                   std::max(0.0, item.width()) + 2 * height, 3 * height),
            false);
    }

    QRect reach;

private:
    static QRectF boundsOf(const QPointF* points, int count) {
        if (count <= 0)
            return {};
        double left = points[0].x(), right = left, top = points[0].y(), bottom = top;
        for (int i = 1; i < count; ++i) {
            left = std::min(left, points[i].x());
            right = std::max(right, points[i].x());
            top = std::min(top, points[i].y());
            bottom = std::max(bottom, points[i].y());
        }
        return QRectF(QPointF(left, top), QPointF(right, bottom));
    }

    // How far the pen's stroke may reach beyond the line it follows, in the
    // pen's own units: half its width, times what a join or a cap may add.
    double strokeReach() const {
        if (pen_.style() == Qt::NoPen)
            return 0;
        double factor = 1;
        if (pen_.capStyle() == Qt::SquareCap)
            factor = std::numbers::sqrt2;
        if (pen_.joinStyle() == Qt::MiterJoin || pen_.joinStyle() == Qt::SvgMiterJoin)
            factor = std::max(factor, 2 * pen_.miterLimit());
        const double width =
            pen_.isCosmetic() || pen_.widthF() == 0 ? std::max(1.0, pen_.widthF()) : pen_.widthF();
        return width / 2 * factor;
    }

    void add(QRectF rect, bool stroked) {
        if (!std::isfinite(rect.left()) || !std::isfinite(rect.top()) ||
            !std::isfinite(rect.right()) || !std::isfinite(rect.bottom()))
            return;
        const double pen = stroked ? strokeReach() : 0;
        const bool cosmetic = pen_.isCosmetic() || pen_.widthF() == 0;
        if (!cosmetic)
            rect.adjust(-pen, -pen, pen, pen);
        QRectF device = transform_.mapRect(rect);
        const double margin = kEdgeMargin + (cosmetic ? pen : 0);
        device.adjust(-margin, -margin, margin, margin);
        // Far outside any image: kept within what a QRect holds.
        constexpr double kFar = 1 << 28;
        device &= QRectF(-kFar, -kFar, 2 * kFar, 2 * kFar);
        if (device.isEmpty())
            return;
        const QRect pixels(QPoint(static_cast<int>(std::floor(device.left())),
                                  static_cast<int>(std::floor(device.top()))),
                           QPoint(static_cast<int>(std::ceil(device.right())),
                                  static_cast<int>(std::ceil(device.bottom()))));
        reach |= pixels;
    }

    QTransform transform_;
    QPen pen_;
};

PaintReach::PaintReach(QSize size) : size_(size), engine_(std::make_unique<ReachEngine>()) {}

PaintReach::~PaintReach() = default;

QRect PaintReach::reach() const {
    return engine_->reach;
}

QPaintEngine* PaintReach::paintEngine() const {
    return engine_.get();
}

int PaintReach::metric(PaintDeviceMetric metric) const {
    // The resolution of an image made now, so that a font set on a painter
    // here resolves (and a laid-out text matches it) as over an image.
    const QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    switch (metric) {
    case PdmWidth:
        return size_.width();
    case PdmHeight:
        return size_.height();
    case PdmWidthMM:
        return qRound(size_.width() * 25.4 / image.logicalDpiX());
    case PdmHeightMM:
        return qRound(size_.height() * 25.4 / image.logicalDpiY());
    case PdmNumColors:
        return 0;
    case PdmDepth:
        return 32;
    case PdmDpiX:
        return image.logicalDpiX();
    case PdmDpiY:
        return image.logicalDpiY();
    case PdmPhysicalDpiX:
        return image.physicalDpiX();
    case PdmPhysicalDpiY:
        return image.physicalDpiY();
    case PdmDevicePixelRatio:
        return 1;
    case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
    }
    return 0;
}

} // namespace talvero
