/*
 * Builds one complete demo message: tags with the values, units for those that have one, and an
 * envelope with station, stream and send time. Everything but the send time and station is fixed,
 * so a test can alter one field and trace the result to it.
 */
#pragma once
// A valid demo frame as the station's publisher sends it, for tests to alter.

#include "common/json.h"

#include <QDateTime>

namespace talvero::testing {

// The caller passes the send time and so decides how old the frame looks. Each call returns a
// fresh object, so alterations do not leak between tests.
inline Json validDemoFrame(const QDateTime& sentAt, const char* station = "ges-01") {
    Json tags = Json::object();
    const double temps[] = {43.2, 44.1, 46.5, 45.8, 51.2, 50.6, 42.8, 43.7};
    for (int i = 0; i < 8; ++i)
        tags["t" + std::to_string(i + 1)] = temps[i];
    tags["stator_temp"] = 57.4;
    tags["turbine_rpm"] = 480.0;
    // Equals 480 rpm times the belt_ratio of 5 given under "mechanics".
    tags["generator_rpm"] = 2400.0;
    tags["running"] = 1;
    tags["flow_m3_s"] = 0.52;
    tags["distributor_open_pct"] = 72.0;
    tags["channel1_open_pct"] = 72.0;
    tags["channel2_open_pct"] = 58.0;
    // The two channel flows add up to flow_m3_s: 0.288 + 0.232 = 0.52.
    tags["channel1_flow_m3_s"] = 0.288;
    tags["channel2_flow_m3_s"] = 0.232;
    tags["model_seconds"] = 125.0;
    tags["phase"] = 3.02;
    // Phase-to-neutral volts: 400 / √3 is about 230.9, and 10000 / √3 about 5773.5.
    for (const char* key : {"low_a", "low_b", "low_c"})
        tags[key] = 230.9;
    for (const char* key : {"high_a", "high_b", "high_c"})
        tags[key] = 5773.5;
    for (const char* key : {"QF1", "QS1", "QF2", "QS2"})
        tags[key] = 1;

    Json units = Json::object();
    for (int i = 0; i < 8; ++i)
        units["t" + std::to_string(i + 1)] = "degC";
    units["stator_temp"] = "degC";
    units["turbine_rpm"] = "rpm";
    units["generator_rpm"] = "rpm";
    for (const char* key : {"flow_m3_s", "channel1_flow_m3_s", "channel2_flow_m3_s"})
        units[key] = "m3/s";
    for (const char* key : {"distributor_open_pct", "channel1_open_pct", "channel2_open_pct"})
        units[key] = "pct";
    for (const char* key : {"low_a", "low_b", "low_c", "high_a", "high_b", "high_c"})
        units[key] = "V_LN";

    // sent_at is in seconds; dividing by 1000.0 keeps the milliseconds, so 1500 ms becomes 1.5.
    return Json{{"schema", "talvero.demo.v4"},
                {"simulated", true},
                {"source", "linux-simulator"},
                {"station", station},
                {"sequence", 42},
                {"stream_id", "stream-a"},
                {"hostname", "station-host"},
                {"interval_s", 1.0},
                {"sent_at", sentAt.toMSecsSinceEpoch() / 1000.0},
                {"tags", tags},
                {"units", units},
                {"mechanics", {{"belt_ratio", 5}}}};
}

} // namespace talvero::testing
