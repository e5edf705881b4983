/*
 * Computes one complete JSON frame of simulated readings from the model time, using sine curves
 * and constants only. No state is kept and no random numbers are drawn, so equal arguments give
 * equal frames. Related readings come from shared intermediates: generator speed from turbine
 * speed, flows from channel openings, and phase from the integrated speed. The caller supplies the
 * stream's identity, the sequence number and the sending time.
 */
#include "demo_frame.h"

#include <cmath>

namespace stationsim {

namespace {

constexpr double kNominalRpm = 480.0;
// The frame repeats this ratio as the integer 5 under "mechanics"; change both together.
constexpr double kBeltRatio = 5.0; // 1:5 belt drive, turbine to generator
// The drawings turn once in 5 s at the nominal speed.
constexpr double kTurnsPerSecondAtNominal = 0.2;
// Each channel passes up to 0.4 m3/s fully open (the receivers allow 0.5).
constexpr double kChannelFlowPerPct = 0.004;
// Line voltage divided by the square root of 3 gives the line-to-neutral value, about 230.9 V here
// and 5773.5 V for the high side.
constexpr double kLowPhaseVolts = 400.0 / 1.7320508075688772;
constexpr double kHighPhaseVolts = 10000.0 / 1.7320508075688772;
constexpr double kSpeedSwing = 3.0;     // rpm
constexpr double kSpeedPeriod = 30.0;   // s, of the slow speed swing

} // namespace

std::string demoTopic(const std::string& station) { return "demo/" + station + "/snapshot"; }

nlohmann::ordered_json demoFrame(const DemoStream& stream, std::int64_t sequence,
                                 double t, double sentAt) {
    // The sine takes radians, so a full swing between 477 and 483 rpm lasts 2π * 30, about 188 s.
    const double turbineRpm = kNominalRpm + kSpeedSwing * std::sin(t / kSpeedPeriod);
    // The phase is the integral of a rate proportional to the speed.
    const double phase = kTurnsPerSecondAtNominal *
                         (t + kSpeedSwing / kNominalRpm * kSpeedPeriod * (1 - std::cos(t / kSpeedPeriod)));
    // Different periods and an offset keep the two channels from moving in step. They range over
    // 56 to 64 and 41 to 49 percent.
    const double open1 = 60.0 + 4.0 * std::sin(t / 37.0);
    const double open2 = 45.0 + 4.0 * std::sin(t / 41.0 + 1.0);
    // Derived from the opening so that the two agree: 60 percent gives 0.24 m3/s, and 45 percent
    // gives 0.18.
    const double flow1 = kChannelFlowPerPct * open1;
    const double flow2 = kChannelFlowPerPct * open2;

    nlohmann::ordered_json tags = nlohmann::ordered_json::object();
    // Bearings warm slowly and unevenly; the stator runs hotter.
    for (int i = 0; i < 8; ++i)
        tags["t" + std::to_string(i + 1)] =
            38.0 + 1.5 * i + 2.0 * std::sin(t / 300.0 + i) + 0.2 * std::sin(t / 17.0 + 3 * i);
    tags["stator_temp"] = 62.0 + 3.0 * std::sin(t / 600.0);
    tags["turbine_rpm"] = turbineRpm;
    tags["generator_rpm"] = turbineRpm * kBeltRatio;
    tags["running"] = 1;
    // The sum of the same two values that are sent per channel, so the total matches its parts.
    tags["flow_m3_s"] = flow1 + flow2;
    tags["distributor_open_pct"] = 62.0 + 3.0 * std::sin(t / 45.0);
    tags["channel1_open_pct"] = open1;
    tags["channel2_open_pct"] = open2;
    tags["channel1_flow_m3_s"] = flow1;
    tags["channel2_flow_m3_s"] = flow2;
    tags["model_seconds"] = t;
    // Total turns since the start, not wrapped to one turn. It is 0 at t = 0 and about 18.9 at t =
    // 94.25, where the cosine term adds 0.375 s to the time before scaling by 0.2.
    tags["phase"] = phase;
    const char* phases[] = {"a", "b", "c"};
    // Each phase varies by 0.3 percent, shifted by 2 radians from the one before. The high side
    // uses the same formula, so both sides move together.
    for (int i = 0; i < 3; ++i)
        tags[std::string("low_") + phases[i]] = kLowPhaseVolts * (1 + 0.003 * std::sin(t / 9 + 2 * i));
    for (int i = 0; i < 3; ++i)
        tags[std::string("high_") + phases[i]] = kHighPhaseVolts * (1 + 0.003 * std::sin(t / 9 + 2 * i));
    for (const char* key : {"QF1", "QS1", "QF2", "QS2"})
        tags[key] = 1;

    // Units are listed by hand, so a new reading with a unit needs an entry here as well.
    // Switches, running, phase and model_seconds have none.
    nlohmann::ordered_json units = nlohmann::ordered_json::object();
    for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "stator_temp"})
        units[key] = "degC";
    units["turbine_rpm"] = "rpm";
    units["generator_rpm"] = "rpm";
    for (const char* key : {"flow_m3_s", "channel1_flow_m3_s", "channel2_flow_m3_s"})
        units[key] = "m3/s";
    for (const char* key : {"distributor_open_pct", "channel1_open_pct", "channel2_open_pct"})
        units[key] = "pct";
    for (const char* key : {"low_a", "low_b", "low_c", "high_a", "high_b", "high_c"})
        units[key] = "V_LN";

    // ordered_json keeps insertion order, so the fields are written out in the order they are
    // assigned below.
    nlohmann::ordered_json frame = nlohmann::ordered_json::object();
    frame["schema"] = "talvero.demo.v4";
    frame["simulated"] = true;
    frame["source"] = "linux-simulator";
    frame["station"] = stream.station;
    frame["sequence"] = sequence;
    frame["stream_id"] = stream.streamId;
    frame["hostname"] = stream.hostname;
    frame["interval_s"] = stream.intervalSeconds;
    frame["sent_at"] = sentAt;
    // tags and units are moved into the frame and must not be read after this.
    frame["tags"] = std::move(tags);
    frame["units"] = std::move(units);
    frame["mechanics"] = nlohmann::ordered_json{{"belt_ratio", 5}};
    return frame;
}

} // namespace stationsim
