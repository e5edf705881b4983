#pragma once
// What the crossflow drawing's painting files share: the colour helper, a full
// turn, and the height of the shaft axis above the floor in world units.

#include <QColor>
#include <numbers>

namespace talvero {

inline constexpr double kTau = 2 * std::numbers::pi;
inline constexpr double kAxisZ = 170;

inline QColor rgb(unsigned value, double opacity = 1) {
    QColor color = QColor::fromRgb(value);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

} // namespace talvero
