/*
 * Turns world coordinates and a gate opening into the points the drawing is built from.
 * GateLinkage stores only the clamped opening; the blade's angle follows from it, tip and pin from
 * the angle, and gap, cylinder length and barrel end from those, so no derived value can go stale.
 */
#include "ui/drawings/crossflow_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvero {

namespace {
constexpr double kCos30 = 0.8660254;
constexpr double kDegree = std::numbers::pi / 180;
// Pulley radii in design units; 96 / 19.2 is the 1:5 belt ratio.
constexpr double kLargeRadius = 96;
constexpr double kSmallRadius = 19.2;
constexpr double kShaftZ = 170;
} // namespace

QPointF CrossflowGeometry::project(double x, double y, double z) {
    return {(x + y) * kCos30 + 340, (x - y) * 0.5 + 460 - z};
}

std::array<std::pair<QPointF, QPointF>, 2> CrossflowGeometry::beltTangents() {
    // The radii's difference over the 300 between the axes: 76.8 / 300 = 0.256. The large pulley's
    // contact points thus lie at x = 724.6, z = 170 -/+ 92.8.
    constexpr double sinBeta = (kLargeRadius - kSmallRadius) / 300;
    const double cosBeta = std::sqrt(1 - sinBeta * sinBeta);
    std::array<std::pair<QPointF, QPointF>, 2> spans;
    for (int i = 0; i < 2; ++i) {
        const double s = i == 0 ? -1 : 1;
        spans[i] = {{700 + kLargeRadius * sinBeta, kShaftZ + s * kLargeRadius * cosBeta},
                    {1000 + kSmallRadius * sinBeta, kShaftZ + s * kSmallRadius * cosBeta}};
    }
    return spans;
}

CrossflowFit crossflowFit(const QSizeF& size) {
    constexpr double width = 2040;
    constexpr double height = 1660;
    const double s = std::min(size.width() / width, size.height() / height);
    return {s, {(size.width() - width * s) / 2, (size.height() - height * s) / 2}};
}

GateLinkage::GateLinkage(double opening)
    : opening_(std::isfinite(opening) ? std::clamp(opening, 0.0, 100.0) : 0.0) {}

double GateLinkage::throatBottom() { return 230 + 64 * std::sin(-80 * kDegree); }

double GateLinkage::angle() const { return (opening_ * 0.55 - 80) * kDegree; }

QPointF GateLinkage::tip() const {
    const double phi = angle();
    return hinge() + 64 * QPointF(std::cos(phi), std::sin(phi));
}

double GateLinkage::gap() const { return tip().y() - throatBottom(); }

QPointF GateLinkage::pin() const {
    // The lever stands at right angles to the blade.
    const double phi = angle() - std::numbers::pi / 2;
    return hinge() + 80 * QPointF(std::cos(phi), std::sin(phi));
}

double GateLinkage::cylinderLength() const {
    const QPointF d = pin() - anchor();
    return std::hypot(d.x(), d.y());
}

QPointF GateLinkage::barrelEnd() const {
    // The barrel is 100 long, whatever the opening. The pin stays at least 155 from the anchor, so
    // the division is defined and the end lies short of the pin.
    return anchor() + (pin() - anchor()) * (100 / cylinderLength());
}

std::vector<ShaftRun> shaftRuns(std::vector<double> supports, double y0, double y1) {
    // The cursor c only moves forward, so supports must be in order. One at 100 on a shaft 0 ...
    // 200 gives 0 ... 73 plain, 70 ... 130 in the bearing and 127 ... 200 plain.
    std::sort(supports.begin(), supports.end());
    std::vector<ShaftRun> runs;
    double c = y0;
    for (double s : supports) {
        if (c < s - 27 && c < y1)
            runs.push_back({c, std::min(s - 27, y1), false, s});
        // The bore openings sit at s - 29 and s + 26; a little more is drawn
        // than shows, the clip keeps only the openings.
        runs.push_back({std::max(y0, s - 30), std::min(y1, s + 30), true, s});
        c = std::max(c, s + 27);
    }
    if (c < y1)
        runs.push_back({c, y1, false, 0});
    return runs;
}

} // namespace talvero
