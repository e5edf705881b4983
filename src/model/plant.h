#pragma once
// The plant model: one immutable reading of the hydro unit (PlantSnapshot), the
// switch vocabulary, the tag keys, and the local simulation that produces snapshots.

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace talvero {

// Belt drive between turbine and generator.
inline constexpr double kBeltRatio = 5.0;
// Nominal turbine and generator speeds of the unit, rpm.
inline constexpr double kNominalTurbineRpm = 480.0;
inline constexpr double kNominalGeneratorRpm = 2400.0;

struct SwitchLabel {
    const char* id;
    const char* label;
};

// The four switching devices in their fixed order (assembly, simulation, diagram, device list).
inline constexpr std::array<SwitchLabel, 4> switchLabels{{
    {"QF1", "Автомат 0,4 кВ"},
    {"QS1", "Разъединитель 0,4 кВ"},
    {"QF2", "Вакуумный выключатель 10 кВ"},
    {"QS2", "Разъединитель 10 кВ"},
}};

bool isSwitchId(const QString& id);

// Tag keys: the names under which quantities travel in bindings, demo frames and audit records.
namespace tag {
inline constexpr const char* statorTemp = "stator_temp";
inline constexpr const char* turbineRpm = "turbine_rpm";
inline constexpr const char* generatorRpm = "generator_rpm";
inline constexpr const char* running = "running";
inline constexpr const char* flow = "flow_m3_s";
inline constexpr const char* distributorOpenPct = "distributor_open_pct";
inline constexpr const char* channel1OpenPct = "channel1_open_pct";
inline constexpr const char* channel2OpenPct = "channel2_open_pct";
inline constexpr const char* channel1Flow = "channel1_flow_m3_s";
inline constexpr const char* channel2Flow = "channel2_flow_m3_s";
inline constexpr const char* modelSeconds = "model_seconds";
inline constexpr const char* phase = "phase";
inline constexpr std::array<const char*, 8> bearings{"t1", "t2", "t3", "t4",
                                                     "t5", "t6", "t7", "t8"};
inline constexpr std::array<const char*, 3> low{"low_a", "low_b", "low_c"};
inline constexpr std::array<const char*, 3> high{"high_a", "high_b", "high_c"};
} // namespace tag

using Voltages = std::array<double, 3>;
// The phases A, B, C as the screens name them.
inline constexpr const char* kPhaseLabels[3] = {"A / L1", "B / L2", "C / L3"};
using SwitchStates = std::map<QString, bool>;

// A complete reading of the unit at one moment. Real fields hold NaN when the
// source has no current value; optional fields are absent when the source does
// not deliver that quantity at all (then derived defaults apply). Fields are
// public for reading; nothing changes a snapshot after construction.
class PlantSnapshot {
public:
    PlantSnapshot(std::optional<double> measuredTurbineRpm,
                  std::optional<double> measuredGeneratorRpm, std::optional<Voltages> lowVoltages,
                  std::optional<Voltages> highVoltages,
                  std::optional<std::set<QString>> knownSwitches, double distributorOpenPct,
                  double statorTemp, double channel1OpenPct, double channel2OpenPct,
                  double channel1Flow, double channel2Flow, double modelSeconds, bool running,
                  SwitchStates switches, std::array<double, 8> temperatures);

    std::optional<double> measuredTurbineRpm;
    std::optional<double> measuredGeneratorRpm;
    std::optional<Voltages> lowVoltages;
    std::optional<Voltages> highVoltages;
    std::optional<std::set<QString>> knownSwitches;
    double distributorOpenPct;
    double statorTemp;
    double channel1OpenPct;
    double channel2OpenPct;
    double channel1Flow;
    double channel2Flow;
    double modelSeconds;
    bool running;
    SwitchStates switches; // always all four ids; true = closed
    std::array<double, 8> temperatures;

    double turbineRpm() const;
    double generatorRpm() const;
    bool lowBusLive() const;
    bool highBusLive() const;
    // Phase-to-neutral voltages A, B, C of the 10 kV bus (high) or the 0.4 kV bus.
    Voltages phaseVoltages(bool high) const;
    bool switchKnown(const QString& id) const;
    // The state of a switch id of switchLabels.
    bool closed(const QString& id) const;
};

// A producer of snapshots; emits changed() after every change.
class PlantSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual PlantSnapshot snapshot() const = 0;

signals:
    void changed();
};

// The autonomous local model of the unit for the local preview.
class SimulationSource : public PlantSource {
    Q_OBJECT
public:
    static constexpr std::array<double, 8> kRunningTemperatures{43.2, 44.1, 46.5, 45.8,
                                                                51.2, 50.6, 42.8, 43.7};
    static constexpr double kStandstillTemperature = 24.0;
    // For demonstrations of the alarms: bearing T3 runs this hot, over its alarm limit.
    static constexpr int kDemoAlarmBearing = 2;
    static constexpr double kDemoAlarmTemperature = 92.0;

    explicit SimulationSource(QObject* parent = nullptr);

    // Starts (once) or stops the 1 s tick. Does not notify.
    void setActive(bool active);
    bool active() const { return timer_ != nullptr; }
    void advance();
    void toggleRunning();
    // Puts bearing T3 at kDemoAlarmTemperature and holds it there (on), or lets
    // it settle back to its running target (off). Does not notify.
    void setDemoAlarm(bool on);
    bool demoAlarm() const { return demoAlarm_; }
    // Throws Failure for an id outside switchLabels; nothing changes then.
    void toggleSwitch(const QString& id);
    PlantSnapshot snapshot() const override;
    void dispose();

    double tick() const { return tick_; }
    bool running() const { return running_; }

private:
    std::unique_ptr<QTimer> timer_;
    double tick_ = 0;
    bool running_ = true;
    SwitchStates switches_;
    std::array<double, 8> temperatures_ = kRunningTemperatures;
    bool disposed_ = false;
    bool demoAlarm_ = false;
};

} // namespace talvero
