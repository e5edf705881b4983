#pragma once
// Where a drawing would paint, without painting it: a paint device that draws
// nothing and keeps the rectangle of device pixels a raster painter with the
// same transform, pens and calls could touch. The rectangle is conservative:
// strokes count with their widths, miter joins and square caps at their
// longest, texts with their whole line box and a glyph's height around it,
// every shape with a margin for antialiasing and rounding; clips are not
// taken off. Finding it costs the drawing's geometry, not its pixels.
//
// Reentrant: a device and the painter on it belong to one thread at a time.

#include <QPaintDevice>
#include <QRect>
#include <QSize>
#include <memory>

namespace talvero {

class ReachEngine;

class PaintReach : public QPaintDevice {
public:
    // A device of `size` pixels, with a raster image's resolution, so that
    // fonts set on a painter over it resolve as they do over an image.
    explicit PaintReach(QSize size);
    ~PaintReach() override;
    PaintReach(const PaintReach&) = delete;
    PaintReach& operator=(const PaintReach&) = delete;

    // Every pixel painted so far lies within; empty when nothing was drawn.
    // Not cut to the device's size.
    QRect reach() const;

    QPaintEngine* paintEngine() const override;

protected:
    int metric(PaintDeviceMetric metric) const override;

private:
    QSize size_;
    std::unique_ptr<ReachEngine> engine_;
};

} // namespace talvero
