#pragma once
// Frames of the station's demo publisher (schema "talvero.demo.v4"), validated
// field by field. LinuxDemoFrame::parse is the only way to make one.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>
#include <string_view>

namespace talvero {

inline constexpr const char* kDemoSchema = "talvero.demo.v4";

// The 30 tag keys every frame carries, in the order of checking and of LinuxDemoFrame::tags.
inline constexpr std::array<const char*, 30> demoTags{
    "t1",           "t2",
    "t3",           "t4",
    "t5",           "t6",
    "t7",           "t8",
    "stator_temp",  "turbine_rpm",
    "generator_rpm", "running",
    "flow_m3_s",    "distributor_open_pct",
    "channel1_open_pct", "channel2_open_pct",
    "channel1_flow_m3_s", "channel2_flow_m3_s",
    "model_seconds", "phase",
    "low_a",        "low_b",
    "low_c",        "high_a",
    "high_b",       "high_c",
    "QF1",          "QS1",
    "QF2",          "QS2"};

// Index of a key in demoTags, or -1.
int demoTagIndex(std::string_view key);

// Staleness limit of a stream published every `intervalSeconds`: 3000 ms per
// second of period, clamped to 5 to 15 s and rounded to a whole millisecond.
qint64 demoMaxAgeMs(double intervalSeconds);

class LinuxDemoFrame {
public:
    // Validates one MQTT message received on `topic` at `now`. Throws FormatFailure
    // with the check's own message, or Failure for a wrong JSON type, a send time out
    // of range or a missing "units" object. Has no other effect.
    static LinuxDemoFrame parse(const QByteArray& text, const QString& topic,
                                const QDateTime& now);

    std::int64_t sequence = 0;
    QString streamId;
    QString hostname;
    QString station;
    // The send time, millisecond precision. Held in UTC, which spares every frame a
    // time-zone lookup; show it with toLocalTime().
    QDateTime sentAt;
    double intervalSeconds = 0;
    std::array<double, 30> tags{}; // in demoTags order

    // The value of a demo tag key; NaN for a key outside demoTags.
    double tag(std::string_view key) const;
};

} // namespace talvero
