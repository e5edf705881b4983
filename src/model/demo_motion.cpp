/*
 * Keeps a phase running between frames: accept() anchors the motion at a frame, evaluate()
 * extrapolates from that anchor, and sample() hands out and remembers the result. A stale sample
 * sets frozen_, and only the next accept() clears it.
 */
#include "model/demo_motion.h"

#include "model/plant.h"

#include <algorithm>
#include <cmath>

namespace talvero {

void DemoMotionClock::accept(bool running, const QString& streamId, double nowSeconds,
                             double framePhase, double turbineRpm, double delaySeconds) {
    rate_ = running ? turbineRpm * kTurnsPerSecondAtNominal / kNominalTurbineRpm : 0.0;
    // Where the publisher's phase has got to by now.
    const double target = framePhase + delaySeconds * rate_;
    if (streamId_ && *streamId_ == streamId) {
        const double current = frozen_ ? lastPhase_ : evaluate(nowSeconds);
        // Shortest way to the target's position in the cycle: at most half a turn.
        const double k = std::round(current - target);
        // With current 3.9 and target 1.2, k is round(2.7) = 3 and the correction 0.3 turn, not
        // -2.7.
        correction_ = target + k - current;
        basePhase_ = current;
        lastPhase_ = current;
    } else {
        basePhase_ = target;
        lastPhase_ = target;
        correction_ = 0;
    }
    anchorSeconds_ = nowSeconds;
    streamId_ = streamId;
    frozen_ = false;
}

double DemoMotionClock::evaluate(double t) const {
    const double dt = std::max(0.0, t - anchorSeconds_);
    double blend = correction_ * (1 - std::exp(-dt / kBlendTimeConstant));
    // The cap grows with dt, so a correction of 0.3 turn has moved only 0.04 after one second.
    blend = std::clamp(blend, -kMaxBlendRate * dt, kMaxBlendRate * dt);
    return basePhase_ + rate_ * dt + blend;
}

double DemoMotionClock::sample(bool fresh, double nowSeconds) {
    if (!fresh) {
        frozen_ = true;
        return lastPhase_;
    }
    if (frozen_)
        return lastPhase_;
    lastPhase_ = evaluate(nowSeconds);
    return lastPhase_;
}

} // namespace talvero
