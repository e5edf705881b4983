/*
 * Feeds the alarm model from plant snapshots, a repeating timer and operator commands, and passes
 * on what changed. Each of these paths alters the model first and then calls publish(), which
 * compares the model's revision with the last one announced, drains the pending events, hands them
 * to the history and emits the signals. The limits are read once, at construction, and are later
 * stored under that same station. Every time given to the model comes from clock_, so an injected
 * clock governs them all.
 */
#include "services/alarm_monitor.h"

#include "common/failures.h"
#include "common/json.h"
#include "services/alarm_history.h"
#include "services/alarm_limits.h"
#include "services/dashboard_link.h"
#include "services/history_store.h"
#include "services/preferences.h"

#include <QDateTime>
#include <QTimer>
#include <cmath>

namespace talvero {

namespace {

// Shelving ends and on-delays pass on this beat even when no value arrives.
constexpr int kAlarmTickMs = 1000;

qint64 alarmWallClock() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

AlarmMonitor::AlarmMonitor(HistoryStore* history, Clock clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : Clock(alarmWallClock)) {
    Preferences preferences;
    station_ = preferences.serverUrl();
    if (const auto stored = preferences.alarmLimits(station_)) {
        try {
            // Parsing throws before setLimits() is entered, so a bad document leaves the model's
            // initial limits untouched.
            model_.setLimits(parseAlarmLimits(stored->toUtf8()));
        } catch (const std::exception& error) {
            qWarning("Alarm limits: %s; the defaults apply", qUtf8Printable(textForm(error)));
        }
    }
    if (history)
        history_ = std::make_unique<AlarmHistory>(*history, preferences.historyRetentionDays());
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &AlarmMonitor::tick);
    timer_->start(kAlarmTickMs);
}

// Defined here because unique_ptr needs the complete AlarmHistory, which the header only
// forward-declares.
AlarmMonitor::~AlarmMonitor() = default;

std::array<double, kAlarmKeyCount> AlarmMonitor::readings(const PlantSnapshot& snapshot) {
    std::array<double, kAlarmKeyCount> values;
    // A key that nothing below sets stays NaN, which means no reading.
    values.fill(std::numeric_limits<double>::quiet_NaN());
    auto set = [&values](const char* key, double value) {
        values[std::size_t(alarmKeyId(key))] = value;
    };
    for (std::size_t i = 0; i < tag::bearings.size(); ++i)
        set(tag::bearings[i], snapshot.temperatures[i]);
    set(tag::statorTemp, snapshot.statorTemp);
    set(tag::turbineRpm, snapshot.turbineRpm());
    set(tag::generatorRpm, snapshot.generatorRpm());
    const Voltages low = snapshot.phaseVoltages(false);
    const Voltages high = snapshot.phaseVoltages(true);
    for (std::size_t i = 0; i < 3; ++i) {
        set(tag::low[i], low[i]);
        set(tag::high[i], high[i]);
    }
    return values;
}

void AlarmMonitor::observe(const PlantSnapshot& snapshot, SourceMode mode,
                           const DashboardLink& link) {
    // Read once, so all keys of one rebuild share the same time.
    const qint64 ms = clock_();
    const std::array<double, kAlarmKeyCount> values = readings(snapshot);
    const bool remote = mode != SourceMode::LocalPreview && link.runIntent();
    const bool networkDemo = mode == SourceMode::NetworkDemo;
    const Json& settings = link.settings();
    const auto bindings = settings.find("bindings");
    const bool haveBindings = bindings != settings.end() && bindings->is_object();
    // The demo stream's key is left out here and updated separately below. With plain MQTT and a
    // running link, a NaN reading is stale if its key is in the bindings; an unbound one merely
    // has no value.
    for (int key = 0; key < kDemoStreamAlarmKey; ++key) {
        const double value = values[std::size_t(key)];
        // In the network demo a stale stream is one alarm, not one per reading.
        const bool stale = remote && !networkDemo && !std::isfinite(value) && haveBindings &&
                           bindings->contains(alarmKeyName(key));
        model_.update(key, value, ms, stale);
    }
    // Called in every mode, so the stale flag drops to false once the mode changes or the link
    // stops.
    model_.update(kDemoStreamAlarmKey, std::numeric_limits<double>::quiet_NaN(), ms,
                  remote && networkDemo && !link.demoFresh());
    publish();
}

void AlarmMonitor::tick() {
    model_.tick(clock_());
    publish();
}

bool AlarmMonitor::acknowledge(int key) {
    const bool done = model_.acknowledge(key, clock_());
    publish();
    return done;
}

int AlarmMonitor::acknowledgeAll() {
    const int count = model_.acknowledgeAll(clock_());
    publish();
    return count;
}

bool AlarmMonitor::shelve(int key, qint64 until) {
    const bool done = model_.shelve(key, until, clock_());
    publish();
    return done;
}

void AlarmMonitor::setLimits(const AlarmLimitTable& limits) {
    model_.setLimits(limits);
    // Published before the write, so resulting events are recorded and announced even if storing
    // throws.
    publish();
    Preferences preferences;
    preferences.setAlarmLimits(station_, QString::fromUtf8(alarmLimitsJson(limits)));
    preferences.sync();
}

void AlarmMonitor::publish() {
    if (model_.revision() == published_)
        return;
    // Updated before the signals, so a slot that calls back into the monitor publishes only newer
    // changes. Going from revision 7 to 9 in one rebuild gives a single changed().
    published_ = model_.revision();
    const std::vector<AlarmEvent> events = model_.takeEvents();
    if (history_)
        history_->record(events);
    emit changed();
    for (const AlarmEvent& event : events)
        if (event.state == AlarmState::ActiveUnacknowledged)
            emit raised(event.key);
}

} // namespace talvero
