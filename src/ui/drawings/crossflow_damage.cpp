// What of the crossflow drawing changes with the phase, and whether two
// readings draw the same picture: so that a widget repaints only what moves
// over its still layers, and nothing at all while the picture stands still.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_parts.h"

#include <QRectF>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvero {

namespace {

// The turbine is drawn in a local frame at this world origin.
constexpr double kTurbineX = 500;
constexpr double kTurbineY = 420;
constexpr double kTurbineZ = 50;
// Antialiased edges reach into the next pixel; a little more for rounding.
constexpr int kMarginPx = 2;

// Extent in design units, grown point by point.
struct Extent {
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    void add(QPointF point, double reach = 0) {
        left = std::min(left, point.x() - reach);
        right = std::max(right, point.x() + reach);
        top = std::min(top, point.y() - reach);
        bottom = std::max(bottom, point.y() + reach);
    }
    QRectF rect() const { return QRectF(QPointF(left, top), QPointF(right, bottom)); }
};

// The discs of radius r about the axis (x, z) in the planes y0 and y1 and what
// lies between them: a circle in a plane of constant y projects to an ellipse
// 0.866 r wide and 1.118 r high on either side of its centre.
QRectF cylinder(double x, double y0, double y1, double z, double r) {
    const double halfWidth = 0.8660254 * r;
    const double halfHeight = std::sqrt(1.25) * r;
    Extent extent;
    for (double y : {y0, y1}) {
        const QPointF c = CrossflowGeometry::project(x, y, z);
        extent.add(c + QPointF(halfWidth, halfHeight));
        extent.add(c - QPointF(halfWidth, halfHeight));
    }
    return extent.rect();
}

double turnFraction(bool turning, double phase) {
    return turning && std::isfinite(phase) ? phase - std::floor(phase) : 0;
}

bool sameValue(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0; // a missing value matches itself
}

} // namespace

QRegion CrossflowPainter::changedBetween(const QSizeF& size, double from, double to) const {
    const double rpm = snapshot_.turbineRpm();
    const bool turning = snapshot_.running && std::isfinite(rpm) && rpm > 0;
    // Exactly as the painting takes the phase: what does not turn stands at 0.
    if (turnFraction(turning, from) == turnFraction(turning, to))
        return {};
    const CrossflowFit fit = crossflowFit(size);
    if (!(fit.scale > 0) || !std::isfinite(fit.scale))
        return {};

    std::vector<QRectF> zones;
    // The runner's axial and curved blades, between its two discs.
    zones.push_back(cylinder(kTurbineX + 200, kTurbineY - 2, kTurbineY + 282, kAxisZ, 98));
    // Couplings: rim, bars with their round caps, and bolts.
    for (const auto& [x, y] : {std::pair{700.0, 360.0}, {1000.0, -220.0}})
        zones.push_back(cylinder(x, y - 17, y + 17, kAxisZ, 54));
    // Pulley spokes, out to 0.7 R plus half their width.
    zones.push_back(cylinder(700, 46, 46, kAxisZ, 0.7 * 96 + 6));
    zones.push_back(cylinder(1000, 46, 46, kAxisZ, 0.7 * 19.2 + 2));
    // Belt marks, anywhere along the spans of the five belts.
    for (const auto& [large, small] : CrossflowGeometry::beltTangents()) {
        Extent span;
        for (double y : {58.0, 82.0}) {
            const QPointF a = CrossflowGeometry::project(large.x(), y, large.y());
            const QPointF b = CrossflowGeometry::project(small.x(), y, small.y());
            // A mark is 1/100 of the span long and may start at its very end.
            span.add(a, 1.5);
            span.add(a + 1.01 * (b - a), 1.5);
        }
        zones.push_back(span.rect());
    }
    // Water streaks, in the channels that carry water.
    for (int n = 1; n <= 2; ++n) {
        const double opening = n == 1 ? snapshot_.channel1OpenPct : snapshot_.channel2OpenPct;
        const double flow = n == 1 ? snapshot_.channel1Flow : snapshot_.channel2Flow;
        if (!snapshot_.running || !std::isfinite(opening) || !std::isfinite(flow) ||
            !(std::clamp(flow / 0.4, 0.0, 1.0) > 0))
            continue;
        const double y0 = n == 1 ? 0 : 145;
        const double y1 = n == 1 ? 145 : 290;
        const GateLinkage linkage(opening);
        const double gap = linkage.gap();
        const std::array<QPointF, 6> centres{{{-45, 250},
                                              {78, 246},
                                              {linkage.tip().x() + 3,
                                               GateLinkage::throatBottom() + gap / 2},
                                              {258, 155},
                                              {170, 76},
                                              {228, -7}}};
        const auto at = [](QPointF q, double y) {
            return CrossflowGeometry::project(kTurbineX + q.x(), kTurbineY + y,
                                              kTurbineZ + q.y());
        };
        // A streak is 0.06 of its segment long and may start anywhere on it.
        Extent water;
        for (int i = 0; i < 5; ++i) {
            const QPointF a = centres[i];
            const QPointF span = centres[i + 1] - a;
            for (double m : {0.0, 1.06})
                for (double y : {y0, y1})
                    water.add(at(a + m * span, y), 1.5);
        }
        zones.push_back(water.rect());
    }

    // One rectangle around them all. A widget's full repaint is clipped to its
    // rectangle; under a clip of several rectangles the raster engine blends
    // antialiased edges a level or two apart from that, under a single one it
    // gives the very same pixels. The moving parts stand close together in
    // the middle of the drawing, so the rectangle is a small part of it.
    QRectF bounds;
    for (const QRectF& zone : zones)
        bounds |= zone;
    const QRectF mapped(fit.offset + bounds.topLeft() * fit.scale,
                        fit.offset + bounds.bottomRight() * fit.scale);
    return QRegion(mapped.toAlignedRect().adjusted(-kMarginPx, -kMarginPx, kMarginPx, kMarginPx));
}

bool CrossflowPainter::samePicture(const PlantSnapshot& a, const PlantSnapshot& b) {
    const auto turning = [](const PlantSnapshot& s) {
        const double rpm = s.turbineRpm();
        return s.running && std::isfinite(rpm) && rpm > 0;
    };
    if (a.running != b.running || turning(a) != turning(b))
        return false;
    const std::vector<double> shownA = shownReadings(a);
    const std::vector<double> shownB = shownReadings(b);
    return std::equal(shownA.begin(), shownA.end(), shownB.begin(), shownB.end(), sameValue);
}

} // namespace talvero
