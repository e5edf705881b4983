#pragma once
// Alarms on the unit's readings: limits per tag key and one small state
// machine per key, as the usual alarm life cycle has it (normal; active and
// not acknowledged; active and acknowledged; returned to normal but not
// acknowledged; shelved until a time).
//
// The hot path is update(): the key is an index into a fixed table (the demo
// tags in their order, then the demo stream itself), the limits are
// precomputed per key, and nothing is allocated unless the state changes.
// Time is passed in (UTC ms), so that tests and the benchmark drive the clock.
// Plain C++ with Qt Core types only; single-threaded (the UI thread in the client).

#include "model/linux_demo.h"

#include <QString>
#include <QtGlobal>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace talvero {

// The keys an alarm can belong to: the 30 demo tags in demoTags order, then the
// demo stream, whose only alarm is that it went stale.
inline constexpr int kAlarmKeyCount = int(demoTags.size()) + 1;
inline constexpr int kDemoStreamAlarmKey = int(demoTags.size());
inline constexpr const char* kDemoStreamKey = "demo_stream";

// The id of a key, -1 when there is none.
int alarmKeyId(std::string_view key);
// The key of an id (an id out of range: "").
const char* alarmKeyName(int id);

enum class AlarmState : std::uint8_t {
    Normal,
    ActiveUnacknowledged,
    ActiveAcknowledged,
    ReturnedUnacknowledged,
    Shelved,
};

// What is (or was last) wrong with a key, in rising priority within each side.
enum class AlarmCondition : std::uint8_t {
    None,
    LowWarning,
    HighWarning,
    Stale,
    LowAlarm,
    HighAlarm,
};

// 3 for an alarm limit, 2 for stale data, 1 for a warning, 0 for none.
int alarmPriority(AlarmCondition condition);
// The names used in the history file and its CSV ("high_alarm" ...), and back.
const char* alarmConditionName(AlarmCondition condition);
const char* alarmStateName(AlarmState state);
bool alarmConditionFromName(std::string_view name, AlarmCondition& condition);
bool alarmStateFromName(std::string_view name, AlarmState& state);

// The limits of one key; NaN: no such limit. A key with none of the four is not watched.
struct AlarmLimits {
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    double highAlarm = kNone;
    double highWarning = kNone;
    double lowWarning = kNone;
    double lowAlarm = kNone;
    // How far a value must come back past a limit before its alarm clears.
    double deadband = 0;
    // How long a limit must be passed before the alarm is raised.
    double delaySeconds = 0;

    bool watched() const;
    bool operator==(const AlarmLimits& other) const;
};

using AlarmLimitTable = std::array<AlarmLimits, kAlarmKeyCount>;

// The limits for this unit: bearings warn at 70 °C and alarm at 80 °C, the
// stator at 90 and 105 °C (the simulation runs them at 42 to 52 °C and 57 °C);
// overspeed of the turbine and the generator at 110 % and 115 % of nominal;
// bus phase voltages at ±5 % (warning) and ±10 % (alarm) of nominal. The demo
// stream's staleness is always watched.
AlarmLimitTable defaultAlarmLimits();

// One change of state, as the history keeps it.
struct AlarmEvent {
    qint64 ms = 0; // UTC
    int key = -1;
    AlarmState state = AlarmState::Normal;
    AlarmCondition condition = AlarmCondition::None;
    double value = std::numeric_limits<double>::quiet_NaN();
    double limit = std::numeric_limits<double>::quiet_NaN();
    qint64 shelvedUntil = 0; // UTC ms, for a shelved alarm
};

// The state of one key now.
struct AlarmSlot {
    AlarmState state = AlarmState::Normal;
    // The condition that made the alarm (kept after it returned, for the list).
    AlarmCondition condition = AlarmCondition::None;
    // What the value says now, after deadband and on-delay.
    AlarmCondition present = AlarmCondition::None;
    AlarmCondition pending = AlarmCondition::None; // waiting out the on-delay
    qint64 pendingSince = 0;
    double value = std::numeric_limits<double>::quiet_NaN();
    double limit = std::numeric_limits<double>::quiet_NaN();
    qint64 since = 0; // UTC ms of the last change of state
    qint64 shelvedUntil = 0;
};

class AlarmModel {
public:
    // Stale data is raised only after it lasted this long: a link that has just
    // connected has no values yet.
    static constexpr qint64 kStaleGraceMs = 5000;

    explicit AlarmModel(const AlarmLimitTable& limits = defaultAlarmLimits());

    // Replaces the limits; every key is evaluated again at its next value.
    void setLimits(const AlarmLimitTable& limits);
    const AlarmLimitTable& limits() const { return limits_; }

    // One value of key `key` at `ms`. `stale`: the value is missing although
    // the key is bound (the page shows "—"). NaN without `stale` is no alarm.
    // True when the key's state changed. Unwatched keys cost one comparison.
    bool update(int key, double value, qint64 ms, bool stale = false);
    // Ends shelving that ran out and raises alarms whose on-delay passed
    // without a new value. True when anything changed.
    bool tick(qint64 ms);

    // True when the key's state changed (an active alarm becomes
    // acknowledged, a returned one normal).
    bool acknowledge(int key, qint64 ms);
    // Acknowledges every alarm that waits for it; returns how many.
    int acknowledgeAll(qint64 ms);
    // Shelves the key's alarm until `until`: it is neither shown nor sounded
    // meanwhile. Then it comes back as its value is. False for a normal key.
    bool shelve(int key, qint64 until, qint64 ms);

    const AlarmSlot& slot(int key) const { return slots_[std::size_t(key)]; }
    // Shown on the bar and in the list: active, or returned and not acknowledged.
    static bool shown(AlarmState state);
    // The keys shown, highest priority first, newest first within a priority.
    std::vector<int> shownKeys() const;
    // The keys in any state but normal (the list also shows shelved ones), in that order.
    std::vector<int> listedKeys() const;
    int shownCount() const;
    bool anyUnacknowledged() const;

    // The changes of state since the last call, oldest first.
    std::vector<AlarmEvent> takeEvents();
    // Counts every change of state: a screen compares it to what it drew.
    quint64 revision() const { return revision_; }

private:
    AlarmCondition measure(int key, double value, AlarmCondition current) const;
    void settle(int key, AlarmCondition condition, double value, qint64 ms);
    void enter(int key, AlarmState state, qint64 ms);
    double limitOf(int key, AlarmCondition condition) const;

    AlarmLimitTable limits_;
    std::array<bool, kAlarmKeyCount> watched_{};
    std::array<AlarmSlot, kAlarmKeyCount> slots_{};
    std::vector<AlarmEvent> events_;
    quint64 revision_ = 0;
};

} // namespace talvero
