/*
 * Derives readings of the unit from whatever a source delivered, and simulates a source.
 * PlantSnapshot answers with measured values where it has them and otherwise computes speeds, bus
 * states and voltages from running and the switches. SimulationSource keeps its state between
 * one-second ticks; advance() and the toggles change it and emit changed(), and snapshot() copies
 * it out without measured values, so the derived answers apply to it. After dispose() no signal is
 * emitted.
 */
#include "model/plant.h"

#include "common/failures.h"

#include <cmath>

namespace talvero {

bool isSwitchId(const QString& id) {
    for (const auto& entry : switchLabels)
        if (id == QLatin1String(entry.id))
            return true;
    return false;
}

PlantSnapshot::PlantSnapshot(std::optional<double> measuredTurbineRpm_,
                             std::optional<double> measuredGeneratorRpm_,
                             std::optional<Voltages> lowVoltages_,
                             std::optional<Voltages> highVoltages_,
                             std::optional<std::set<QString>> knownSwitches_,
                             double distributorOpenPct_, double statorTemp_,
                             double channel1OpenPct_, double channel2OpenPct_,
                             double channel1Flow_, double channel2Flow_, double modelSeconds_,
                             bool running_, SwitchStates switches_,
                             std::array<double, 8> temperatures_)
    : measuredTurbineRpm(measuredTurbineRpm_), measuredGeneratorRpm(measuredGeneratorRpm_),
      lowVoltages(lowVoltages_), highVoltages(highVoltages_),
      knownSwitches(std::move(knownSwitches_)), distributorOpenPct(distributorOpenPct_),
      statorTemp(statorTemp_), channel1OpenPct(channel1OpenPct_),
      channel2OpenPct(channel2OpenPct_), channel1Flow(channel1Flow_),
      channel2Flow(channel2Flow_), modelSeconds(modelSeconds_), running(running_),
      switches(std::move(switches_)), temperatures(temperatures_) {}

double PlantSnapshot::turbineRpm() const {
    if (measuredTurbineRpm)
        return *measuredTurbineRpm;
    return running ? kNominalTurbineRpm : 0.0;
}

double PlantSnapshot::generatorRpm() const {
    // A measured generator speed wins, then a stopped unit gives 0 even beside a measured turbine
    // speed. Otherwise a turbine at 450 rpm yields 2250.
    if (measuredGeneratorRpm)
        return *measuredGeneratorRpm;
    if (!running)
        return 0.0;
    if (!measuredTurbineRpm)
        return kNominalGeneratorRpm;
    return *measuredTurbineRpm * kBeltRatio;
}

bool PlantSnapshot::closed(const QString& id) const {
    auto it = switches.find(id);
    // An id without an entry counts as open.
    return it != switches.end() && it->second;
}

// One positive phase is enough; NaN and infinities do not count.
static bool anyLive(const Voltages& voltages) {
    for (double v : voltages)
        if (std::isfinite(v) && v > 0)
            return true;
    return false;
}

bool PlantSnapshot::lowBusLive() const {
    if (lowVoltages)
        return anyLive(*lowVoltages);
    if (!running)
        return false;
    return closed(QStringLiteral("QF1")) && closed(QStringLiteral("QS1"));
}

bool PlantSnapshot::highBusLive() const {
    if (highVoltages)
        return anyLive(*highVoltages);
    // The chain starts at the low bus, so with no high measurement a dead low bus makes this one
    // dead whatever QF2 and QS2 say.
    return lowBusLive() && closed(QStringLiteral("QF2")) && closed(QStringLiteral("QS2"));
}

Voltages PlantSnapshot::phaseVoltages(bool high) const {
    const auto& measured = high ? highVoltages : lowVoltages;
    if (measured)
        return *measured;
    const bool live = high ? highBusLive() : lowBusLive();
    const double lineToLine = high ? 10000.0 : 400.0;
    Voltages result{};
    // A live 400 V bus gives about 230.9 V per phase, varied by at most 0.3 % over model time; 2 *
    // i shifts the phases so that they do not move together.
    for (int i = 0; i < 3; ++i)
        result[i] = live ? (1 + 0.003 * std::sin(modelSeconds / 9 + 2 * i)) * lineToLine /
                               std::sqrt(3.0)
                         : 0.0;
    return result;
}

bool PlantSnapshot::switchKnown(const QString& id) const {
    // Without a set of known switches, each id counts as known.
    return !knownSwitches || knownSwitches->count(id) > 0;
}

SimulationSource::SimulationSource(QObject* parent) : PlantSource(parent) {
    for (const auto& entry : switchLabels)
        switches_[QString::fromUtf8(entry.id)] = true;
}

void SimulationSource::setActive(bool active) {
    if (active) {
        if (timer_)
            return;
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(1000);
        connect(timer_.get(), &QTimer::timeout, this, &SimulationSource::advance);
        timer_->start();
    } else {
        timer_.reset();
    }
}

void SimulationSource::advance() {
    tick_ += 1;
    for (int i = 0; i < 8; ++i) {
        double target = running_ ? kRunningTemperatures[i] : kStandstillTemperature;
        if (demoAlarm_ && i == kDemoAlarmBearing)
            target = kDemoAlarmTemperature;
        // Each tick closes 1.5 % of the gap. From 43.2 towards 24 the first step is about -0.29
        // degrees, apart from the small wobble.
        target += 0.4 * std::sin(tick_ / 24 + i);
        temperatures_[i] += (target - temperatures_[i]) * 0.015;
    }
    if (!disposed_)
        emit changed();
}

void SimulationSource::setDemoAlarm(bool on) {
    demoAlarm_ = on;
    // Set at once, because the slow approach in advance() would take minutes to get there.
    if (on)
        temperatures_[kDemoAlarmBearing] = kDemoAlarmTemperature;
}

void SimulationSource::toggleRunning() {
    running_ = !running_;
    if (!disposed_)
        emit changed();
}

void SimulationSource::toggleSwitch(const QString& id) {
    if (!isSwitchId(id))
        throw Failure(QStringLiteral("Invalid argument (id): \"%1\"").arg(id));
    // The check above matters here, since operator[] would add an entry for an unknown id.
    switches_[id] = !switches_[id];
    if (!disposed_)
        emit changed();
}

PlantSnapshot SimulationSource::snapshot() const {
    return PlantSnapshot(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         72, 57.4, 72, 58, 0.288, 0.232, tick_, running_, switches_,
                         temperatures_);
}

void SimulationSource::dispose() {
    timer_.reset();
    disposed_ = true;
}

} // namespace talvero
