// What of the crossflow drawing changes with the phase, and whether two
// readings draw the same picture: so that a widget repaints only what moves
// over its still layers, and nothing at all while the picture stands still.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_parts.h"

#include <QRectF>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace talvero {

namespace {

// Antialiased edges reach into the next pixel; a little more for rounding.
constexpr int kMarginPx = 2;
// A streak or belt mark: half its width, its round cap and antialiasing.
constexpr double kMarkReach = 1.5;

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

double turnFraction(bool turning, double phase) {
    return turning && std::isfinite(phase) ? phase - std::floor(phase) : 0;
}

bool sameValue(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0; // a missing value matches itself
}

} // namespace

QRectF turningZone(double x, double y0, double y1, double z, double r) {
    // A circle in a plane of constant y projects to an ellipse 0.866 r wide and
    // 1.118 r high on either side of its centre.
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

QRectF beltMarkZone(int span, double y, double from, double to) {
    const auto [large, small] = CrossflowGeometry::beltTangents()[span];
    const QPointF a = CrossflowGeometry::project(large.x(), y, large.y());
    const QPointF b = CrossflowGeometry::project(small.x(), y, small.y());
    // A mark is 1/100 of the span long and may start at its very end.
    Extent extent;
    extent.add(a + 1.01 * from * (b - a), kMarkReach);
    extent.add(a + 1.01 * to * (b - a), kMarkReach);
    return extent.rect();
}

QRectF streakZone(QPointF a, QPointF b, double y0, double y1) {
    const auto at = [](QPointF q, double y) {
        return CrossflowGeometry::project(kTurbineX + q.x(), kTurbineY + y, kTurbineZ + q.y());
    };
    // A streak is 0.06 of its segment long and may start anywhere on it.
    Extent extent;
    for (double m : {0.0, 1.06})
        for (double y : {y0, y1})
            extent.add(at(a + m * (b - a), y), kMarkReach);
    return extent.rect();
}

double spokeReach(double r) {
    return 0.7 * r + (r > 40 ? 4.5 : 1.25) + 1;
}

QRegion CrossflowPainter::changedBetween(const QSizeF& size, double from, double to) const {
    const double rpm = snapshot_.turbineRpm();
    const bool turning = snapshot_.running && std::isfinite(rpm) && rpm > 0;
    // Exactly as the painting takes the phase: what does not turn stands at 0.
    if (turnFraction(turning, from) == turnFraction(turning, to))
        return {};
    const CrossflowFit fit = crossflowFit(size);
    if (!(fit.scale > 0) || !std::isfinite(fit.scale))
        return {};
    // Asked on every tick of the motion: the last answer serves while the size
    // and what moves where stay.
    const std::array<double, 8> key{size.width(),
                                    size.height(),
                                    double(snapshot_.running),
                                    double(turning),
                                    snapshot_.channel1OpenPct,
                                    snapshot_.channel1Flow,
                                    snapshot_.channel2OpenPct,
                                    snapshot_.channel2Flow};
    static std::array<double, 8> lastKey{NAN};
    static QRegion last;
    if (std::memcmp(key.data(), lastKey.data(), sizeof key) == 0)
        return last;

    // The same zones the painting gives its moving parts.
    std::vector<QRectF> zones;
    // The runner is a slanted cylinder and a belt span a slanted line: the
    // rectangle around either is mostly still picture, so each goes in
    // slices along its length, every slice within its own rectangle.
    constexpr int kSlices = 4;
    for (int k = 0; k < kSlices; ++k)
        zones.push_back(turningZone(kTurbineX + 200, kTurbineY + 280.0 * k / kSlices,
                                    kTurbineY + 280.0 * (k + 1) / kSlices, kAxisZ, 97));
    for (const auto& [x, y] : {std::pair{700.0, 360.0}, {1000.0, -220.0}})
        zones.push_back(turningZone(x, y - 16, y + 16, kAxisZ, 54));
    zones.push_back(turningZone(700, 46, 46, kAxisZ, spokeReach(96)));
    zones.push_back(turningZone(1000, 46, 46, kAxisZ, spokeReach(19.2)));
    for (int span = 0; span < 2; ++span)
        for (double y = 58; y <= 82; y += 6)
            for (int k = 0; k < kSlices; ++k)
                zones.push_back(
                    beltMarkZone(span, y, double(k) / kSlices, double(k + 1) / kSlices));
    for (int n = 1; n <= 2; ++n) {
        const double opening = n == 1 ? snapshot_.channel1OpenPct : snapshot_.channel2OpenPct;
        const double flow = n == 1 ? snapshot_.channel1Flow : snapshot_.channel2Flow;
        if (!snapshot_.running || !std::isfinite(opening) || !std::isfinite(flow) ||
            !(std::clamp(flow / 0.4, 0.0, 1.0) > 0))
            continue;
        const double y0 = n == 1 ? 0 : 145;
        const double y1 = n == 1 ? 145 : 290;
        const std::array<QPointF, 6> centres = waterCentres(GateLinkage(opening));
        for (int i = 0; i < 5; ++i)
            zones.push_back(streakZone(centres[i], centres[i + 1], y0, y1));
    }

    // A rectangle around each. On a raster device everything there is
    // composited from images at whole pixels (the moving parts too), so a
    // repaint clipped to several rectangles gives the pixels of a whole one.
    QRegion region;
    for (const QRectF& zone : zones) {
        const QRectF mapped(fit.offset + zone.topLeft() * fit.scale,
                            fit.offset + zone.bottomRight() * fit.scale);
        region |= mapped.toAlignedRect().adjusted(-kMarginPx, -kMarginPx, kMarginPx, kMarginPx);
    }
    lastKey = key;
    last = region;
    return region;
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
