/*
 * Keeps one alarm state machine per key and turns readings into state changes. update() classifies
 * a value with measure(), lets a new condition wait out its delay in the slot's pending fields,
 * and passes the accepted one to settle(), which picks the next state. tick() finishes delays and
 * shelvings that run out between values. State changes go through enter(), which also counts the
 * revision and queues the event for takeEvents(), so the slots, the counter and the queue stay in
 * step. Callers pass the time in, and it should not run backwards between calls.
 */
#include "model/alarm_model.h"

#include "model/plant.h"

#include <algorithm>
#include <cmath>

namespace talvero {

namespace {

// Phase-to-neutral voltages of the two buses, V.
const double kLowBusNominal = 400.0 / std::sqrt(3.0);
const double kHighBusNominal = 10000.0 / std::sqrt(3.0);

// Indexed by the value of AlarmCondition, so the order must follow the enum; the lookup by name
// casts the index back. The history file holds these words, so a renamed one would no longer be
// recognised in records already written.
constexpr std::array<const char*, 6> kAlarmConditionNames{"none",  "low_warning", "high_warning",
                                                          "stale", "low_alarm",   "high_alarm"};
constexpr std::array<const char*, 5> kAlarmStateNames{
    "normal", "active_unacknowledged", "active_acknowledged", "returned_unacknowledged", "shelved"};

bool isBusVoltageKey(int key) {
    for (const char* name : tag::low)
        if (key == demoTagIndex(name))
            return true;
    for (const char* name : tag::high)
        if (key == demoTagIndex(name))
            return true;
    return false;
}

// A bus reads zero when it is switched off: that is no undervoltage.
std::array<bool, kAlarmKeyCount> deadIsNormalKeys() {
    std::array<bool, kAlarmKeyCount> keys{};
    for (int key = 0; key < kAlarmKeyCount; ++key)
        keys[std::size_t(key)] = isBusVoltageKey(key);
    return keys;
}

// Worked out once at start-up, so that measure() reads a flag per value instead of comparing
// names.
const std::array<bool, kAlarmKeyCount> kDeadIsNormal = deadIsNormalKeys();

// `held` tells that this limit is already passed, which moves the threshold back by the deadband.
// With a limit of 80 and a deadband of 2, the alarm starts at 80.0, still holds at 78.1 and lets
// go at 78.0. A limit that is NaN or infinite never counts as passed.
bool passedAbove(double value, double limit, double back, bool held) {
    if (!std::isfinite(limit))
        return false;
    return held ? value > limit - back : value >= limit;
}

// The mirror image: a low limit of 207.8 with a deadband of 2.3 is passed at 207.8 and holds until
// the value has climbed to about 210.1.
bool passedBelow(double value, double limit, double back, bool held) {
    if (!std::isfinite(limit))
        return false;
    return held ? value < limit + back : value <= limit;
}

} // namespace

int alarmKeyId(std::string_view key) {
    if (key == kDemoStreamKey)
        return kDemoStreamAlarmKey;
    return demoTagIndex(key);
}

const char* alarmKeyName(int id) {
    if (id == kDemoStreamAlarmKey)
        return kDemoStreamKey;
    if (id < 0 || id >= int(demoTags.size()))
        return "";
    return demoTags[std::size_t(id)];
}

// The low and high side of the same rank tie. update() and settle() rely on that: a swing from a
// high to a low warning is neither worse nor lesser, so it waits out its delay but does not ask
// for a new acknowledgement.
int alarmPriority(AlarmCondition condition) {
    switch (condition) {
    case AlarmCondition::LowAlarm:
    case AlarmCondition::HighAlarm:
        return 3;
    case AlarmCondition::Stale:
        return 2;
    case AlarmCondition::LowWarning:
    case AlarmCondition::HighWarning:
        return 1;
    case AlarmCondition::None:
        break;
    }
    return 0;
}

const char* alarmConditionName(AlarmCondition condition) {
    return kAlarmConditionNames[std::size_t(condition)];
}

const char* alarmStateName(AlarmState state) {
    return kAlarmStateNames[std::size_t(state)];
}

// The match is exact, and `condition` is left untouched when the name is unknown.
bool alarmConditionFromName(std::string_view name, AlarmCondition& condition) {
    for (std::size_t i = 0; i < kAlarmConditionNames.size(); ++i)
        if (name == kAlarmConditionNames[i]) {
            condition = AlarmCondition(i);
            return true;
        }
    return false;
}

bool alarmStateFromName(std::string_view name, AlarmState& state) {
    for (std::size_t i = 0; i < kAlarmStateNames.size(); ++i)
        if (name == kAlarmStateNames[i]) {
            state = AlarmState(i);
            return true;
        }
    return false;
}

bool AlarmLimits::watched() const {
    return std::isfinite(highAlarm) || std::isfinite(highWarning) || std::isfinite(lowWarning) ||
           std::isfinite(lowAlarm);
}

bool AlarmLimits::operator==(const AlarmLimits& other) const {
    // NaN stands for "no limit" and is unequal to itself, so a plain comparison would make a
    // bearing's limits, which have no low side, differ from their own copy.
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    return same(highAlarm, other.highAlarm) && same(highWarning, other.highWarning) &&
           same(lowWarning, other.lowWarning) && same(lowAlarm, other.lowAlarm) &&
           same(deadband, other.deadband) && same(delaySeconds, other.delaySeconds);
}

AlarmLimitTable defaultAlarmLimits() {
    AlarmLimitTable table;
    // The tag has to be a known one, because its id is used as the index directly. Keys not set
    // here keep NaN limits and are not watched; the demo stream is the exception, which
    // setLimits() turns on by itself.
    auto set = [&table](const char* key, AlarmLimits limits) {
        table[std::size_t(alarmKeyId(key))] = limits;
    };
    // The values go by position: high alarm, high warning, low warning, low alarm, deadband, delay
    // in seconds.
    for (const char* bearing : tag::bearings)
        set(bearing, {80.0, 70.0, AlarmLimits::kNone, AlarmLimits::kNone, 2.0, 5.0});
    set(tag::statorTemp, {105.0, 90.0, AlarmLimits::kNone, AlarmLimits::kNone, 2.0, 5.0});
    set(tag::turbineRpm, {kNominalTurbineRpm * 1.15, kNominalTurbineRpm * 1.10, AlarmLimits::kNone,
                          AlarmLimits::kNone, 5.0, 1.0});
    set(tag::generatorRpm, {kNominalGeneratorRpm * 1.15, kNominalGeneratorRpm * 1.10,
                            AlarmLimits::kNone, AlarmLimits::kNone, 25.0, 1.0});
    // Rounded to what the panels show: volts with one decimal, kilovolts with three.
    auto bus = [](double nominal, double step) {
        // Rounds to whole steps. The low bus has a nominal of 230.94 V and a step of 0.1, so the
        // warnings fall at 242.5 and 219.4, the alarms at 254.0 and 207.8, and the deadband is
        // 2.3. For the high bus, 5773.5 V with a step of 1, the warnings are 6062 and 5485.
        auto at = [&](double share) { return std::round(nominal * share / step) * step; };
        return AlarmLimits{at(1.10), at(1.05), at(0.95), at(0.90), at(0.01), 2.0};
    };
    for (const char* phase : tag::low)
        set(phase, bus(kLowBusNominal, 0.1));
    for (const char* phase : tag::high)
        set(phase, bus(kHighBusNominal, 1.0));
    return table;
}

AlarmModel::AlarmModel(const AlarmLimitTable& limits) {
    events_.reserve(64);
    setLimits(limits);
}

void AlarmModel::setLimits(const AlarmLimitTable& limits) {
    limits_ = limits;
    for (int key = 0; key < kAlarmKeyCount; ++key)
        watched_[std::size_t(key)] =
            key == kDemoStreamAlarmKey || limits_[std::size_t(key)].watched();
    // A delay begun under the old limits is dropped and starts over. A key that is no longer
    // watched must be settled here, since update() will ignore it from now on and its alarm could
    // never return to normal. No clock is passed in, so that event carries the time of the slot's
    // last change.
    for (int key = 0; key < kAlarmKeyCount; ++key) {
        AlarmSlot& slot = slots_[std::size_t(key)];
        slot.pending = AlarmCondition::None;
        if (!watched_[std::size_t(key)] && slot.present != AlarmCondition::None)
            settle(key, AlarmCondition::None, slot.value, slot.since);
    }
}

double AlarmModel::limitOf(int key, AlarmCondition condition) const {
    const AlarmLimits& limits = limits_[std::size_t(key)];
    switch (condition) {
    case AlarmCondition::HighAlarm:
        return limits.highAlarm;
    case AlarmCondition::HighWarning:
        return limits.highWarning;
    case AlarmCondition::LowWarning:
        return limits.lowWarning;
    case AlarmCondition::LowAlarm:
        return limits.lowAlarm;
    default:
        // None and Stale have no limit of their own.
        return std::numeric_limits<double>::quiet_NaN();
    }
}

// `current` is the condition in force, which decides the limits that get the deadband. The more
// severe limit is tested first on each side, since a value past the alarm limit is past the
// warning limit too.
AlarmCondition AlarmModel::measure(int key, double value, AlarmCondition current) const {
    if (!std::isfinite(value))
        return AlarmCondition::None;
    const AlarmLimits& limits = limits_[std::size_t(key)];
    const double back = limits.deadband;
    // A limit that is already passed holds until the value is back past it by the deadband.
    if (passedAbove(value, limits.highAlarm, back, current == AlarmCondition::HighAlarm))
        return AlarmCondition::HighAlarm;
    // A high alarm counts as holding the warning as well, so alarms step down in order. With
    // limits of 80 and 70 and a deadband of 2, a fall from 81 to 69 leaves a warning, and only 68
    // clears it.
    if (passedAbove(value, limits.highWarning, back,
                    current == AlarmCondition::HighWarning || current == AlarmCondition::HighAlarm))
        return AlarmCondition::HighWarning;
    // Has to come before the low limits, which a reading of 0 V would pass. A bus at 0.1 V is
    // still taken for an undervoltage.
    if (kDeadIsNormal[std::size_t(key)] && value <= 0)
        return AlarmCondition::None;
    if (passedBelow(value, limits.lowAlarm, back, current == AlarmCondition::LowAlarm))
        return AlarmCondition::LowAlarm;
    if (passedBelow(value, limits.lowWarning, back,
                    current == AlarmCondition::LowWarning || current == AlarmCondition::LowAlarm))
        return AlarmCondition::LowWarning;
    return AlarmCondition::None;
}

// An id of -1, as alarmKeyId() gives for an unknown key, is turned away here before it can index a
// table.
bool AlarmModel::update(int key, double value, qint64 ms, bool stale) {
    if (key < 0 || key >= kAlarmKeyCount || !watched_[std::size_t(key)])
        return false;
    AlarmSlot& slot = slots_[std::size_t(key)];
    // Stored even when no state changes: tick() may later raise the alarm with this value.
    slot.value = value;
    const AlarmCondition measured =
        stale ? AlarmCondition::Stale
              : (key == kDemoStreamAlarmKey ? AlarmCondition::None
                                            : measure(key, value, slot.present));
    // Back at the condition in force, so a delay under way is forgotten: an excursion shorter than
    // the delay leaves no trace, and the next one counts from its own start.
    if (measured == slot.present) {
        slot.pending = AlarmCondition::None;
        return false;
    }
    const qint64 delayMs = measured == AlarmCondition::Stale
                               ? kStaleGraceMs
                               : qint64(limits_[std::size_t(key)].delaySeconds * 1000.0);
    // Returning to normal (or to a lesser condition) needs no delay: the deadband guards it.
    if (measured == AlarmCondition::None || delayMs <= 0 ||
        alarmPriority(measured) < alarmPriority(slot.present)) {
        slot.pending = AlarmCondition::None;
        // settle() need not change the state: a shelved key is only followed. Comparing revisions
        // tells the caller whether it did.
        const quint64 before = revision_;
        settle(key, measured, value, ms);
        return revision_ != before;
    }
    // The delay belongs to one condition. If a high warning pends from 1000 ms and turns into a
    // high alarm at 4000 ms, a delay of 5 s runs from 4000 and ends at 9000.
    if (slot.pending != measured) {
        slot.pending = measured;
        slot.pendingSince = ms;
        return false;
    }
    if (ms - slot.pendingSince < delayMs)
        return false;
    slot.pending = AlarmCondition::None;
    const quint64 before = revision_;
    settle(key, measured, value, ms);
    return revision_ != before;
}

// Works only on what update() left in the slots. It does not notice by itself that values stopped
// coming: update() must have reported the key as stale once before the grace period can run out
// here.
bool AlarmModel::tick(qint64 ms) {
    const quint64 before = revision_;
    for (int key = 0; key < kAlarmKeyCount; ++key) {
        AlarmSlot& slot = slots_[std::size_t(key)];
        // settle() kept `present` up to date during the shelving, so it can decide the state now.
        // An alarm that had been acknowledged before it was shelved asks again if it is still
        // there; one that has cleared goes straight to normal.
        if (slot.state == AlarmState::Shelved && ms >= slot.shelvedUntil) {
            slot.shelvedUntil = 0;
            // Back as its value is: an alarm still present wants a new acknowledgement.
            enter(key,
                  slot.present == AlarmCondition::None ? AlarmState::Normal
                                                       : AlarmState::ActiveUnacknowledged,
                  ms);
        }
        if (slot.pending != AlarmCondition::None) {
            const qint64 delayMs = slot.pending == AlarmCondition::Stale
                                       ? kStaleGraceMs
                                       : qint64(limits_[std::size_t(key)].delaySeconds * 1000.0);
            if (ms - slot.pendingSince >= delayMs) {
                const AlarmCondition condition = slot.pending;
                slot.pending = AlarmCondition::None;
                settle(key, condition, slot.value, ms);
            }
        }
    }
    return revision_ != before;
}

// `was` must be read before `present` is overwritten, as the transitions below compare the two. On
// a return to normal, `condition` and `limit` keep their old values, so the event and the list can
// still say which alarm it was.
void AlarmModel::settle(int key, AlarmCondition condition, double value, qint64 ms) {
    AlarmSlot& slot = slots_[std::size_t(key)];
    const AlarmCondition was = slot.present;
    slot.present = condition;
    if (condition != AlarmCondition::None) {
        slot.condition = condition;
        slot.limit = limitOf(key, condition);
    }
    slot.value = value;
    switch (slot.state) {
    case AlarmState::Shelved:
        return; // followed silently until the shelving ends
    case AlarmState::Normal:
        if (condition != AlarmCondition::None)
            enter(key, AlarmState::ActiveUnacknowledged, ms);
        return;
    case AlarmState::ReturnedUnacknowledged:
        if (condition != AlarmCondition::None)
            enter(key, AlarmState::ActiveUnacknowledged, ms);
        return;
    // A change of condition enters the same state again on purpose: the step from high warning to
    // high alarm gets its own event and time.
    case AlarmState::ActiveUnacknowledged:
        if (condition == AlarmCondition::None)
            enter(key, AlarmState::ReturnedUnacknowledged, ms);
        else if (condition != was)
            enter(key, AlarmState::ActiveUnacknowledged, ms);
        return;
    // Acknowledgement survives a step down or sideways, such as high alarm to high warning, but
    // not a rise in priority.
    case AlarmState::ActiveAcknowledged:
        if (condition == AlarmCondition::None)
            enter(key, AlarmState::Normal, ms);
        else if (alarmPriority(condition) > alarmPriority(was))
            enter(key, AlarmState::ActiveUnacknowledged, ms); // worse: asks again
        else if (condition != was)
            enter(key, AlarmState::ActiveAcknowledged, ms);
        return;
    }
}

// The only place that writes a slot's state. The event is a copy of the slot, so callers must set
// condition, value, limit and shelvedUntil before calling. `since` restarts even when the state
// stays the same, which moves the key up among its equals in the list.
void AlarmModel::enter(int key, AlarmState state, qint64 ms) {
    AlarmSlot& slot = slots_[std::size_t(key)];
    slot.state = state;
    slot.since = ms;
    ++revision_;
    events_.push_back(AlarmEvent{ms, key, state, slot.condition, slot.value, slot.limit,
                                 state == AlarmState::Shelved ? slot.shelvedUntil : 0});
}

// Normal, already acknowledged and shelved keys are left alone and give false, so repeating a call
// adds no event.
bool AlarmModel::acknowledge(int key, qint64 ms) {
    if (key < 0 || key >= kAlarmKeyCount)
        return false;
    switch (slots_[std::size_t(key)].state) {
    case AlarmState::ActiveUnacknowledged:
        enter(key, AlarmState::ActiveAcknowledged, ms);
        return true;
    case AlarmState::ReturnedUnacknowledged:
        enter(key, AlarmState::Normal, ms);
        return true;
    default:
        return false;
    }
}

int AlarmModel::acknowledgeAll(qint64 ms) {
    int count = 0;
    for (int key = 0; key < kAlarmKeyCount; ++key)
        count += acknowledge(key, ms) ? 1 : 0;
    return count;
}

// An end that is not in the future is refused, as the next tick() would undo it at once. A key
// already shelved may be shelved again, which replaces its end time and records another event.
bool AlarmModel::shelve(int key, qint64 until, qint64 ms) {
    if (key < 0 || key >= kAlarmKeyCount || until <= ms)
        return false;
    AlarmSlot& slot = slots_[std::size_t(key)];
    if (slot.state == AlarmState::Normal)
        return false;
    slot.shelvedUntil = until;
    enter(key, AlarmState::Shelved, ms);
    return true;
}

bool AlarmModel::shown(AlarmState state) {
    return state == AlarmState::ActiveUnacknowledged || state == AlarmState::ActiveAcknowledged ||
           state == AlarmState::ReturnedUnacknowledged;
}

std::vector<int> AlarmModel::listedKeys() const {
    std::vector<int> keys;
    for (int key = 0; key < kAlarmKeyCount; ++key)
        if (slots_[std::size_t(key)].state != AlarmState::Normal)
            keys.push_back(key);
    // Uses `condition` rather than `present`, so an alarm that has returned keeps its rank until
    // acknowledged. Equal priority puts the later `since` first, and full ties stay in key order
    // because the sort is stable.
    std::stable_sort(keys.begin(), keys.end(), [this](int a, int b) {
        const AlarmSlot& x = slots_[std::size_t(a)];
        const AlarmSlot& y = slots_[std::size_t(b)];
        // Shelved last; then the ones still waiting for an acknowledgement.
        const bool xs = x.state == AlarmState::Shelved;
        const bool ys = y.state == AlarmState::Shelved;
        // Exactly one of the two is shelved here: x goes first when that one is y.
        if (xs != ys)
            return ys;
        const int px = alarmPriority(x.condition);
        const int py = alarmPriority(y.condition);
        if (px != py)
            return px > py;
        return x.since > y.since;
    });
    return keys;
}

std::vector<int> AlarmModel::shownKeys() const {
    std::vector<int> keys = listedKeys();
    // remove_if keeps the order of what remains, so the list needs no second sort.
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [this](int key) { return !shown(slots_[std::size_t(key)].state); }),
               keys.end());
    return keys;
}

int AlarmModel::shownCount() const {
    int count = 0;
    for (const AlarmSlot& slot : slots_)
        count += shown(slot.state) ? 1 : 0;
    return count;
}

bool AlarmModel::anyUnacknowledged() const {
    for (const AlarmSlot& slot : slots_)
        if (slot.state == AlarmState::ActiveUnacknowledged ||
            slot.state == AlarmState::ReturnedUnacknowledged)
            return true;
    return false;
}

// The swap hands over the queue together with its memory. Reserving again lets the next 64 changes
// be recorded without an allocation inside update(). The revision is not reset, so screens
// comparing it are unaffected.
std::vector<AlarmEvent> AlarmModel::takeEvents() {
    std::vector<AlarmEvent> taken;
    taken.swap(events_);
    events_.reserve(64);
    return taken;
}

} // namespace talvero
