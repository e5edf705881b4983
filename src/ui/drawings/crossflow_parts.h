#pragma once
// What the crossflow drawing's painting files share: the colour helper, a full
// turn, the height of the shaft axis above the floor in world units, and how
// keys of values compare.

#include "ui/drawings/crossflow_geometry.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <array>
#include <numbers>
#include <vector>

namespace talvero {

inline constexpr double kTau = 2 * std::numbers::pi;
inline constexpr double kAxisZ = 170;

// The turbine is drawn in a local frame at this world origin.
inline constexpr double kTurbineX = 500;
inline constexpr double kTurbineY = 420;
inline constexpr double kTurbineZ = 50;

// Where the parts that move may reach at any phase, in design units: the
// painter keeps the still parts over them apart, a widget repaints them.
// A part turning about the axis (x, z): the discs of radius r in the planes y0
// and y1 and what lies between them.
QRectF turningZone(double x, double y0, double y1, double z, double r);
// The marks of the belt at `y` on one span (0 the lower, 1 the upper), or
// those of the stretch `from` ... `to` (fractions) of its length.
QRectF beltMarkZone(int span, double y, double from = 0, double to = 1);
// The streaks of the water segment between the stations' centres a and b (the
// turbine's profile plane) across y0 ... y1 of its local frame.
QRectF streakZone(QPointF a, QPointF b, double y0, double y1);
// The centres of the water path's six stations, in the turbine's profile plane.
std::array<QPointF, 6> waterCentres(const GateLinkage& linkage);
// How far the spokes of a pulley of radius r reach from its axis, caps included.
double spokeReach(double r);

// Whether two keys of values are the same, bitwise: a missing (NaN) reading
// matches itself.
bool sameKey(const std::vector<double>& a, const std::vector<double>& b);

inline QColor rgb(unsigned value, double opacity = 1) {
    QColor color = QColor::fromRgb(value);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

} // namespace talvero
