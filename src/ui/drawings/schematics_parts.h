#pragma once
// What the one-line diagram's files share: its drawing in the design frame
// (schematics.cpp) and its paint from the kept layers (schematics_paint.cpp).

#include "ui/drawings/schematics.h"

#include <QColor>
#include <QPointF>
#include <QRegion>
#include <QSizeF>
#include <QTransform>
#include <vector>

class QPainter;

namespace talvero::schematics {

inline constexpr double kDotRadius = 2.5;
inline const QColor kDot = Drawing::kInk;

// The design frame fitted into `size`: scaled to fit, centred horizontally,
// aligned to the top.
QTransform fitTransform(const QSizeF& size);
// Where along its segment a dot stands at `phase`: its fractional part.
double dotFraction(double phase);

// The still shapes under the moving dots, the texts, and the still shapes
// over the dots.
void drawUnder(Drawing& d, const ElectricalState& state);
void drawTexts(Drawing& d, const ElectricalState& state);
void drawOver(Drawing& d, const ElectricalState& state);
void drawDisc(QPainter& canvas, QPointF centre, double radius, const QColor& color);

// Each live segment's dot at fraction f: its centre in design units.
std::vector<QPointF> dotCentres(const ElectricalState& state, double f);
// Where the moving dots may run, in the painter's logical pixels: a strip along
// each live segment, wide enough for a dot and its antialiased edge.
QRegion dotReach(const QSizeF& size, const ElectricalState& state);

} // namespace talvero::schematics
