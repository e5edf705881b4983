/*
 * Turns a plant snapshot and a box size into labelled rectangles, and finds the one under a point.
 * Both queries rest on the same list, rebuilt on each call: the fit gives a scale, the scale a
 * card enlargement, and the cached text measurements the card widths. Rectangles are formed in
 * design units and mapped to the box last.
 */
#include "ui/drawings/crossflow_readings.h"

#include "common/text.h"
#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvero {

QString calloutLabel(int index, const char* name) {
    return index < 0 ? QStringLiteral("СТАТОР")
                     : QStringLiteral("T%1 • %2").arg(index + 1).arg(QString::fromUtf8(name));
}

double calloutValue(const PlantSnapshot& snapshot, int index) {
    const auto& temperatures = snapshot.temperatures;
    return index < 0 ? snapshot.statorTemp
           : static_cast<size_t>(index) < temperatures.size()
               ? temperatures[index]
               : std::numeric_limits<double>::quiet_NaN();
}

QString calloutValueText(double value) {
    return number(1, value) + QStringLiteral(" °C");
}

// At scale 0.2 the factor is 12 / 5.8 ≈ 2.07, which brings the 29-unit figure back to 12. From a
// scale of about 0.414 upwards it stays 1.
double calloutEnlargement(double fitScale) {
    return std::max(1.0, 12 / (29 * fitScale));
}

QRectF gateBoxRect(int channel) {
    return QRectF(channel == 1 ? QPointF(500, 50) : QPointF(840, 50), QSizeF(330, 100));
}

std::vector<CrossflowReading> crossflowReadings(const PlantSnapshot& snapshot, const QSizeF& size) {
    std::vector<CrossflowReading> readings;
    const CrossflowFit fit = crossflowFit(size);
    // Written as a negation so that a NaN scale is refused too.
    if (!(fit.scale > 0) || !std::isfinite(fit.scale))
        return readings;
    const auto toBox = [&fit](const QRectF& design) {
        return QRectF(fit.offset + design.topLeft() * fit.scale, design.size() * fit.scale);
    };
    const double k = calloutEnlargement(fit.scale);
    for (const CrossflowCallout& callout : kCrossflowCallouts) {
        const QString label = calloutLabel(callout.index, callout.name);
        // The width follows the current value text, so a card's hit area can change with its
        // reading.
        const double width = CrossflowPainter::cardWidth(
            label, calloutValueText(calloutValue(snapshot, callout.index)), k);
        readings.push_back({CrossflowReading::Kind::Callout, callout.index, label,
                            toBox(QRectF(callout.card, QSizeF(width, 65 * k)))});
    }
    for (int channel = 1; channel <= 2; ++channel)
        readings.push_back({CrossflowReading::Kind::Channel, channel,
                            QStringLiteral("Канал %1").arg(channel), toBox(gateBoxRect(channel))});
    return readings;
}

std::optional<CrossflowReading> crossflowReadingAt(const PlantSnapshot& snapshot,
                                                   const QSizeF& size, QPointF point) {
    const std::vector<CrossflowReading> readings = crossflowReadings(snapshot, size);
    // Searched backwards, because the last reading drawn lies on top.
    const auto hit = std::find_if(readings.rbegin(), readings.rend(),
                                  [point](const auto& r) { return r.rect.contains(point); });
    if (hit == readings.rend())
        return std::nullopt;
    return *hit;
}

} // namespace talvero
