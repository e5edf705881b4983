/*
 * Describes, for each reading that can be opened as a trend, the title, unit, decimals, scale
 * factor and the tags to plot with their labels. The functions keep no state and return a new
 * value at each call; some are fixed and others pick the tag from an index.
 */
#include "ui/pages/trend_readings.h"

#include "model/plant.h"
#include "ui/drawings/crossflow_readings.h"

#include <algorithm>

namespace talvero {

// An index inside tag::bearings picks that bearing, so 3 reads bearings[3]; -1 or any other index
// outside it falls back to the stator. An index without a callout entry gets an empty name.
TrendReading calloutTrend(int index) {
    const auto callout =
        std::find_if(kCrossflowCallouts.begin(), kCrossflowCallouts.end(),
                     [index](const CrossflowCallout& entry) { return entry.index == index; });
    const char* name = callout != kCrossflowCallouts.end() ? callout->name : "";
    const char* key =
        index >= 0 && index < int(tag::bearings.size()) ? tag::bearings[index] : tag::statorTemp;
    const QString label = calloutLabel(index, name);
    return {label, QStringLiteral("°C"), 1, 1, {{key, label}}};
}

// Only 1 selects the first channel's tag; any other number reads the second's.
TrendReading channelTrend(int channel) {
    const QString label = QStringLiteral("Канал %1").arg(channel);
    return {label,
            QStringLiteral("%"),
            1,
            1,
            {{channel == 1 ? tag::channel1OpenPct : tag::channel2OpenPct, label}}};
}

TrendReading turbineTrend() {
    return {QStringLiteral("ТУРБИНА"),
            QStringLiteral("об/мин"),
            0,
            1,
            {{tag::turbineRpm, QStringLiteral("Турбина")}}};
}

TrendReading generatorTrend() {
    return {QStringLiteral("ГЕНЕРАТОР"),
            QStringLiteral("об/мин"),
            0,
            1,
            {{tag::generatorRpm, QStringLiteral("Генератор")}}};
}

// Both channels are plotted as two series of one trend.
TrendReading channelsTrend() {
    return {QStringLiteral("КАНАЛЫ 1 / 2"),
            QStringLiteral("%"),
            1,
            1,
            {{tag::channel1OpenPct, QStringLiteral("Канал 1")},
             {tag::channel2OpenPct, QStringLiteral("Канал 2")}}};
}

TrendReading flowTrend() {
    return {QStringLiteral("ПОТОК ИМИТАЦИИ"),
            QStringLiteral("м³/с"),
            2,
            1,
            {{tag::flow, QStringLiteral("Поток")}}};
}

TrendReading busTrend(bool high, int phase) {
    // Keeps the lookups below inside their three phases: -1 becomes 0 and 5 becomes 2.
    phase = std::clamp(phase, 0, 2);
    const QString label =
        (high ? QStringLiteral("ШИНА 10 кВ • ") : QStringLiteral("ШИНА 0,4 кВ • ")) +
        QString::fromLatin1(kPhaseLabels[phase]);
    // The 10 kV panel writes kilovolts with three decimals, the 0.4 kV one volts with one.
    if (high)
        return {label, QStringLiteral("кВ"), 3, 0.001, {{tag::high[phase], label}}};
    return {label, QStringLiteral("В"), 1, 1, {{tag::low[phase], label}}};
}

} // namespace talvero
