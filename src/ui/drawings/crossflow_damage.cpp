// Whether the crossflow drawing changes with the phase, and whether two
// readings draw the same picture: so that a widget repaints nothing at all
// while the picture stands still.

#include "ui/drawings/crossflow.h"

#include <QRectF>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvero {

namespace {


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

    return QRegion(QRectF(QPointF(), size).toAlignedRect());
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
