#pragma once
// Where the crossflow drawing shows its readings: the nine temperature callouts
// and the two gate boxes, with the texts they carry, and which of them lies
// under a point of a drawing fitted into a box. The painter draws from the same
// table, so what is hit is what is drawn. UI thread only (card widths come from
// the painter's text cache).

#include "model/plant.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <array>
#include <optional>
#include <vector>

namespace talvero {

// One temperature callout: index 0 ... 7 for T1 ... T8, -1 for the stator; the
// anchor at world (x, y, 170); the card's top-left in design units.
struct CrossflowCallout {
    int index;
    const char* name; // UTF-8; empty for the stator
    double x, y;
    QPointF card;
    bool hidden; // the point is hidden: a dashed leader
};

inline constexpr std::array<CrossflowCallout, 9> kCrossflowCallouts{{
    {0, "Турбина, пер.", 700, 420, {1440, 525}, false},
    {1, "Турбина, зад.", 700, 710, {1590, 300}, true},
    {2, "Большой, пер.", 700, -99, {560, 610}, false},
    {3, "Большой, зад.", 700, 221, {760, 390}, false},
    {4, "Генератор, пер.", 1000, -445, {940, 1110}, true},
    {5, "Генератор, зад.", 1000, -785, {220, 1230}, true},
    {6, "Малый, пер.", 1000, -139, {1200, 910}, false},
    {7, "Малый, зад.", 1000, 191, {1500, 760}, false},
    {-1, "", 1000, -615, {480, 985}, false},
}};

// "СТАТОР" for the stator, else "T", index + 1, " • " and the name.
QString calloutLabel(int index, const char* name);
// The callout's reading: the stator temperature or element `index` of the
// temperatures; NaN when the snapshot has none.
double calloutValue(const PlantSnapshot& snapshot, int index);
// The value as the card writes it: one decimal (or "—") and " °C".
QString calloutValueText(double value);
// Enlargement of a card in a drawing of this fit scale: the value figure
// never gets smaller than 12 canvas units.
double calloutEnlargement(double fitScale);

// The gate box of channel n (1 or 2), in design units.
QRectF gateBoxRect(int channel);

struct CrossflowReading {
    enum class Kind { Callout, Channel };
    Kind kind;
    int index; // the callout's index (-1 the stator), or the channel number
    QString label; // the reading's own label: "T3 • Большой, пер.", "СТАТОР", "Канал 1"
    QRectF rect; // where it is drawn, in the coordinates of the fitted box

    bool operator==(const CrossflowReading& other) const {
        return kind == other.kind && index == other.index;
    }
};

// Every reading of a drawing of `snapshot` fitted into `size`, in draw order
// (callouts, then the gate boxes, which lie over them where they meet).
std::vector<CrossflowReading> crossflowReadings(const PlantSnapshot& snapshot, const QSizeF& size);
// The reading drawn on top at `point` of such a drawing; none over the machine.
std::optional<CrossflowReading> crossflowReadingAt(const PlantSnapshot& snapshot,
                                                   const QSizeF& size, QPointF point);

} // namespace talvero
