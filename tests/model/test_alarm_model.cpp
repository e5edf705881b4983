// The alarm state machine as a table: each row is a script of values,
// acknowledgements, shelving and ticks on bearing T1 (alarm 80 °C, warning
// 70 °C, deadband 2 °C, on-delay 5 s unless the row says otherwise), and the
// state, condition and state changes it must end with.

#include "model/alarm_model.h"
#include "model/plant.h"

#include <QTest>
#include <cmath>

using namespace talvero;

namespace {

// Every scripted step acts on this one key, and lifeCycle() uses the same id to index the limit
// table.
const int kT1 = alarmKeyId("t1");

// "v 85 @1000" a value at 1 s; "stale @0" a missing bound value; "ack @0";
// "shelve 60000 @0" until 60 s; "tick @0"; "ackall @0".
QStringList run(AlarmModel& model, const QString& script) {
    QStringList states;
    for (const QString& step : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList words = step.simplified().split(QLatin1Char(' '));
        // The last word is the time, and mid(1) drops its "@": "@1000" gives 1000 ms. The model is
        // handed script time at each step, so delays of a minute are tested without waiting.
        const qint64 ms = words.last().mid(1).toLongLong();
        const QString verb = words.first();
        // "nan" and "stale" both feed NaN. Only the fourth argument, true for "stale", says that a
        // bound value is missing, and the rows expect an alarm in that case alone.
        if (verb == QLatin1String("v"))
            model.update(kT1, words[1].toDouble(), ms);
        else if (verb == QLatin1String("nan"))
            model.update(kT1, std::nan(""), ms);
        else if (verb == QLatin1String("stale"))
            model.update(kT1, std::nan(""), ms, true);
        else if (verb == QLatin1String("ack"))
            model.acknowledge(kT1, ms);
        else if (verb == QLatin1String("ackall"))
            model.acknowledgeAll(ms);
        else if (verb == QLatin1String("shelve"))
            model.shelve(kT1, words[1].toLongLong(), ms);
        else if (verb == QLatin1String("tick"))
            model.tick(ms);
        else
            qFatal("unknown step %s", qPrintable(step));
    }
    // Events are taken once, after the last step, so the list holds every state change of the
    // script in order, including states that were left again.
    for (const AlarmEvent& event : model.takeEvents())
        states << QString::fromLatin1(alarmStateName(event.state)) + QLatin1Char('/') +
                      QString::fromLatin1(alarmConditionName(event.condition));
    return states;
}

} // namespace

class TestAlarmModel : public QObject {
    Q_OBJECT
private slots:
    void lifeCycle_data();
    void lifeCycle();
    void defaultsQuietInSteadyRunning();
    void busSwitchedOffIsNoUndervoltage();
};

void TestAlarmModel::lifeCycle_data() {
    QTest::addColumn<double>("delay");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("changes");

    const QStringList none;
    const QString unacked = QStringLiteral("active_unacknowledged/high_alarm");
    const QString acked = QStringLiteral("active_acknowledged/high_alarm");
    const QString returned = QStringLiteral("returned_unacknowledged/high_alarm");
    // An event for the return to normal still names the condition that has ended, here the high
    // alarm.
    const QString normal = QStringLiteral("normal/high_alarm");

    QTest::newRow("below every limit") << 0.0 << "v 50 @0; v 69.9 @1000"
                                       << "normal" << none;
    // Limits are inclusive: a value equal to 80 already raises.
    QTest::newRow("at the limit raises") << 0.0 << "v 80 @0"
                                         << "active_unacknowledged" << QStringList{unacked};
    QTest::newRow("warning") << 0.0 << "v 72 @0"
                             << "active_unacknowledged"
                             << QStringList{"active_unacknowledged/high_warning"};
    // The state stays the same, but the worse condition is reported as a change of its own.
    QTest::newRow("warning worsens to alarm")
        << 0.0 << "v 72 @0; v 81 @1000"
        << "active_unacknowledged" << QStringList{"active_unacknowledged/high_warning", unacked};
    // Acknowledging the warning does not cover the alarm: a rise in severity drops the
    // acknowledgement.
    QTest::newRow("acknowledged warning worsens: asks again")
        << 0.0 << "v 72 @0; ack @500; v 81 @1000"
        << "active_unacknowledged"
        << QStringList{"active_unacknowledged/high_warning", "active_acknowledged/high_warning",
                       unacked};
    // 75 is under the alarm's clearing point of 80 - 2 = 78 but above the warning limit of 70. The
    // condition eases to a warning, and the acknowledgement carries over because nothing got
    // worse.
    QTest::newRow("acknowledged alarm eases to warning: stays acknowledged")
        << 0.0 << "v 85 @0; ack @500; v 75 @1000"
        << "active_acknowledged" << QStringList{unacked, acked, "active_acknowledged/high_warning"};
    QTest::newRow("active, then acknowledged")
        << 0.0 << "v 85 @0; ack @1000"
        << "active_acknowledged" << QStringList{unacked, acked};
    QTest::newRow("acknowledged, then returns: normal")
        << 0.0 << "v 85 @0; ack @1000; v 60 @2000"
        << "normal" << QStringList{unacked, acked, normal};
    // An alarm that clears before anyone acknowledged it must stay visible, so it does not go
    // straight to normal.
    QTest::newRow("returns unacknowledged")
        << 0.0 << "v 85 @0; v 60 @1000"
        << "returned_unacknowledged" << QStringList{unacked, returned};
    QTest::newRow("returned, then acknowledged: normal")
        << 0.0 << "v 85 @0; v 60 @1000; ack @2000"
        << "normal" << QStringList{unacked, returned, normal};
    QTest::newRow("returned comes back: active again")
        << 0.0 << "v 85 @0; v 60 @1000; v 85 @2000"
        << "active_unacknowledged" << QStringList{unacked, returned, unacked};
    QTest::newRow("acknowledge in normal does nothing") << 0.0 << "v 50 @0; ack @1000"
                                                        << "normal" << none;
    QTest::newRow("acknowledge twice changes once")
        << 0.0 << "v 85 @0; ack @1000; ack @2000"
        << "active_acknowledged" << QStringList{unacked, acked};
    QTest::newRow("acknowledge all") << 0.0 << "v 85 @0; ackall @1000"
                                     << "active_acknowledged" << QStringList{unacked, acked};
    // 79 and 78.5 are below the limit but above 80 - 2 = 78, so the alarm holds and the second 80
    // adds no event.
    QTest::newRow("deadband holds the alarm")
        << 0.0 << "v 80 @0; v 79 @1000; v 78.5 @2000; v 80 @3000"
        << "active_unacknowledged" << QStringList{unacked};
    // 78 is exactly 80 - 2 and ends the alarm, but it is still a warning. That one clears at 70 -
    // 2 = 68, so 67 ends it, and the last event names the warning rather than the alarm.
    QTest::newRow("leaving by the deadband clears")
        << 0.0 << "v 80 @0; ack @100; v 78 @1000; v 67 @2000"
        << "normal"
        << QStringList{unacked, acked, "active_acknowledged/high_warning", "normal/high_warning"};
    // The 60 at 4500 ms restarts the delay. The 85 at 5000 ms therefore begins a new count,
    // although five seconds have passed since the first peak.
    QTest::newRow("on-delay: a short peak raises nothing")
        << 5.0 << "v 85 @0; v 85 @4000; v 60 @4500; v 85 @5000"
        << "normal" << none;
    // The delay counts from the first value over the limit: 4999 ms is too short, and exactly 5000
    // ms is enough.
    QTest::newRow("on-delay: a lasting one raises")
        << 5.0 << "v 85 @0; v 85 @4999; v 85 @5000"
        << "active_unacknowledged" << QStringList{unacked};
    // Time alone completes the delay, so an alarm does not depend on another value arriving.
    QTest::newRow("on-delay passes on a tick without a new value")
        << 5.0 << "v 85 @0; tick @5000"
        << "active_unacknowledged" << QStringList{unacked};
    // The 86 that arrives while shelved changes nothing, and one millisecond before the end the
    // alarm is still hidden.
    QTest::newRow("shelved: hidden while the value stays")
        << 0.0 << "v 85 @0; shelve 60000 @1000; v 86 @2000; tick @59999"
        << "shelved" << QStringList{unacked, "shelved/high_alarm"};
    // The number after "shelve" is an end time and not a duration: shelved at 1000 with 60000, the
    // alarm is back at 60000 and not at 61000.
    QTest::newRow("shelving expires into active")
        << 0.0 << "v 85 @0; shelve 60000 @1000; tick @60000"
        << "active_unacknowledged" << QStringList{unacked, "shelved/high_alarm", unacked};
    // The drop to 50 is not reported while shelved. At expiry the state goes straight to normal,
    // without passing through returned_unacknowledged.
    QTest::newRow("shelving expires into normal when it went")
        << 0.0 << "v 85 @0; shelve 60000 @1000; v 50 @2000; tick @60000"
        << "normal" << QStringList{unacked, "shelved/high_alarm", normal};
    QTest::newRow("acknowledge while shelved does nothing")
        << 0.0 << "v 85 @0; shelve 60000 @1000; ack @2000"
        << "shelved" << QStringList{unacked, "shelved/high_alarm"};
    QTest::newRow("normal is not shelved") << 0.0 << "v 50 @0; shelve 60000 @1000"
                                           << "normal" << none;
    QTest::newRow("missing value unbound is no alarm") << 0.0 << "nan @0; nan @9000"
                                                       << "normal" << none;
    // Missing data has its own grace of 5 s: this row sets the on-delay to 0, yet 4999 ms raises
    // nothing and 5000 ms does.
    QTest::newRow("stale after its grace")
        << 0.0 << "stale @0; stale @4999; stale @5000"
        << "active_unacknowledged" << QStringList{"active_unacknowledged/stale"};
    // A good value ends the stale condition, but nobody acknowledged it, so it waits as returned
    // even though 50 is within limits.
    QTest::newRow("stale data back: returned")
        << 0.0 << "stale @0; stale @5000; v 50 @6000"
        << "returned_unacknowledged"
        << QStringList{"active_unacknowledged/stale", "returned_unacknowledged/stale"};
}

void TestAlarmModel::lifeCycle() {
    QFETCH(double, delay);
    QFETCH(QString, script);
    QFETCH(QString, state);
    QFETCH(QStringList, changes);
    AlarmLimitTable limits = defaultAlarmLimits();
    // In order: alarm 80, warning 70, two limits left unset, deadband 2 and the row's on-delay.
    // Only T1's entry is replaced; the other keys keep their defaults.
    limits[std::size_t(kT1)] = {80.0, 70.0, AlarmLimits::kNone, AlarmLimits::kNone, 2.0, delay};
    AlarmModel model(limits);
    // This line runs the script, so it must come before the checks of the final state.
    QCOMPARE(run(model, script), changes);
    QCOMPARE(QString::fromLatin1(alarmStateName(model.slot(kT1).state)), state);
    // Only T1 ever receives values, so the count is 1 when its state is one that is shown and 0
    // otherwise.
    QCOMPARE(model.shownCount(), AlarmModel::shown(model.slot(kT1).state) ? 1 : 0);
}

void TestAlarmModel::defaultsQuietInSteadyRunning() {
    // The local preview's running targets stay clear of every default limit.
    AlarmModel model;
    const auto& running = SimulationSource::kRunningTemperatures;
    // One value a second for two minutes gives a lasting breach time to outrun its on-delay.
    for (qint64 second = 0; second < 120; ++second) {
        for (std::size_t i = 0; i < running.size(); ++i)
            model.update(alarmKeyId(tag::bearings[i]), running[i] + 0.4, second * 1000);
        model.update(alarmKeyId(tag::statorTemp), 57.4, second * 1000);
        model.update(alarmKeyId(tag::turbineRpm), kNominalTurbineRpm, second * 1000);
        model.update(alarmKeyId(tag::generatorRpm), kNominalGeneratorRpm, second * 1000);
        for (int phase = 0; phase < 3; ++phase) {
            // The low side runs 0.3 % high, about 231.6 V, and the high side 0.3 % low, about 5756
            // V, so small deviations in either direction are covered.
            model.update(alarmKeyId(tag::low[phase]), 400 / std::sqrt(3.0) * 1.003, second * 1000);
            model.update(alarmKeyId(tag::high[phase]), 10000 / std::sqrt(3.0) * 0.997,
                         second * 1000);
        }
    }
    // No event at all is stricter than a normal final state: an alarm that came and went would
    // fail here too.
    QCOMPARE(model.takeEvents().size(), std::size_t(0));
    // And overspeed is watched.
    model.update(alarmKeyId(tag::turbineRpm), kNominalTurbineRpm * 1.2, 200'000);
    // The second value, one second later, lets an on-delay of up to a second run out; a longer
    // default would fail the check.
    model.update(alarmKeyId(tag::turbineRpm), kNominalTurbineRpm * 1.2, 201'000);
    QCOMPARE(model.slot(alarmKeyId(tag::turbineRpm)).condition, AlarmCondition::HighAlarm);
}

void TestAlarmModel::busSwitchedOffIsNoUndervoltage() {
    AlarmModel model;
    const int low = alarmKeyId("low_a");
    // Zero volts held for five seconds must stay normal, since a dead bus is switched off and not
    // sagging.
    model.update(low, 0.0, 0);
    model.update(low, 0.0, 5000);
    QCOMPARE(model.slot(low).state, AlarmState::Normal);
    // 200 V is a live phase well under the usual 230.9 V, so it counts as undervoltage once it has
    // lasted the three seconds to 9000 ms.
    model.update(low, 200.0, 6000);
    model.update(low, 200.0, 9000);
    QCOMPARE(model.slot(low).state, AlarmState::ActiveUnacknowledged);
    QCOMPARE(model.slot(low).condition, AlarmCondition::LowAlarm);
}

QTEST_GUILESS_MAIN(TestAlarmModel)
#include "test_alarm_model.moc"
