/*
 * Turns the link's two demo flags into a source mode, words the header and status strip for that
 * mode, and builds one plant snapshot from tag values. The functions keep no state between calls.
 * A snapshot agrees with its mode only if both come from the same network-demo flag.
 */
#include "ui/shell/dashboard_sources.h"

#include <cmath>

namespace talvero {

SourceMode sourceMode(bool localDemo, bool networkDemo) {
    // Tested first, so the network demo wins when both flags are set.
    if (networkDemo)
        return SourceMode::NetworkDemo;
    return localDemo ? SourceMode::LocalPreview : SourceMode::PlainMqtt;
}

ModeTexts modeTexts(SourceMode mode, const QString& statusText, const QString& demoSummary) {
    switch (mode) {
    case SourceMode::LocalPreview:
        return {QStringLiteral("DEMO"), QStringLiteral("СИМУЛЯЦИЯ / оборудование не подключено"),
                statusText};
    case SourceMode::NetworkDemo:
        return {QStringLiteral("LINUX DEMO / MQTT"), demoSummary, demoSummary};
    case SourceMode::PlainMqtt:
        break;
    }
    return {QStringLiteral("MQTT"), QStringLiteral("ДАННЫЕ MQTT / ") + statusText, statusText};
}

PlantSnapshot assembleSnapshot(const TagValues& values, bool networkDemo) {
    std::set<QString> known;
    SwitchStates switches;
    for (const auto& entry : switchLabels) {
        const QString id = QString::fromLatin1(entry.id);
        const double v = values.value(entry.id);
        // A NaN reading leaves the switch out of the known set but still stores false below, so
        // false alone doesn't prove a reading arrived. A value of 2.0 is known, yet also false.
        if (std::isfinite(v))
            known.insert(id);
        switches[id] = v == 1.0;
    }
    // Outside the network demo this tag isn't read and the time stays 0.
    const double modelSeconds = networkDemo ? values.value(tag::modelSeconds) : 0.0;
    const double turbine = values.value(tag::turbineRpm);
    // NaN compares false, so a missing speed reads as standing still.
    const bool running = networkDemo ? values.value(tag::running) == 1.0 : turbine > 0;

    // Missing temperatures and voltages pass into the snapshot as NaN, not zero.
    std::array<double, 8> temperatures{};
    for (std::size_t i = 0; i < temperatures.size(); ++i)
        temperatures[i] = values.value(tag::bearings[i]);
    Voltages low{};
    Voltages high{};
    for (std::size_t i = 0; i < 3; ++i) {
        low[i] = values.value(tag::low[i]);
        high[i] = values.value(tag::high[i]);
    }
    return PlantSnapshot(turbine, values.value(tag::generatorRpm), low, high, known,
                         values.value(tag::distributorOpenPct), values.value(tag::statorTemp),
                         values.value(tag::channel1OpenPct), values.value(tag::channel2OpenPct),
                         values.value(tag::channel1Flow), values.value(tag::channel2Flow),
                         modelSeconds, running, switches, temperatures);
}

} // namespace talvero
