// The electrical one-line diagram, checked on rendered pixels: which conductors
// are live in either mode, how devices show their state, the moving dots and
// the fit; and the render-drawing tool as a process.

#include "support/test_support.h"
#include "ui/drawings/crossflow.h"
#include "ui/drawings/schematics.h"
#include "ui/drawings/schematics_layers.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>

using namespace talvero;

namespace {

// Opaque, and compared exactly by regionBlank(), so every image handed to that helper has to be
// filled with this value first.
constexpr QRgb kBackground = 0xFF09131F;
// Stands for a reading that is not there. It is neither above nor below any number, so it must
// come out as dead.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// Indexed by phase: 0 is A, 1 is B and 2 is C, in the same order as the rows in kY and the
// voltages of a snapshot.
const std::array<QColor, 3> kPhaseColors{QColor(0xFF, 0xDF, 0x39), QColor(0x58, 0xDF, 0x87),
                                         QColor(0xFF, 0x62, 0x68)};
// The row of each phase in the 1000 x 480 design space. Tests that render at another size have to
// scale these positions themselves.
constexpr std::array<int, 3> kY{145, 225, 305};
// A point on each segment S0 … S5 away from the dot (phase 0.5 puts it mid-segment).
constexpr std::array<int, 6> kSegmentProbe{140, 245, 380, 580, 715, 860};
// Centres of QF1, QS1, QF2 and QS2, in the argument order of switchStates(). They separate the
// probed segments: QF1 stands between S0 and S1, QS1 between S1 and S2, QF2 between S3 and S4, and
// QS2 between S4 and S5.
constexpr std::array<int, 4> kDeviceX{210, 340, 680, 820};

QString toolPath() {
    return testing::buildPath(QStringLiteral("tools/render-drawing/render-drawing"));
}

// Paints in logical units of `size` on an image of size * dpr pixels, so 400 x 200 at ratio 2
// gives 800 x 400 pixels.
QImage render(const PlantSnapshot& snapshot, double phase, QSize size = {1000, 480},
              double dpr = 1) {
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(kBackground);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    ElectricalPainter(snapshot, phase).paint(painter, QSizeF(size));
    painter.end();
    // The ratio matters only while painting. Back at 1, the callers can treat the result as a
    // plain grid of pixels.
    image.setDevicePixelRatio(1);
    return image;
}

const QColor kPanel(0x20, 0x38, 0x4B);

// `color` at `opacity` over `bg`.
QColor over(const QColor& color, double opacity, const QColor& bg = QColor::fromRgb(kBackground)) {
    // Mixes one channel and rounds to the nearest level. The red of phase A at 0.24 over the
    // background is 9 + (255 - 9) * 0.24 = 68.04, so 68.
    auto mix = [&](int c, int b) { return int(std::lround(b + (c - b) * opacity)); };
    return QColor(mix(color.red(), bg.red()), mix(color.green(), bg.green()),
                  mix(color.blue(), bg.blue()));
}

// Compares each channel separately and ignores alpha. The tolerance absorbs rounding in blending;
// callers widen it for text, whose thin strokes are rarely covered fully.
bool near(QRgb pixel, const QColor& expected, int tolerance = 6) {
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

QString describe(QRgb pixel) {
    return QColor::fromRgb(pixel).name();
}

// A macro and not a function because QVERIFY2 returns from the function it stands in: here a wrong
// pixel ends the test itself. The do-while makes it one statement, so it can be the body of a loop
// without braces.
#define EXPECT_PIXEL(image, x, y, expected, what)                                                  \
    do {                                                                                           \
        const QRgb px = (image).pixel((x), (y));                                                   \
        QVERIFY2(near(px, (expected)), qPrintable(QStringLiteral("%1 at (%2,%3): %4, want %5")     \
                                                      .arg(what)                                   \
                                                      .arg(x)                                      \
                                                      .arg(y)                                      \
                                                      .arg(describe(px), (expected).name())));     \
    } while (0)

// QRect's right() and bottom() are the last column and row inside it, hence the inclusive loops.
// The region must lie within the image. One matching pixel is enough, which suits text whose exact
// shape depends on the font.
bool regionHas(const QImage& image, const QRect& region, const QColor& color, int tolerance) {
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (near(image.pixel(x, y), color, tolerance))
                return true;
    return false;
}

// There is no tolerance here: a single faintly tinted edge pixel makes the region count as drawn
// on.
bool regionBlank(const QImage& image, const QRect& region) {
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (image.pixel(x, y) != kBackground)
                return false;
    return true;
}

// The largest difference found in any colour channel of any pixel; alpha is left out. The loops
// run over the size of `a`, so `b` must be at least as large. Callers whose sizes could differ
// compare them first.
int maxDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// True means closed. The names are the keys the snapshot is looked up by, and the arguments follow
// the devices from left to right.
SwitchStates switchStates(bool qf1, bool qs1, bool qf2, bool qs2) {
    return {{QStringLiteral("QF1"), qf1},
            {QStringLiteral("QS1"), qs1},
            {QStringLiteral("QF2"), qf2},
            {QStringLiteral("QS2"), qs2}};
}

// Passes no voltages, so which conductors are live has to be derived from `running` and the
// switches. Leaving `known` out makes every switch count as known; a set limits that to the names
// in it.
PlantSnapshot simulated(bool running, SwitchStates switches,
                        std::optional<std::set<QString>> known = std::nullopt) {
    return PlantSnapshot(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(known),
                         72, 57.4, 72, 58, 0.288, 0.232, 0, running, std::move(switches), {});
}

// The counterpart of simulated(): the voltages are given, `running` is false and the other
// readings are NaN. Anything drawn live from this snapshot can only come from `low` and `high`.
// All four switches are known, so each still shows its position.
PlantSnapshot measured(Voltages low, Voltages high, SwitchStates switches) {
    return PlantSnapshot(kNan, kNan, low, high, std::set<QString>{"QF1", "QS1", "QF2", "QS2"}, kNan,
                         kNan, kNan, kNan, kNan, kNan, 0, false, std::move(switches), {});
}

using Live = std::array<std::array<bool, 6>, 3>;
using Sides = std::array<bool, 3>;
using Closed = std::array<bool, 4>;

} // namespace

// QTest stores column values as QVariant, which needs these types registered. The macro has to
// stand at global scope and before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(PlantSnapshot)
Q_DECLARE_METATYPE(Live)
Q_DECLARE_METATYPE(Sides)
Q_DECLARE_METATYPE(Closed)

class TestSchematics : public QObject {
    Q_OBJECT

private slots:
    // A row gives the snapshot and the expected state of each part: six segments for each phase,
    // the low and high sides by phase, and the four devices.
    void liveness_data() {
        QTest::addColumn<PlantSnapshot>("snapshot");
        QTest::addColumn<Live>("segments");
        QTest::addColumn<Sides>("lowSide");
        QTest::addColumn<Sides>("highSide");
        QTest::addColumn<Closed>("closed");

        // In derived mode voltage spreads from the generator through closed devices. QS2 is the
        // last of them, so opening it darkens S5 and the 10 kV side only.
        const std::array<bool, 6> upToQs2{true, true, true, true, true, false};
        QTest::newRow("derived: running, QS2 open")
            << simulated(true, switchStates(true, true, true, false))
            << Live{upToQs2, upToQs2, upToQs2} << Sides{true, true, true}
            << Sides{false, false, false} << Closed{true, true, true, false};
        // With QF1 open nothing passes S0, although the three devices behind it are closed. Their
        // poles are still drawn closed, because position and voltage are shown independently.
        const std::array<bool, 6> onlyGenerator{true, false, false, false, false, false};
        QTest::newRow("derived: running, QF1 open")
            << simulated(true, switchStates(false, true, true, true))
            << Live{onlyGenerator, onlyGenerator, onlyGenerator} << Sides{false, false, false}
            << Sides{false, false, false} << Closed{false, true, true, true};
        // Value-initialised, so all six are false.
        const std::array<bool, 6> dead{};
        QTest::newRow("derived: stopped, all closed")
            << simulated(false, switchStates(true, true, true, true)) << Live{dead, dead, dead}
            << Sides{false, false, false} << Sides{false, false, false}
            << Closed{true, true, true, true};
        // A measured voltage speaks only for the place it was taken: the low reading lights S2,
        // the 0.4 kV bar and the windings. S0 and S1 stay dead even though every switch is closed,
        // as nothing is inferred along the line.
        const std::array<bool, 6> lowBar{false, false, true, false, false, false};
        QTest::newRow("measured: 230 V on A and B, 10 kV dead")
            << measured({230, 230, 0}, {0, 0, 0}, switchStates(true, true, true, true))
            << Live{lowBar, lowBar, dead} << Sides{true, true, false} << Sides{false, false, false}
            << Closed{true, true, true, true};
        const std::array<bool, 6> highBar{false, false, false, false, false, true};
        // Only a finite positive reading counts. All switches are open here, yet 5773 V on phase B
        // and 230 V on phase C still show as live, so measured liveness does not depend on switch
        // positions.
        QTest::newRow("measured: missing, negative and infinite readings are dead")
            << measured({kNan, -230, 230}, {std::numeric_limits<double>::infinity(), 5773, kNan},
                        switchStates(false, false, false, false))
            << Live{dead, highBar, lowBar} << Sides{false, false, true} << Sides{false, true, false}
            << Closed{false, false, false, false};
    }

    void liveness() {
        QFETCH(PlantSnapshot, snapshot);
        QFETCH(Live, segments);
        QFETCH(Sides, lowSide);
        QFETCH(Sides, highSide);
        QFETCH(Closed, closed);
        // Twice the design size, so that every probe below lies well inside its shape.
        const QImage image = render(snapshot, 0.5, {2000, 960});
        // Takes design coordinates and doubles them, so half units are exact: y = 142.5 reads
        // pixel row 285.
        auto at = [&](double x, double y) { return image.pixel(int(2 * x), int(2 * y)); };
        // QVERIFY2 inside a lambda returns from the lambda only. A wrong probe fails the test, but
        // the probes after it still run and report.
        auto check = [&](double x, double y, const QColor& want, const QString& what) {
            const QRgb px = at(x, y);
            QVERIFY2(near(px, want), qPrintable(QStringLiteral("%1 at (%2,%3): %4, want %5")
                                                    .arg(what)
                                                    .arg(x)
                                                    .arg(y)
                                                    .arg(describe(px), want.name())));
        };
        for (int i = 0; i < 3; ++i) {
            const QColor col = kPhaseColors[i];
            const double y = kY[i];
            const QString phase = QStringLiteral(" of phase %1").arg(QChar('A' + i));
            for (int s = 0; s < 6; ++s)
                check(kSegmentProbe[s], y, segments[i][s] ? col : over(col, 0.24),
                      QStringLiteral("segment S%1").arg(s) + phase);
            // Top of each winding's ring, on the transformer box.
            const QColor winding = lowSide[i] ? col : over(col, 0.30, kPanel);
            // Both rings follow the low side, the one at 539 included. In the row where phase B
            // has only a high reading, its 10 kV bar is live and both rings stay dim. The dim
            // colour is mixed over the panel, not the page background, because the transformer has
            // a box behind it.
            check(499, y - 17, winding, QStringLiteral("low winding") + phase);
            check(539, y - 17, winding, QStringLiteral("high winding") + phase);
            check(420, y - 6, lowSide[i] ? col : over(col, 0.24),
                  QStringLiteral("0.4 kV bar") + phase);
            check(955, y - 6, highSide[i] ? col : over(col, 0.24),
                  QStringLiteral("10 kV bar") + phase);
            for (int k = 0; k < 4; ++k) {
                const double x = kDeviceX[k];
                const QString device = QStringLiteral(" of device %1").arg(k) + phase;
                // An open device is dimmed to 0.55, a lighter fade than the 0.24 of a dead
                // conductor. The pole colour depends on the position alone, so a closed device on
                // a dead line keeps its full colour.
                const QColor pole = closed[k] ? col : over(col, 0.55);
                check(x - 22, y - 2.5, pole, QStringLiteral("contact") + device);
                check(x + 22, y - 2.5, pole, QStringLiteral("contact") + device);
                // A straight blade crosses (x - 8, y); a raised one passes about 8.2 higher.
                if (closed[k]) {
                    check(x - 8, y, pole, QStringLiteral("closed blade") + device);
                } else {
                    // An open device needs both probes: the raised blade must be there and the
                    // straight one must be gone. Either probe alone would pass if both blades were
                    // drawn.
                    check(x - 8, y - 8.45, pole, QStringLiteral("open blade") + device);
                    check(x - 8, y, QColor::fromRgb(kBackground),
                          QStringLiteral("no straight blade") + device);
                }
            }
        }
        for (int k = 0; k < 4; ++k) {
            // In doubled pixels: the design area starts 32 left of the device at y = 50 and is 62
            // x 16. For QF1 that gives x = 2 * (210 - 32) = 356.
            const QRect stateText(2 * (kDeviceX[k] - 32), 100, 124, 32);
            QVERIFY2(regionHas(image, stateText,
                               closed[k] ? QColor(0x47, 0xDE, 0xBD) : QColor(0x6C, 0x82, 0x95), 12),
                     qPrintable(QStringLiteral("state colour of device %1").arg(k)));
        }
    }

    // All switches are closed in both images, so whatever differs between them comes from `known`
    // alone.
    void unknownSwitchesShowAQuestionMarkAndNoBlade() {
        const auto known = std::set<QString>{QStringLiteral("QF1"), QStringLiteral("QS2")};
        const QImage unknown =
            render(simulated(true, switchStates(true, true, true, true), known), 0.5);
        const QImage all = render(simulated(true, switchStates(true, true, true, true)), 0.5);
        const QColor muted(0x6C, 0x82, 0x95);
        for (int i = 0; i < 3; ++i) {
            const int y = kY[i];
            for (int k : {1, 2}) { // QS1, QF2
                const int x = kDeviceX[k];
                EXPECT_PIXEL(unknown, x - 8, y, QColor::fromRgb(kBackground),
                             QStringLiteral("no blade"));
                // The contacts keep the full phase colour: an unknown position hides the blade but
                // does not dim the device.
                EXPECT_PIXEL(unknown, x - 22, y, kPhaseColors[i], QStringLiteral("contact"));
                // The question mark is small and antialiased, hence the wide tolerance. The next
                // check looks at the picture with every switch known and must not find that
                // colour; its area ends at y - 2, short of the row the closed blade runs along.
                QVERIFY(regionHas(unknown, QRect(x - 4, y - 9, 10, 18), muted, 24));
                QVERIFY(!regionHas(all, QRect(x - 4, y - 9, 10, 8), muted, 24));
            }
            for (int k : {0, 3})
                EXPECT_PIXEL(unknown, kDeviceX[k] - 8, y, kPhaseColors[i],
                             QStringLiteral("known device keeps its blade"));
        }
        // "3П · —" instead of "ВКЛ": the texts differ, the known devices' texts do not.
        const QRect qs1State(kDeviceX[1] - 32, 50, 62, 16);
        const QRect qf1State(kDeviceX[0] - 32, 50, 62, 16);
        // The first comparison shows that the label of an unknown switch changes, the second that
        // a known neighbour is left exactly as it was.
        QVERIFY(unknown.copy(qs1State) != all.copy(qs1State));
        QCOMPARE(unknown.copy(qf1State), all.copy(qf1State));
    }

    // Only the fractional part of the phase places a dot, and it is counted upwards from the next
    // lower whole number: 7.75 gives 0.75 and -0.75 gives 0.25.
    void dotsFollowThePhase_data() {
        QTest::addColumn<double>("phase");
        QTest::addColumn<double>("fraction");
        QTest::newRow("quarter") << 0.25 << 0.25;
        QTest::newRow("half") << 0.5 << 0.5;
        QTest::newRow("whole turns do not matter") << 7.75 << 0.75;
        QTest::newRow("negative phase") << -0.75 << 0.25;
    }

    void dotsFollowThePhase() {
        QFETCH(double, phase);
        QFETCH(double, fraction);
        const QImage image = render(simulated(true, switchStates(true, true, true, true)), phase);
        for (int i = 0; i < 3; ++i) {
            // S1 runs from 232 to 318, between the facing contacts of QF1 (210 + 22) and QS1 (340
            // - 22), so it is 86 long. A quarter of the way is 253.5, which rounds to 254; halfway
            // is 275.
            const int x = int(std::lround(232 + 86 * fraction)); // on S1
            EXPECT_PIXEL(image, x, kY[i], Drawing::kInk, QStringLiteral("dot"));
            // Ten pixels on, the plain conductor must show again. The furthest such probe is at
            // 307, still inside S1.
            EXPECT_PIXEL(image, x + 10, kY[i], kPhaseColors[i], QStringLiteral("beside the dot"));
        }
    }

    void wholeTurnsDrawTheSamePicture() {
        const auto snapshot = simulated(true, switchStates(true, true, true, false));
        // Exact equality is fair here because 7.5 and 0.5 have exact binary forms and leave the
        // same fraction. The check after it makes sure the phase changes the picture at all.
        QCOMPARE(render(snapshot, 7.5), render(snapshot, 0.5));
        QVERIFY(render(snapshot, 0.25) != render(snapshot, 0.5));
    }

    // One scale serves both axes, the smaller of width / 1000 and height / 480. Spare height is
    // left below the drawing and spare width is split between its sides.
    void fit() {
        const auto snapshot = simulated(true, switchStates(true, true, true, false));
        const QImage design = render(snapshot, 0.5);
        const QColor panel = kPanel;
        EXPECT_PIXEL(design, 30, 300, panel, QStringLiteral("generator box"));

        // 500 × 480: half scale, at the top.
        const QImage half = render(snapshot, 0.5, {500, 480});
        // The design point (30, 300) at half scale.
        EXPECT_PIXEL(half, 15, 150, panel, QStringLiteral("generator box at half scale"));
        QVERIFY(!regionBlank(half, QRect(0, 0, 500, 240)));
        // At half scale the drawing is 240 high. Row 240 itself is not checked; everything under
        // it must be untouched.
        QVERIFY(regionBlank(half, QRect(0, 241, 500, 239)));

        // 1200 × 480: full scale, centred: the same picture shifted right by 100.
        const QImage wide = render(snapshot, 0.5, {1200, 480});
        QVERIFY(regionBlank(wide, QRect(0, 0, 100, 480)));
        QVERIFY(regionBlank(wide, QRect(1100, 0, 100, 480)));
        // The shift is a whole number of pixels, so antialiasing falls the same way and the two
        // pictures must be identical.
        QCOMPARE(wide.copy(100, 0, 1000, 480), design);
    }

    // The sizes cover different scales: full HD is limited by its width to 1.92, which puts the
    // edges of the drawing between pixels, and the small box shrinks it to 0.4. Two rows repeat
    // this at ratio 2.
    void cachedLayersLookLikeDirectDrawing_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("dpr");
        QTest::newRow("design size") << QSize(1000, 480) << 1.0;
        QTest::newRow("full HD") << QSize(1920, 1080) << 1.0;
        QTest::newRow("drawing up to a partial last tile") << QSize(500, 480) << 1.0;
        QTest::newRow("retina") << QSize(900, 500) << 2.0;
        QTest::newRow("small box") << QSize(400, 200) << 1.0;
        QTest::newRow("small box, retina") << QSize(400, 200) << 2.0;
    }

    void cachedLayersLookLikeDirectDrawing() {
        QFETCH(QSize, size);
        QFETCH(double, dpr);
        // Mixes live and dead phases and leaves QS1 open, so bright and dim parts are both
        // present. The readings include a zero and a missing one.
        const auto snapshot =
            measured({230, 0, kNan}, {5773, 0, 5773}, switchStates(true, false, true, true));
        // The switch is shared by all painters. It is turned back on before the first check, so a
        // failure here cannot leave the cache off for the tests that follow.
        ElectricalPainter::setLayerCacheEnabled(false);
        const QImage direct = render(snapshot, 0.3, size, dpr);
        ElectricalPainter::setLayerCacheEnabled(true);
        const QImage first = render(snapshot, 0.3, size, dpr);
        const QImage again = render(snapshot, 0.3, size, dpr);
        // The second cached picture must match the first exactly. Against direct drawing up to 2
        // levels are allowed, since blending finished layers rounds at other points than painting
        // straight onto the page.
        QCOMPARE(again, first);
        QVERIFY2(maxDifference(direct, first) <= 2,
                 qPrintable(QString::number(maxDifference(direct, first))));
    }

    // A dot blitted from its sprites stands where it was asked for, to within
    // half a sprite step, at any sub-pixel place; and it is the disc drawn there.
    void dotSpritesStandWhereAsked() {
        constexpr double kRadius = 3.2;
        DiscSprites sprites(kRadius, Drawing::kInk);
        for (int j = 0; j < 16; ++j)
            for (int k = 0; k < 16; ++k) {
                // Sixteen offsets along each axis. The extra 0.01 moves the centres off exact
                // sixteenths and puts the first one at (20.01, 16.99), where the nearest step in y
                // is the next whole pixel.
                const QPointF centre(20 + k / 16.0 + 0.01, 17 - j / 16.0 - 0.01);
                QImage blitted(40, 40, QImage::Format_ARGB32_Premultiplied);
                blitted.fill(Qt::transparent);
                {
                    QPainter painter(&blitted);
                    sprites.draw(painter, centre);
                }
                // The alpha-weighted mean of the pixel centres gives the place where the dot
                // really stands. If nothing was drawn, the mass is 0 and the mean is NaN, which
                // fails the comparison below.
                double mass = 0, x = 0, y = 0;
                for (int py = 0; py < blitted.height(); ++py)
                    for (int px = 0; px < blitted.width(); ++px) {
                        const double alpha = qAlpha(blitted.pixel(px, py));
                        mass += alpha;
                        x += alpha * (px + 0.5);
                        y += alpha * (py + 0.5);
                    }
                const QPointF drawnAt(x / mass, y / mass);
                // Rounding to the nearest step moves the centre by half a step at most. The 0.01
                // leaves room for alpha being stored in whole levels.
                const double tolerance = 0.5 / DiscSprites::kSteps + 0.01;
                QVERIFY2(std::abs(drawnAt.x() - centre.x()) <= tolerance &&
                             std::abs(drawnAt.y() - centre.y()) <= tolerance,
                         qPrintable(QStringLiteral("asked (%1, %2), drawn at (%3, %4)")
                                        .arg(centre.x())
                                        .arg(centre.y())
                                        .arg(drawnAt.x())
                                        .arg(drawnAt.y())));
                // The disc filled at the nearest step, pixel for pixel.
                const auto step = [](double v) {
                    // Rounds the fraction to a step and lets it carry into the whole part. With 4
                    // steps, for example, 16.99 becomes 16 + round(3.96) / 4 = 17.
                    return std::floor(v) +
                           std::round((v - std::floor(v)) * DiscSprites::kSteps) /
                               DiscSprites::kSteps;
                };
                QImage filled(blitted.size(), QImage::Format_ARGB32_Premultiplied);
                filled.fill(Qt::transparent);
                {
                    QPainter painter(&filled);
                    painter.setRenderHint(QPainter::Antialiasing);
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(Drawing::kInk);
                    painter.drawEllipse(QPointF(step(centre.x()), step(centre.y())), kRadius,
                                        kRadius);
                }
                // No tolerance: a sprite must be indistinguishable from a disc painted directly at
                // the rounded centre, with the same radius, colour and antialiasing.
                QCOMPARE(blitted, filled);
                QVERIFY(sprites.reach(centre).contains(QRectF(drawnAt, QSizeF()).adjusted(
                    -kRadius, -kRadius, kRadius, kRadius)));
            }
        // One image per step and axis at most, however often they are drawn.
        QVERIFY(sprites.renders() <= std::size_t(DiscSprites::kSteps * DiscSprites::kSteps));
    }

    // A moving diagram makes its dot images once: over many frames, no more
    // than one per sub-pixel step of each phase's row.
    void movingDotsStopMakingImages() {
        const auto snapshot = simulated(true, switchStates(true, true, true, true));
        // Drawn once before the count is taken, so that setting up for this size is not charged to
        // the frames below.
        render(snapshot, 0.0, {1000, 480});
        // The counter keeps growing across tests, so only its increase can be judged.
        const std::size_t before = ElectricalPainter::dotRenders();
        // 400 frames at 1/180 of a turn each make about 2.2 turns, so the dots pass the same
        // places again. They move sideways only: each of the three rows keeps one vertical step
        // and can need at most kSteps images.
        for (int frame = 0; frame < 400; ++frame)
            render(snapshot, frame / 180.0, {1000, 480});
        QVERIFY2(ElectricalPainter::dotRenders() - before <= std::size_t(3 * DiscSprites::kSteps),
                 qPrintable(QString::number(ElectricalPainter::dotRenders() - before)));
    }

    // A scrolled page moves the diagram by whole pixels: its layers are kept.
    void scrolledDiagramKeepsItsLayers_data() {
        QTest::addColumn<double>("dpr");
        QTest::newRow("ratio 1") << 1.0;
        QTest::newRow("ratio 2") << 2.0;
    }

    void scrolledDiagramKeepsItsLayers() {
        QFETCH(double, dpr);
        const auto snapshot = simulated(true, switchStates(true, true, true, false));
        const QSize size(901, 480); // centred half a pixel off the grid
        // Paints the diagram at an offset on an image enlarged by that offset, then cuts out the
        // diagram alone. The results have equal sizes and line up wherever the diagram stood. The
        // cut is in device pixels, hence the factor dpr on both offset and size.
        const auto at = [&](QPoint offset) {
            QImage image((size + QSize(offset.x(), offset.y())) * dpr,
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(kBackground);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(offset);
            ElectricalPainter(snapshot, 0.3).paint(painter, QSizeF(size));
            painter.end();
            return image.copy(QRect(offset * dpr, size * dpr));
        };
        const QImage first = at({10, 40});
        // Read after the first picture has made its layers; from here on the count must not move.
        const std::size_t renders = ElectricalPainter::layerRenders();
        for (const QPoint offset : {QPoint(10, 39), QPoint(10, 3), QPoint(37, 91), QPoint(0, 0)}) {
            // at() has to run before the counter is compared, because that call is what could
            // render a layer again. The offsets change x as well as y.
            QVERIFY(maxDifference(at(offset), first) <= 2);
            QCOMPARE(ElectricalPainter::layerRenders(), renders);
        }
    }

    // The cache keeps the layers of three sizes and states at most: a switch
    // toggled back and forth on a full-width page on a high-density screen.
    void layerCacheIsBounded() {
        ElectricalPainter::setLayerCacheEnabled(false); // empties the cache
        ElectricalPainter::setLayerCacheEnabled(true);
        const QSize size(1480, 480);
        // One state alone gives the unit for the bound, so the test needs no fixed byte count that
        // would depend on how much of the page the layers cover.
        render(simulated(true, switchStates(true, true, true, true)), 0.3, size, 2);
        const std::size_t one = ElectricalPainter::layerCacheBytes();
        QVERIFY(one > 0);
        // The bits of `state` are the four switches: 5 closes QF1 and QF2 and opens the other two.
        // Sixteen different states are far more than the cache may hold.
        for (int state = 0; state < 16; ++state)
            render(simulated(true, switchStates(state & 1, state & 2, state & 4, state & 8)), 0.3,
                   size, 2);
        const std::size_t all = ElectricalPainter::layerCacheBytes();
        // Three states plus a tenth, as the layers of one state may take somewhat more room than
        // those of another. Multiplying before dividing keeps the integer arithmetic from cutting
        // the margin short.
        QVERIFY2(all <= 3 * one * 11 / 10,
                 qPrintable(QStringLiteral("%1 bytes, one state %2").arg(all).arg(one)));
    }

    void paintsOnATransformedPainter() {
        // A rotated painter cannot take the cached layers; the drawing still appears.
        QImage image(600, 600, QImage::Format_ARGB32_Premultiplied);
        image.fill(kBackground);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Moving right by 300 first keeps the turned box on the image: its corners land near (300,
        // 0), (583, 283), (441, 424) and (159, 141).
        painter.translate(300, 0);
        painter.rotate(45);
        ElectricalPainter(simulated(true, switchStates(true, true, true, true)), 0)
            .paint(painter, QSizeF(400, 200));
        painter.end();
        QVERIFY(!regionBlank(image, QRect(0, 0, 600, 600)));
    }

    // Each row has one thing wrong and is otherwise complete, so the message can be tied to it.
    // The text is only a part of what the tool prints, enough to show that the error names the
    // right option or value.
    void renderDrawingTool_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown drawing")
            << QStringList{"--drawing", "gearbox", "--out", "x.png"} << "unknown drawing";
        QTest::newRow("bad size") << QStringList{"--drawing", "electrical", "--size",
                                                 "12x",       "--out",      "x.png"}
                                  << "--size";
        QTest::newRow("unknown switch")
            << QStringList{"--drawing", "electrical", "--switch", "QF9=open", "--out", "x.png"}
            << "--switch";
        QTest::newRow("bad switch state")
            << QStringList{"--drawing", "electrical", "--switch", "QF1=half", "--out", "x.png"}
            << "closed, open or unknown";
        QTest::newRow("two voltages")
            << QStringList{"--drawing", "electrical", "--low", "230,230", "--out", "x.png"}
            << "three voltages";
        QTest::newRow("not a number")
            << QStringList{"--drawing", "electrical", "--high", "1,x,3", "--out", "x.png"}
            << "not a number";
        QTest::newRow("unknown tag")
            << QStringList{"--drawing", "electrical", "--value", "t9=40", "--out", "x.png"}
            << "unknown tag key";
        QTest::newRow("no output") << QStringList{"--drawing", "electrical"} << "--out";
        QTest::newRow("unknown option")
            << QStringList{"--drawing", "electrical", "--colour", "red", "--out", "x.png"}
            << "colour";
    }

    void renderDrawingTool() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        if (!QFile::exists(toolPath()))
            QSKIP("render-drawing is not built (TALVERO_BUILD_TOOLS off)");
        QTemporaryDir dir;
        QProcess tool;
        // The rows give x.png as a relative path. Running in a fresh temporary directory keeps the
        // file out of the source tree and lets the last check look in the one place it could
        // appear.
        tool.setWorkingDirectory(dir.path());
        tool.start(toolPath(), arguments);
        // Also false when the tool could not be started or is still running after 30 seconds.
        QVERIFY(tool.waitForFinished(30000));
        const QString errors = QString::fromUtf8(tool.readAllStandardError());
        QVERIFY(tool.exitCode() != 0);
        QVERIFY2(errors.contains(message), qPrintable(errors));
        // Rejected arguments must not leave a picture behind that a script could take for a
        // result.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x.png"))));
    }

    // The tool's picture is the drawing itself: the one the painter gives for the
    // same snapshot, phase, size and pixel ratio.
    void renderDrawingWritesThePicture_data() {
        // Each row pairs a command line with the snapshot, phase, size and ratio it should amount
        // to. `drawing` selects the painter that makes the expected picture.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("drawing");
        QTest::addColumn<PlantSnapshot>("snapshot");
        QTest::addColumn<double>("phase");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("dpr");

        // The tool is expected to start from the same simulated snapshot, so the row changes only
        // the fields its arguments name.
        PlantSnapshot stopped = SimulationSource().snapshot();
        stopped.running = false;
        stopped.switches[QStringLiteral("QS2")] = false;
        QTest::newRow("electrical, stopped, QS2 open")
            << QStringList{"--drawing", "electrical", "--size",  "640x300", "--stopped",
                           "--switch",  "QS2=open",   "--phase", "0.25"}
            << "electrical" << stopped << 0.25 << QSize(640, 300) << 1.0;

        SwitchStates switches = switchStates(true, false, false, false);
        std::array<double, 8> noTemperatures;
        // A default-initialised array of double holds no defined values, so it has to be filled
        // before the snapshot takes it.
        noTemperatures.fill(kNan);
        // Only QF1 is known. QF2 is declared unknown on the command line, and QS1 and QS2, which
        // it does not mention, are expected to be unknown as well. The "nan" in the low voltages
        // matches kNan here, and a command line without --phase is expected to give phase 0.
        const PlantSnapshot measuredOnly(kNan, kNan, Voltages{230, kNan, 0}, Voltages{0, 0, 0},
                                         std::set<QString>{"QF1"}, kNan, kNan, kNan, kNan, kNan,
                                         kNan, 0, false, switches, noTemperatures);
        QTest::newRow("electrical, measured, unknown switch, retina")
            << QStringList{"--drawing", "electrical", "--size",    "500x240",    "--dpr",
                           "2",         "--low",      "230,nan,0", "--high",     "0,0,0",
                           "--switch",  "QF1=closed", "--switch",  "QF2=unknown"}
            << "electrical" << measuredOnly << 0.0 << QSize(500, 240) << 2.0;

        // Shows that --value reaches the snapshot: channel1_open_pct=40 must give the picture that
        // setting channel1OpenPct to 40 gives.
        PlantSnapshot gate = SimulationSource().snapshot();
        gate.channel1OpenPct = 40;
        QTest::newRow("crossflow")
            << QStringList{"--drawing", "crossflow", "--size", "320x200", "--value",
                           "channel1_open_pct=40"}
            << "crossflow" << gate << 0.0 << QSize(320, 200) << 1.0;
    }

    void renderDrawingWritesThePicture() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, drawing);
        QFETCH(PlantSnapshot, snapshot);
        QFETCH(double, phase);
        QFETCH(QSize, size);
        QFETCH(double, dpr);
        if (!QFile::exists(toolPath()))
            QSKIP("render-drawing is not built (TALVERO_BUILD_TOOLS off)");
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("drawing.png"));
        QProcess tool;
        // The output path is added here because the temporary directory is known only once the
        // test runs.
        tool.start(toolPath(), arguments << "--out" << file);
        QVERIFY(tool.waitForFinished(30000));
        // An exit code means something only after a normal exit, so a crash is ruled out first.
        // The tool's own error text becomes the failure message.
        QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
                 tool.readAllStandardError().constData());
        // Both pictures are brought to the same unpremultiplied format before they are compared. A
        // file that cannot be read gives a null image, which the size check below turns into a
        // failure.
        const QImage written = QImage(file).convertToFormat(QImage::Format_ARGB32);

        QImage expected(size * dpr, QImage::Format_ARGB32_Premultiplied);
        expected.setDevicePixelRatio(dpr);
        expected.fill(kBackground);
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::Antialiasing);
            if (drawing == QLatin1String("crossflow"))
                MechanicalPainter(snapshot, phase).paint(painter, QSizeF(size));
            else
                ElectricalPainter(snapshot, phase).paint(painter, QSizeF(size));
        }
        expected.setDevicePixelRatio(1);
        QCOMPARE(written.size(), expected.size());
        // Without this, a tool and a painter that both drew nothing would agree and pass.
        QVERIFY(!regionBlank(expected, expected.rect()));
        QVERIFY2(maxDifference(written, expected.convertToFormat(QImage::Format_ARGB32)) <= 2,
                 qPrintable(QString::number(maxDifference(written, expected))));
    }
};

QTEST_MAIN(TestSchematics)
#include "test_schematics.moc"
