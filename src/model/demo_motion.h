#pragma once
// Turns the sparse phase samples of the demo stream into a phase for every
// painted frame: extrapolates at a speed proportional to the turbine speed,
// blends each new frame in without jumps, and freezes while the stream is stale.
// Times are readings of one monotonic clock in seconds, supplied by the caller.

#include <QString>
#include <optional>

namespace talvero {

class DemoMotionClock {
public:
    // Drawing turns per second at the nominal 480 rpm: one cycle in 5 s.
    static constexpr double kTurnsPerSecondAtNominal = 0.2;
    static constexpr double kBlendTimeConstant = 0.7; // s
    static constexpr double kMaxBlendRate = 0.04;     // turns per second

    void accept(bool running, const QString& streamId, double nowSeconds, double framePhase,
                double turbineRpm, double delaySeconds);
    double sample(bool fresh, double nowSeconds);

    bool frozen() const { return frozen_; }
    double lastPhase() const { return lastPhase_; }
    double rate() const { return rate_; }

private:
    double evaluate(double t) const;

    std::optional<QString> streamId_;
    double anchorSeconds_ = 0;
    double basePhase_ = 0;
    double rate_ = 0;
    double correction_ = 0;
    double lastPhase_ = 0;
    bool frozen_ = false;
};

} // namespace talvero
