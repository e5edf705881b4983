/*
 * Checks the plant model in two parts. PlantSnapshot derives speeds, voltages and live buses from
 * what was measured and falls back to computed values where a measurement is absent.
 * SimulationSource produces such snapshots: its commands and ticks change the state and announce
 * it through the changed signal. Most simulation tests call advance directly to step model time by
 * one second; the timer test alone waits for real ticks.
 */
#include "common/failures.h"
#include "model/plant.h"

#include <QSignalSpy>
#include <QTest>
#include <cmath>

using namespace talvero;

// Needed for the expected voltages to be stored in a data column and fetched again.
Q_DECLARE_METATYPE(talvero::Voltages)

namespace {

const double kNaN = std::nan("");

SwitchStates switches(bool qf1, bool qs1, bool qf2, bool qs2) {
    return {{"QF1", qf1}, {"QS1", qs1}, {"QF2", qf2}, {"QS2", qs2}};
}

// The defaults describe a plant without measurements and with all four switches closed, at model
// time 0. An omitted optional means "not measured", which differs from a measured NaN.
PlantSnapshot snapshot(bool running, SwitchStates states = switches(true, true, true, true),
                       std::optional<double> turbine = std::nullopt,
                       std::optional<double> generator = std::nullopt,
                       std::optional<Voltages> low = std::nullopt,
                       std::optional<std::set<QString>> known = std::nullopt) {
    return PlantSnapshot(turbine, generator, low, std::nullopt, known, 72, 57.4, 72, 58, 0.288,
                         0.232, 0, running, std::move(states), SimulationSource::kRunningTemperatures);
}

} // namespace

class TestPlant : public QObject {
    Q_OBJECT
private slots:
    void derivedSpeeds_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<double>("turbineIn");  // NaN column value 1e99 = absent
        QTest::addColumn<double>("turbine");
        QTest::addColumn<double>("generator");
        // A plain double column cannot hold an empty optional, so this number stands for one. The
        // test compares against the same literal when it turns it back into nullopt.
        const double absent = 1e99;
        QTest::newRow("simulation running") << true << absent << 480.0 << 2400.0;
        QTest::newRow("simulation stopped") << false << absent << 0.0 << 0.0;
        // The generator turns five times as fast as the turbine: 300 gives 1500, and the default
        // of 480 gives 2400.
        QTest::newRow("measured turbine 300") << true << 300.0 << 300.0 << 1500.0;
        // A measured turbine speed is kept when the unit is stopped, but the derived generator
        // speed drops to zero.
        QTest::newRow("measured turbine, stopped") << false << 300.0 << 300.0 << 0.0;
    }
    void derivedSpeeds() {
        QFETCH(bool, running);
        QFETCH(double, turbineIn);
        QFETCH(double, turbine);
        QFETCH(double, generator);
        const auto s = snapshot(running, switches(true, true, true, true),
                                turbineIn == 1e99 ? std::nullopt : std::optional(turbineIn));
        QCOMPARE(s.turbineRpm(), turbine);
        QCOMPARE(s.generatorRpm(), generator);
    }

    void measuredNanHasNoDefault() {
        // The optional holds a value here, and that value is NaN. It must not be replaced by the
        // default of 480, or a broken sensor would look like normal running.
        const auto s = snapshot(true, switches(true, true, true, true), kNaN);
        QVERIFY(std::isnan(s.turbineRpm()));
        QVERIFY(std::isnan(s.generatorRpm()));
    }

    void measuredVoltagesDecideLiveness() {
        // With the unit running and all switches closed the computed bus would be live, so the
        // dead bus can come from the measurement alone.
        const auto dead = snapshot(true, switches(true, true, true, true), {}, {},
                                   Voltages{kNaN, kNaN, kNaN});
        QVERIFY(!dead.lowBusLive());
        const auto v = dead.phaseVoltages(false);
        QVERIFY(std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[2]));
        // One phase above zero is enough, even with QF1 and QS1 open: measured voltages outrank
        // the switch positions.
        QVERIFY(snapshot(true, switches(false, false, true, true), {}, {}, Voltages{0, 0, 231})
                    .lowBusLive());
        // Negative readings do not count as voltage, although they differ from zero.
        QVERIFY(!snapshot(true, switches(true, true, true, true), {}, {}, Voltages{-5, 0, -1})
                     .lowBusLive());
    }

    void computedVoltages() {
        // With QF2 open the high bus loses its voltage while the low bus keeps it.
        const auto s = snapshot(true, switches(true, true, false, true));
        QVERIFY(s.lowBusLive());
        QVERIFY(!s.highBusLive());
        const auto low = s.phaseVoltages(false);
        // modelSeconds 0: phase i carries sin(2i).
        for (int i = 0; i < 3; ++i)
            QVERIFY(std::abs(low[i] - (1 + 0.003 * std::sin(2.0 * i)) * 400 / std::sqrt(3.0)) <
                    1e-9);
        QVERIFY(std::abs(low[0] - 230.94) < 0.01);
        QCOMPARE(s.phaseVoltages(true), (Voltages{0, 0, 0}));
        // All switches are closed here, so the zeros on both buses come from the stopped unit.
        const auto stopped = snapshot(false);
        QVERIFY(!stopped.lowBusLive() && !stopped.highBusLive());
        QCOMPARE(stopped.phaseVoltages(false), (Voltages{0, 0, 0}));
        QCOMPARE(stopped.phaseVoltages(true), (Voltages{0, 0, 0}));
    }

    // (1 + 0.003 sin(modelSeconds / 9 + 2i)) × U / √3 for phase i: the model-time term and
    // both nominals, at a time where a wrong divisor or phase offset shows.
    void computedVoltagesFollowModelTime_data() {
        QTest::addColumn<double>("modelSeconds");
        QTest::addColumn<bool>("high");
        QTest::addColumn<Voltages>("expected");
        // At 9π/2 s the angle for phase 0 is π/2, where the sine is 1: 230.940 × 1.003 = 231.633.
        QTest::newRow("0.4 kV bus at 9π/2 s") << 4.5 * M_PI << false
                                             << Voltages{231.632928, 230.651793, 230.487250};
        QTest::newRow("0.4 kV bus at 100 s") << 100.0 << false
                                            << Voltages{(1 + 0.003 * std::sin(100.0 / 9)) * 400 / std::sqrt(3.0),
                                                        (1 + 0.003 * std::sin(100.0 / 9 + 2)) * 400 / std::sqrt(3.0),
                                                        (1 + 0.003 * std::sin(100.0 / 9 + 4)) * 400 / std::sqrt(3.0)};
        // At time 0 phase 0 has no ripple and shows the bare nominal, 10000 / √3 = 5773.50, while
        // the others carry sin 2 and sin 4.
        QTest::newRow("10 kV bus at 0 s") << 0.0 << true << Voltages{5773.502692, 5789.252185, 5760.394488};
    }
    void computedVoltagesFollowModelTime() {
        QFETCH(double, modelSeconds);
        QFETCH(bool, high);
        QFETCH(Voltages, expected);
        // Built directly because the snapshot helper fixes the model time at 0.
        const PlantSnapshot s(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 72,
                              57.4, 72, 58, 0.288, 0.232, modelSeconds, true, switches(true, true, true, true),
                              SimulationSource::kRunningTemperatures);
        const Voltages v = s.phaseVoltages(high);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(std::abs(v[i] - expected[i]) < 1e-5, qPrintable(QString::number(v[i], 'f', 6)));
    }

    // Each bearing wobbles one radian after the one before: T1 to T8 after one stopped tick.
    void everyBearingHasItsOwnWobble() {
        SimulationSource source;
        // A new source starts out running, so one toggle stops it before the tick.
        source.toggleRunning();
        source.advance();
        const double expected[] = {42.91225,  43.803679, 46.167847, 45.473599,
                                   50.7873,   50.195322, 42.516565, 43.408627};
        const auto t = source.snapshot().temperatures;
        // The tolerance is far smaller than the gap between neighbouring bearings, so a swapped or
        // shared offset shows up. On failure the value is printed with six digits for comparison
        // with the table.
        for (int i = 0; i < 8; ++i)
            QVERIFY2(std::abs(t[i] - expected[i]) < 5e-6, qPrintable(QStringLiteral("T%1 %2").arg(i + 1).arg(t[i], 0, 'f', 6)));
    }

    void knownSwitches() {
        const auto s = snapshot(true, switches(true, true, true, true), {}, {}, {},
                                std::set<QString>{"QF1"});
        QVERIFY(s.switchKnown("QF1"));
        QVERIFY(!s.switchKnown("QS1"));
        // Without a set of known switches they all count as known; once a set is given, a switch
        // missing from it is unknown.
        QVERIFY(snapshot(true).switchKnown("QS2"));
    }

    void simulationStoppedRelaxesTowardStandstill() {
        SimulationSource source;
        source.toggleRunning();
        source.advance();
        QVERIFY(std::abs(source.snapshot().temperatures[0] - 42.9122) < 5e-5);
        // The second tick starts from the result of the first, so the temperature goes on falling,
        // here by about 0.28.
        source.advance();
        QVERIFY(std::abs(source.snapshot().temperatures[0] - 42.6291) < 5e-5);
        // Model time runs on while the unit is stopped.
        QCOMPARE(source.snapshot().modelSeconds, 2.0);
    }

    void simulationRunningStaysNearStart() {
        SimulationSource source;
        for (int i = 0; i < 5; ++i)
            source.advance();
        const auto t = source.snapshot().temperatures;
        // While running, the wobble must stay around the starting values and not add up over the
        // ticks.
        for (int i = 0; i < 8; ++i)
            QVERIFY(std::abs(t[i] - SimulationSource::kRunningTemperatures[i]) < 0.05);
    }

    void simulationCommandsNotifyAndCopy() {
        SimulationSource source;
        QSignalSpy spy(&source, &PlantSource::changed);
        const auto before = source.snapshot();
        source.toggleSwitch("QF2");
        QCOMPARE(spy.count(), 1);
        // The earlier snapshot is a copy, so it still shows QF2 closed after the source has opened
        // it.
        QVERIFY(before.closed("QF2"));
        QVERIFY(!source.snapshot().closed("QF2"));
        // An unknown name must fail before anything changes: no signal is sent, and the map still
        // holds four switches, so the lookup did not insert the name.
        QVERIFY_THROWS_EXCEPTION(Failure, source.toggleSwitch("QF9"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(source.snapshot().switches.size(), std::size_t(4));
        source.toggleRunning();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(source.snapshot().turbineRpm(), 0.0);
    }

    void simulationTimer() {
        SimulationSource source;
        QSignalSpy spy(&source, &PlantSource::changed);
        source.setActive(false);
        QVERIFY(!source.active());
        source.setActive(true);
        // The second call must not start another timer or add a second tick; the count below would
        // reveal it.
        source.setActive(true);
        QVERIFY(source.active());
        QVERIFY(spy.wait(1500));
        // The first tick comes after about 1 s and the next is due at about 2 s, so any signal
        // within these 300 ms would come from an extra timer.
        QTest::qWait(300);
        QCOMPARE(spy.count(), 1); // one timer, one tick per second
        source.setActive(false);
        // 1300 ms is longer than one period, so a timer that was still running would be noticed.
        QVERIFY(!spy.wait(1300));
        QCOMPARE(source.tick(), 1.0);
    }
};

// Runs the slots under a QCoreApplication without a GUI; the timer test depends on its event loop.
QTEST_GUILESS_MAIN(TestPlant)
#include "test_plant.moc"
