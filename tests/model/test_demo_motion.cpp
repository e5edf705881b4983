/*
 * Checks how DemoMotionClock turns occasional frames into a continuous phase in turns. A test
 * feeds frames through accept and reads the phase back with sample, passing the times by hand, so
 * nothing waits for real time. The first frame or a new stream id sets the phase outright, while a
 * later frame of the same stream is blended in.
 */
#include "model/demo_motion.h"

#include <QTest>
#include <cmath>

using namespace talvero;

namespace {
bool near(double a, double b, double eps = 1e-9) { return std::abs(a - b) < eps; }
} // namespace

class TestDemoMotion : public QObject {
    Q_OBJECT
private slots:
    void firstFrameJumpsToPublisherPhase() {
        DemoMotionClock clock;
        // A running unit at 480 moves 0.2 turns per second, so the last argument, 0.5 s, carries
        // the phase forward to 3.02 + 0.5 × 0.2 = 3.12.
        clock.accept(true, "s1", 100.0, 3.02, 480, 0.5);
        QVERIFY(near(clock.sample(true, 100.0), 3.12));
        QVERIFY(near(clock.sample(true, 101.0), 3.32));
        QVERIFY(near(clock.sample(true, 102.5), 3.62));
    }

    // Shown 10.95, new target 3.02: k = 8, correction +0.07, blended at most 0.04 turns/s.
    void sameStreamBlendsShortestWay_data() {
        QTest::addColumn<double>("dt");
        QTest::addColumn<double>("blend");
        QTest::newRow("0.25 s") << 0.25 << 0.01;
        QTest::newRow("0.5 s") << 0.5 << 0.02;
        QTest::newRow("1 s") << 1.0 << 0.04;
        QTest::newRow("2 s") << 2.0 << 0.07 * (1 - std::exp(-2.0 / 0.7));
    }
    void sameStreamBlendsShortestWay() {
        QFETCH(double, dt);
        QFETCH(double, blend);
        DemoMotionClock clock;
        clock.accept(false, "s1", 0.0, 10.95, 0, 0);
        QVERIFY(near(clock.sample(true, 5.0), 10.95));
        clock.accept(false, "s1", 5.0, 3.02, 0, 0);
        QVERIFY(near(clock.sample(true, 5.0), 10.95));
        QVERIFY(near(clock.sample(true, 5.0 + dt), 10.95 + blend));
        QVERIFY(near(clock.sample(true, 60.0), 11.02, 1e-6));
    }

    // After 2 s the blend, 0.06598 turns, is below the limit of 0.04 × 2: the time
    // constant alone decides it.
    void blendAtTwoSecondsIsNoLongerLimited() {
        DemoMotionClock clock;
        clock.accept(false, "s1", 0.0, 10.95, 0, 0);
        // No sample is taken between the two frames, so the blend has to count its 2 s from accept
        // itself.
        clock.accept(false, "s1", 5.0, 3.02, 0, 0);
        QVERIFY(near(clock.sample(true, 7.0), 10.95 + 0.06598, 1e-5));
    }

    void stoppedUnitHasNoRate() {
        DemoMotionClock clock;
        // The false flag overrides both the 480 and the 1.0 s, which would otherwise move the
        // phase on.
        clock.accept(false, "s1", 0.0, 1.5, 480, 1.0);
        QCOMPARE(clock.rate(), 0.0);
        QVERIFY(near(clock.sample(true, 10.0), 1.5));
    }

    void staleFreezesAndSameStreamResumes() {
        DemoMotionClock clock;
        clock.accept(true, "s1", 0.0, 0.0, 480, 0);
        QVERIFY(near(clock.sample(true, 1.0), 0.2));
        QVERIFY(near(clock.sample(false, 3.0), 0.2));
        QVERIFY(clock.frozen());
        QVERIFY(near(clock.sample(true, 4.0), 0.2)); // fresh again, still frozen until a frame
        // 2.2 and the frozen 0.2 differ by two whole turns, so the correction is zero and the
        // picture stays put.
        clock.accept(true, "s1", 10.0, 2.2, 480, 0);
        QVERIFY(!clock.frozen());
        QVERIFY(near(clock.sample(true, 10.0), 0.2)); // continues from the frozen picture
    }

    void newStreamJumps() {
        DemoMotionClock clock;
        clock.accept(true, "s1", 0.0, 0.0, 480, 0);
        clock.sample(true, 2.0);
        // The old stream shows 0.4 by now. Blending would head for 0.75, the nearest equal angle;
        // a new stream takes 7.75 with its whole turns.
        clock.accept(true, "s2", 2.0, 7.75, 480, 0);
        QVERIFY(near(clock.sample(true, 2.0), 7.75));
    }
};

QTEST_GUILESS_MAIN(TestDemoMotion)
#include "test_demo_motion.moc"
