// The crossflow unit drawing: geometry, caches and rendered pictures.

#include "ui/drawings/crossflow.h"

#include <QImage>
#include <QPainter>
#include <QPicture>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

using namespace talvero;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Unit {
    bool running = true;
    std::optional<double> turbineRpm;
    std::optional<double> generatorRpm;
    double open1 = 72, open2 = 55;
    double flow1 = 0.3, flow2 = 0.2;
};

PlantSnapshot snapshotOf(const Unit& unit) {
    SwitchStates switches;
    for (const auto& entry : switchLabels)
        switches[QString::fromUtf8(entry.id)] = true;
    return PlantSnapshot(unit.turbineRpm, unit.generatorRpm, std::nullopt, std::nullopt,
                         std::nullopt, 70, 61.5, unit.open1, unit.open2, unit.flow1, unit.flow2, 10,
                         unit.running, switches, SimulationSource::kRunningTemperatures);
}

QImage render(const Unit& unit, double phase, QSize size = {1020, 830}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    MechanicalPainter(snapshotOf(unit), phase).paint(painter, QSizeF(size));
    return image;
}

int channelDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// Pixels of the belt marks' colour along the belt spans, away from the pulleys.
int beltMarkPixels(const QImage& image, double scale) {
    int count = 0;
    const QRgb mark = qRgb(0x47, 0xDE, 0xBD);
    for (const auto& [large, small] : CrossflowGeometry::beltTangents())
        for (double y = 58; y <= 82; y += 6)
            for (double m = 0.1; m <= 0.8; m += 0.002) {
                const QPointF a = CrossflowGeometry::project(large.x(), y, large.y());
                const QPointF b = CrossflowGeometry::project(small.x(), y, small.y());
                const QPoint at = ((a + m * (b - a)) * scale).toPoint();
                if (channelDistance(image.pixel(at), mark) < 40)
                    ++count;
            }
    return count;
}

// The drawing on a raster image (with its cached layers), `offset` logical
// pixels into an image that much larger.
QImage renderLayered(const PlantSnapshot& snapshot, double phase, QSize size, double ratio,
                     QPoint offset = {}) {
    QImage image((size + QSize(offset.x(), offset.y())) * ratio,
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(offset);
    MechanicalPainter(snapshot, phase).paint(painter, QSizeF(size));
    painter.end();
    return offset.isNull() ? image : image.copy(QRect(offset * ratio, size * ratio));
}

// The same drawn as plain vectors: recorded as a picture, then replayed.
QImage renderVector(const PlantSnapshot& snapshot, double phase, QSize size, double ratio) {
    QPicture picture;
    {
        QPainter recorder(&picture);
        MechanicalPainter(snapshot, phase).paint(recorder, QSizeF(size));
    }
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPicture(0, 0, picture);
    return image;
}

int differingPixels(const QImage& a, const QImage& b) {
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (channelDistance(a.pixel(x, y), b.pixel(x, y)) > 8)
                ++differing;
    return differing;
}

// The drawing at `scale`, only the `pixels` around the design point `centre`
// (which lands in the middle of the image).
QImage renderAround(const Unit& unit, double phase, QPointF centre, double scale, QSize pixels) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(QPointF(pixels.width(), pixels.height()) / 2 - centre * scale);
    MechanicalPainter(snapshotOf(unit), phase).paint(painter, QSizeF(2040, 1660) * scale);
    return image;
}

// Whether the pixel of `image` (made by renderAround) at design point `at` has `colour`.
bool drawnIn(const QImage& image, QPointF centre, double scale, QPointF at, QRgb colour) {
    const QPoint pixel =
        ((at - centre) * scale + QPointF(image.width(), image.height()) / 2).toPoint();
    return channelDistance(image.pixel(pixel), colour) < 40;
}

// A point at `radius` and `degrees` (from +x toward +z) about the shaft axis at x, in
// the plane of constant y.
QPointF onAxis(double x, double y, double radius, double degrees) {
    const double theta = degrees * M_PI / 180;
    return CrossflowGeometry::project(x + radius * std::cos(theta), y,
                                      170 + radius * std::sin(theta));
}

QRect opaqueBounds(const QImage& image) {
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

} // namespace

class TestCrossflow : public QObject {
    Q_OBJECT

private slots:
    void projection() {
        QCOMPARE(CrossflowGeometry::project(0, 0, 0), QPointF(340, 460));
        const QPointF p = CrossflowGeometry::project(700, 420, 170);
        QVERIFY(std::abs(p.x() - 1309.948448) < 1e-6);
        QVERIFY(std::abs(p.y() - 430) < 1e-9);
    }

    void fit_data() {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QPointF>("offset");
        QTest::newRow("half") << QSizeF(1020, 830) << 0.5 << QPointF(0, 0);
        QTest::newRow("wide") << QSizeF(4080, 1660) << 1.0 << QPointF(1020, 0);
        QTest::newRow("500x480") << QSizeF(500, 480) << 500.0 / 2040
                                 << QPointF(0, (480 - 1660 * 500.0 / 2040) / 2);
        QTest::newRow("1200x480") << QSizeF(1200, 480) << 480.0 / 1660
                                  << QPointF((1200 - 2040 * 480.0 / 1660) / 2, 0);
    }
    void fit() {
        QFETCH(QSizeF, size);
        QFETCH(double, scale);
        QFETCH(QPointF, offset);
        const CrossflowFit fitted = crossflowFit(size);
        QVERIFY(std::abs(fitted.scale - scale) < 1e-12);
        QVERIFY(std::abs(fitted.offset.x() - offset.x()) < 1e-9);
        QVERIFY(std::abs(fitted.offset.y() - offset.y()) < 1e-9);
    }

    // Small boxes: the drawing stays inside its letter-boxed frame, fills it,
    // and the callout cards grow so their figures stay legible.
    void smallBoxes_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("500x480") << QSize(500, 480);
        QTest::newRow("1200x480") << QSize(1200, 480);
    }
    void smallBoxes() {
        QFETCH(QSize, size);
        const CrossflowFit fitted = crossflowFit(QSizeF(size));
        const QRectF frame(fitted.offset, QSizeF(2040, 1660) * fitted.scale);
        MechanicalPainter painter(snapshotOf({}), 0.3);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter canvas(&image);
            painter.paint(canvas, QSizeF(size));
        }
        QCOMPARE(painter.fitScale(), fitted.scale);
        const QRect drawn = opaqueBounds(image);
        QVERIFY2(frame.adjusted(-1, -1, 1, 1).contains(QRectF(drawn)), "drawn outside the frame");
        QVERIFY(drawn.width() > 0.8 * frame.width());
        QVERIFY(drawn.height() > 0.8 * frame.height());
        const double k = std::max(1.0, 12 / (29 * fitted.scale));
        QVERIFY(k > 1);
        QVERIFY(CrossflowPainter::hasCachedCardWidth(QStringLiteral("СТАТОР"),
                                                     QStringLiteral("61.5 °C"), k));
    }

    void emptyOrInvalidBoxDrawsNothing() {
        QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            for (const QSizeF size : {QSizeF(0, 0), QSizeF(-100, 80), QSizeF(kNaN, 10)})
                MechanicalPainter(snapshotOf({}), 0.1).paint(painter, size);
        }
        QVERIFY(opaqueBounds(image).isNull());
    }

    void beltTangents() {
        const auto spans = CrossflowGeometry::beltTangents();
        const auto near = [](QPointF a, QPointF b) {
            return std::abs(a.x() - b.x()) < 5e-5 && std::abs(a.y() - b.y()) < 5e-5;
        };
        QVERIFY(near(spans[0].first, {724.576, 77.199}));
        QVERIFY(near(spans[0].second, {1004.9152, 151.4398}));
        QVERIFY(near(spans[1].first, {724.576, 262.801}));
        QVERIFY(near(spans[1].second, {1004.9152, 188.5602}));
    }

    void gateLinkage_data() {
        QTest::addColumn<double>("opening");
        QTest::addColumn<double>("degrees");
        QTest::addColumn<QPointF>("tip");
        QTest::addColumn<double>("gap");
        QTest::addColumn<QPointF>("pin");
        QTest::addColumn<double>("length");
        QTest::addColumn<QPointF>("barrelEnd");
        const QPointF closedTip(119.1135, 166.9723), openTip(166.0037, 202.9524);
        const QPointF closedPin(29.2154, 216.1081), openPin(74.1905, 157.4954);
        const QPointF closedEnd(24.5104, 111.8982), openEnd(54.9032, 105.7111);
        QTest::newRow("closed") << 0.0 << -80.0 << closedTip << 0.0 << closedPin << 204.3161
                                << closedEnd;
        QTest::newRow("half") << 50.0 << -52.5 << QPointF(146.9607, 179.2254) << 12.2531
                              << QPointF(44.5317, 181.2991) << 171.0672
                              << QPointF(34.3404, 110.9664);
        QTest::newRow("open") << 100.0 << -25.0 << openTip << 35.9801 << openPin << 155.2595
                              << openEnd;
        QTest::newRow("over") << 150.0 << -25.0 << openTip << 35.9801 << openPin << 155.2595
                              << openEnd;
        QTest::newRow("under") << -20.0 << -80.0 << closedTip << 0.0 << closedPin << 204.3161
                               << closedEnd;
        QTest::newRow("missing") << kNaN << -80.0 << closedTip << 0.0 << closedPin << 204.3161
                                 << closedEnd;
    }
    void gateLinkage() {
        QFETCH(double, opening);
        QFETCH(double, degrees);
        QFETCH(QPointF, tip);
        QFETCH(double, gap);
        QFETCH(QPointF, pin);
        QFETCH(double, length);
        QFETCH(QPointF, barrelEnd);
        const GateLinkage linkage(opening);
        const auto near = [](double a, double b) { return std::abs(a - b) < 5e-5; };
        const auto nearPoint = [&](QPointF a, QPointF b) {
            return near(a.x(), b.x()) && near(a.y(), b.y());
        };
        QVERIFY(near(linkage.angle() * 180 / M_PI, degrees));
        QVERIFY(nearPoint(linkage.tip(), tip));
        QVERIFY(near(linkage.gap(), gap));
        QVERIFY(nearPoint(linkage.pin(), pin));
        QVERIFY(near(linkage.cylinderLength(), length));
        QVERIFY(nearPoint(linkage.barrelEnd(), barrelEnd));
    }

    void supportedShaft() {
        const auto runs = shaftRuns({250, -70}, -110, 420);
        const std::vector<std::tuple<double, double, bool>> expected{{-110, -97, false},
                                                                     {-100, -40, true},
                                                                     {-43, 223, false},
                                                                     {220, 280, true},
                                                                     {277, 420, false}};
        QCOMPARE(runs.size(), expected.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            QCOMPARE(runs[i].y0, std::get<0>(expected[i]));
            QCOMPARE(runs[i].y1, std::get<1>(expected[i]));
            QCOMPARE(runs[i].inBearing, std::get<2>(expected[i]));
        }
        const auto single = shaftRuns({-110}, -305, 48);
        QCOMPARE(single.size(), size_t(3));
        QCOMPARE(single[0].y1, -137.0);
        QCOMPARE(single[1].y0, -140.0);
        QCOMPARE(single[1].y1, -80.0);
        QCOMPARE(single[1].support, -110.0);
        QCOMPARE(single[2].y0, -83.0);
        QCOMPARE(single[2].y1, 48.0);
    }

    // Insertion order decides: a hit does not save the oldest entry.
    void textCacheEvictsOldestInserted() {
        const QColor colour(0xE5, 0xEE, 0xF7);
        const auto name = [](int i) { return QStringLiteral("eviction %1").arg(i); };
        for (int i = 0; i < CrossflowPainter::kCacheBound; ++i)
            CrossflowPainter::layoutText(name(i), 17, colour);
        QCOMPARE(CrossflowPainter::cachedTextCount(), CrossflowPainter::kCacheBound);
        const quint64 layouts = CrossflowPainter::textLayouts();
        CrossflowPainter::layoutText(name(0), 17, colour); // used in the last frame
        QCOMPARE(CrossflowPainter::textLayouts(), layouts);
        CrossflowPainter::layoutText(name(256), 17, colour);
        QCOMPARE(CrossflowPainter::textLayouts(), layouts + 1);
        QCOMPARE(CrossflowPainter::cachedTextCount(), CrossflowPainter::kCacheBound);
        QVERIFY(!CrossflowPainter::hasCachedText(name(0), 17, colour));
        QVERIFY(CrossflowPainter::hasCachedText(name(1), 17, colour));
        QVERIFY(CrossflowPainter::hasCachedText(name(256), 17, colour));
        // The key holds size and colour too.
        QVERIFY(!CrossflowPainter::hasCachedText(name(1), 18, colour));
        QVERIFY(!CrossflowPainter::hasCachedText(name(1), 17, Qt::red));
    }

    void cardWidthCacheEvictsOldestInserted() {
        const auto label = [](int i) { return QStringLiteral("card %1").arg(i); };
        const QString value = QStringLiteral("— °C");
        const double first = CrossflowPainter::cardWidth(label(0), value, 1);
        QVERIFY(first > 22);
        for (int i = 1; i <= CrossflowPainter::kCacheBound; ++i)
            CrossflowPainter::cardWidth(label(i), value, 1);
        QVERIFY(!CrossflowPainter::hasCachedCardWidth(label(0), value, 1));
        QVERIFY(CrossflowPainter::hasCachedCardWidth(label(1), value, 1));
        // A larger factor widens the card by the same factor (text scales with it).
        const double wide = CrossflowPainter::cardWidth(label(0), value, 2);
        QVERIFY(std::abs(wide - 2 * first) < 0.05 * first);
    }

    void wholeTurnsDrawTheSamePicture() {
        const Unit unit;
        const QImage quarter = render(unit, 0.25);
        QCOMPARE(render(unit, 3.25), quarter);
        QCOMPARE(render(unit, -0.75), quarter);
        QVERIFY(render(unit, 0.5) != quarter);
    }

    void steadyPictureLaysOutNoText() {
        const Unit unit;
        render(unit, 0.1);
        const quint64 layouts = CrossflowPainter::textLayouts();
        for (double phase : {0.2, 0.3, 0.4})
            render(unit, phase);
        QCOMPARE(CrossflowPainter::textLayouts(), layouts);
    }

    // Stopped: nothing turns, no belt marks, no water; the picture is the one of
    // a unit that runs at zero speed without flow, except for the gate boxes'
    // flow lines.
    void stoppedUnit() {
        Unit stopped;
        stopped.running = false;
        const QImage still = render(stopped, 0.1);
        QCOMPARE(render(stopped, 0.6), still);

        Unit idle;
        idle.turbineRpm = 0;
        idle.generatorRpm = 0;
        idle.flow1 = 0;
        idle.flow2 = 0;
        const QImage reference = render(idle, 0.1);
        const QRect boxes(250, 25, 420, 50); // both gate boxes at fit scale 0.5
        int differing = 0;
        for (int y = 0; y < still.height(); ++y)
            for (int x = 0; x < still.width(); ++x)
                if (!boxes.contains(x, y) && still.pixel(x, y) != reference.pixel(x, y))
                    ++differing;
        QCOMPARE(differing, 0);

        QCOMPARE(beltMarkPixels(still, 0.5), 0);
        QVERIFY(beltMarkPixels(render(Unit{}, 0.1), 0.5) > 20);
    }

    // At zero speed the water still flows, with streaks standing still.
    void zeroSpeedShowsStillWater() {
        Unit idle;
        idle.turbineRpm = 0;
        Unit stopped = idle;
        stopped.running = false;
        const QImage water = render(idle, 0.1);
        QCOMPARE(render(idle, 0.7), water);
        // Channel 1's water front, halfway along its first segment.
        const QPoint at = (CrossflowGeometry::project(500 + 16, 420, 50 + 248) * 0.5).toPoint();
        const QRgb wet = water.pixel(at);
        const QRgb dry = render(stopped, 0.1).pixel(at);
        QVERIFY2(qBlue(wet) > qBlue(dry) + 20, "no water drawn");
    }

    // The shaft turns clockwise (x to the right, z up): at 1/18 of a turn the
    // turbine-side coupling has turned by -20 degrees. Its six bolts (one every
    // 60 degrees, radius 39, in front of the flange) show where.
    void shaftTurnsClockwise() {
        const QRgb bolt = qRgb(0xDC, 0xE3, 0xDC);
        const QPointF centre = CrossflowGeometry::project(700, 344, 170);
        const QImage image = renderAround(Unit{}, 1.0 / 18, centre, 2, {200, 200});
        QVERIFY(drawnIn(image, centre, 2, onAxis(700, 344, 39, -20), bolt));
        QVERIFY(drawnIn(image, centre, 2, onAxis(700, 344, 39, 40), bolt));
        QVERIFY(!drawnIn(image, centre, 2, onAxis(700, 344, 39, 20), bolt));
        QVERIFY(!drawnIn(image, centre, 2, onAxis(700, 344, 39, 0), bolt));
    }

    // The generator side turns five times as fast (the 1:5 belt): at 1/18 of a
    // turn by -100 degrees, so its bolts and spokes (one every 60 degrees) stand
    // at 20 degrees past a multiple of 60. Any other ratio, or the other sense,
    // puts them at 0 or 40.
    void generatorSideTurnsFiveTimesAsFast_data() {
        QTest::addColumn<double>("y");
        QTest::addColumn<double>("radius");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<double>("scale");
        QTest::newRow("coupling bolts") << -236.0 << 39.0 << qRgb(0xDC, 0xE3, 0xDC) << 2.0;
        // The small pulley's spokes show between its hub (radius 10, edge to 11)
        // and the end of the spokes (13.4).
        QTest::newRow("small pulley spokes") << 46.0 << 12.2 << qRgb(0x7B, 0x9D, 0xA4) << 6.0;
    }
    void generatorSideTurnsFiveTimesAsFast() {
        QFETCH(double, y);
        QFETCH(double, radius);
        QFETCH(QRgb, colour);
        QFETCH(double, scale);
        const QPointF centre = CrossflowGeometry::project(1000, y, 170);
        const QImage image = renderAround(Unit{}, 1.0 / 18, centre, scale, {260, 260});
        for (double at : {20.0, 80.0, -40.0})
            QVERIFY2(drawnIn(image, centre, scale, onAxis(1000, y, radius, at), colour),
                     qPrintable(QString::number(at)));
        for (double at : {0.0, 40.0, 60.0, -20.0})
            QVERIFY2(!drawnIn(image, centre, scale, onAxis(1000, y, radius, at), colour),
                     qPrintable(QString::number(at)));
    }

    // The belt marks run with the belt: on the upper span from the large pulley
    // to the small one as the phase grows, on the lower span back. Between two
    // phases 0.03 apart a mark moves 0.03 of its span that way.
    void beltMarksRunWithTheBelt_data() {
        QTest::addColumn<int>("span");
        QTest::addColumn<double>("direction");
        QTest::newRow("lower span") << 0 << -1.0;
        QTest::newRow("upper span") << 1 << 1.0;
    }
    void beltMarksRunWithTheBelt() {
        QFETCH(int, span);
        QFETCH(double, direction);
        const QRgb mark = qRgb(0x47, 0xDE, 0xBD);
        const auto spans = CrossflowGeometry::beltTangents();
        const auto& [large, small] = spans[span];
        // The front belt; a point `m` along its span, in the middle of a mark's length.
        const QPointF from = CrossflowGeometry::project(large.x(), 58, large.y());
        const QPointF to = CrossflowGeometry::project(small.x(), 58, small.y());
        const auto along = [&](double m) { return from + (m + 0.005) * (to - from); };
        const QPointF centre = (from + to) / 2;
        const double first = 0.10, second = 0.13;
        const QImage before = renderAround(Unit{}, first, centre, 2, {700, 400});
        const QImage after = renderAround(Unit{}, second, centre, 2, {700, 400});
        // The mark k = 7, at 7/13 + direction x phase of the span: mid-span, where
        // no pulley covers the belt.
        const double was = 7.0 / 13 + direction * first;
        QVERIFY(drawnIn(before, centre, 2, along(was), mark));
        QVERIFY(!drawnIn(after, centre, 2, along(was), mark));
        QVERIFY(drawnIn(after, centre, 2, along(was + direction * (second - first)), mark));
        QVERIFY(!drawnIn(after, centre, 2, along(was - direction * (second - first)), mark));
    }

    // Cached layers on a raster device give the picture that plain vector
    // drawing (through a recorded picture) gives, in large and small boxes (where
    // the callout cards grow past the design frame), also on a high-density screen.
    void layersMatchVectorDrawing_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::newRow("1020x830, ratio 1") << QSize(1020, 830) << 1.0;
        QTest::newRow("1020x830, ratio 2") << QSize(1020, 830) << 2.0;
        QTest::newRow("400x200, ratio 1") << QSize(400, 200) << 1.0;
        QTest::newRow("400x200, ratio 2") << QSize(400, 200) << 2.0;
        QTest::newRow("300x500, ratio 1") << QSize(300, 500) << 1.0;
    }
    void layersMatchVectorDrawing() {
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        const QImage layered = renderLayered(snapshot, 0.37, size, ratio);
        const QImage vector = renderVector(snapshot, 0.37, size, ratio);
        const int differing = differingPixels(layered, vector);
        // Only text may differ: replayed text takes another glyph path.
        QVERIFY2(differing < layered.width() * layered.height() / 200,
                 qPrintable(QString::number(differing)));
    }

    // Each run of still parts is drawn only where its geometry may reach: the
    // pictures are those of runs drawn over the whole layer area, on a first
    // paint and after a reading that redraws some runs, in boxes where the
    // cards grow and at fractional device scales.
    void runsHoldEverythingTheyPaint_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QPoint>("offset");
        QTest::newRow("1020x830, ratio 1") << QSize(1020, 830) << 1.0 << QPoint();
        QTest::newRow("1020x830, ratio 2") << QSize(1020, 830) << 2.0 << QPoint();
        QTest::newRow("400x200, ratio 2") << QSize(400, 200) << 2.0 << QPoint();
        QTest::newRow("600x490 at (33, 71), ratio 1.5") << QSize(600, 490) << 1.5 << QPoint(33, 71);
    }
    void runsHoldEverythingTheyPaint() {
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        QFETCH(QPoint, offset);
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        Unit changed;
        changed.open1 = 30;
        changed.flow1 = 0.05;
        const PlantSnapshot after = snapshotOf(changed);
        CrossflowPainter::setReachFinding(false);
        const QImage whole = renderLayered(snapshot, 0.37, size, ratio, offset);
        const QImage wholeAfter = renderLayered(after, 0.41, size, ratio, offset);
        CrossflowPainter::setReachFinding(true);
        QCOMPARE(renderLayered(snapshot, 0.37, size, ratio, offset), whole);
        QCOMPARE(renderLayered(after, 0.41, size, ratio, offset), wholeAfter);
    }

    // A background made after a reading changed is made of the runs it kept
    // and those it drew anew: the pixels of the same background made from
    // empty caches, however many changes it follows.
    void keptRunsMakeWhatFreshOnesMake_data() {
        QTest::addColumn<double>("ratio");
        QTest::newRow("ratio 1") << 1.0;
        QTest::newRow("ratio 2") << 2.0;
    }
    void keptRunsMakeWhatFreshOnesMake() {
        QFETCH(double, ratio);
        const QSize size(1018, 831);
        Unit gate;
        gate.open1 = 30;
        Unit water = gate;
        water.flow2 = 0.05;
        Unit both = water;
        both.open2 = 90;
        const std::vector<PlantSnapshot> steps{snapshotOf(Unit{}), snapshotOf(gate),
                                               snapshotOf(water), snapshotOf(both)};
        std::vector<QImage> fresh;
        for (const PlantSnapshot& snapshot : steps) {
            CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
            fresh.push_back(renderLayered(snapshot, 0.37, size, ratio));
        }
        CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
        for (std::size_t i = 0; i < steps.size(); ++i)
            QCOMPARE(renderLayered(steps[i], 0.37, size, ratio), fresh[i]);
    }

    // The runs and readings that follow the gate openings and flows change at
    // every reading and are drawn into the images they were drawn into the
    // last time, larger than they need as the openings close, too small as
    // they open wide; the water's streaks away from the gates keep their
    // images, those at the gates follow the opening, by a little too: each
    // paint gives what a paint from nothing gives, whether the workers or the
    // painting thread draw them.
    void changingRunsReuseTheirImages_data() {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("workers");
        QTest::newRow("ratio 1, workers") << 1.0 << 4;
        QTest::newRow("ratio 2, workers") << 2.0 << 4;
        QTest::newRow("ratio 2, one thread") << 2.0 << 0;
    }
    void changingRunsReuseTheirImages() {
        QFETCH(double, ratio);
        QFETCH(int, workers);
        const QSize size(1018, 831);
        std::vector<PlantSnapshot> steps;
        for (const auto& [open1, flow1, open2, flow2] :
             std::vector<std::array<double, 4>>{{72, 0.30, 55, 0.20},
                                                {60, 0.28, 50, 0.18},
                                                {30, 0.12, 25, 0.08},
                                                {35, 0.15, 90, 0.38},
                                                {95, 0.39, 20, 0.06},
                                                {90, 0.36, 22, 0.07},
                                                {90.4, 0.36, 22.3, 0.07}}) {
            Unit unit;
            unit.open1 = open1;
            unit.flow1 = flow1;
            unit.open2 = open2;
            unit.flow2 = flow2;
            steps.push_back(snapshotOf(unit));
        }
        const int previous = CrossflowPainter::setLayerWorkers(workers);
        std::vector<QImage> fresh;
        for (const PlantSnapshot& snapshot : steps) {
            CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
            fresh.push_back(renderLayered(snapshot, 0.37, size, ratio));
        }
        CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
        for (std::size_t i = 0; i < steps.size(); ++i)
            QCOMPARE(renderLayered(steps[i], 0.37, size, ratio), fresh[i]);
        CrossflowPainter::setLayerWorkers(previous);
    }

    // Runs of still parts drawn on workers, by painters with texts and
    // pictures of their own, give the pixels of runs drawn one after the
    // other on the painting thread: on a first paint and after a reading that
    // redraws some of them, whichever thread draws which.
    void workersDrawWhatOneThreadDraws_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QPoint>("offset");
        QTest::newRow("1020x830, ratio 1") << QSize(1020, 830) << 1.0 << QPoint();
        QTest::newRow("1020x830, ratio 2") << QSize(1020, 830) << 2.0 << QPoint();
        QTest::newRow("400x200, ratio 2") << QSize(400, 200) << 2.0 << QPoint();
        QTest::newRow("600x490 at (33, 71), ratio 1.5") << QSize(600, 490) << 1.5 << QPoint(33, 71);
    }
    void workersDrawWhatOneThreadDraws() {
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        QFETCH(QPoint, offset);
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        Unit changed;
        changed.open1 = 30;
        changed.flow1 = 0.05;
        const PlantSnapshot after = snapshotOf(changed);
        const int workers = CrossflowPainter::setLayerWorkers(0);
        CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
        const QImage alone = renderLayered(snapshot, 0.37, size, ratio, offset);
        const QImage aloneAfter = renderLayered(after, 0.41, size, ratio, offset);
        for (int count : {1, 3, 8}) {
            CrossflowPainter::setLayerWorkers(count);
            for (int repeat = 0; repeat < 3; ++repeat) {
                CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
                QCOMPARE(renderLayered(snapshot, 0.37, size, ratio, offset), alone);
                QCOMPARE(renderLayered(after, 0.41, size, ratio, offset), aloneAfter);
            }
        }
        CrossflowPainter::setLayerWorkers(workers);
    }

    // With the threads of the pool busy, the workers start late or not at
    // all, and the painting thread draws whatever none has begun: the paint
    // ends in good time and gives the same pixels. In a box so small that the
    // raster engine's own fills need no thread of the pool, every thread is
    // kept busy; in a large one, all but one, which those fills need.
    void busyPoolOnlyCostsTime_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("free");
        QTest::newRow("60x49, no thread free") << QSize(60, 49) << 1.0 << 0;
        QTest::newRow("1020x830, ratio 2, one thread free") << QSize(1020, 830) << 2.0 << 1;
    }
    void busyPoolOnlyCostsTime() {
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        QFETCH(int, free);
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        const int workers = CrossflowPainter::setLayerWorkers(0);
        CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
        const QImage alone = renderLayered(snapshot, 0.37, size, ratio);
        CrossflowPainter::setLayerWorkers(4);
        // Released whatever the outcome, so that the pool can wind down.
        struct Busy {
            QThreadPool* pool = QThreadPool::globalInstance();
            int threads = 0;
            QSemaphore started;
            QSemaphore release;
            bool released = false;
            void letGo() {
                if (!std::exchange(released, true))
                    release.release(threads);
            }
            ~Busy() {
                letGo();
                pool->waitForDone(10000);
            }
        } busy;
        busy.threads = busy.pool->maxThreadCount() - free;
        for (int i = 0; i < busy.threads; ++i)
            busy.pool->start([&busy] {
                busy.started.release();
                busy.release.acquire();
            });
        QVERIFY(busy.started.tryAcquire(busy.threads, 10000));
        CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
        // Painted on a thread of its own, so that a paint that waits for the
        // pool is seen to, and then let go.
        QImage late;
        QSemaphore painted;
        std::thread painting([&] {
            late = renderLayered(snapshot, 0.37, size, ratio);
            painted.release();
        });
        const bool inTime = painted.tryAcquire(1, 10000);
        busy.letGo();
        painting.join();
        CrossflowPainter::setLayerWorkers(workers);
        QVERIFY2(inTime, "the paint waited for the busy pool");
        QCOMPARE(late, alone);
    }

    // The first paint, which makes the images, gives the pixels that a paint
    // from them gives at the same phase, whole or in part; the paint after it
    // makes none.
    void firstPaintMatchesASteadyOne_data() {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<bool>("partial");
        QTest::newRow("ratio 1") << 1.0 << QPoint() << false;
        QTest::newRow("ratio 2") << 2.0 << QPoint() << false;
        QTest::newRow("ratio 2, offset") << 2.0 << QPoint(21, 40) << false;
        QTest::newRow("ratio 1, repaint of bands") << 1.0 << QPoint() << true;
        QTest::newRow("ratio 2, repaint of bands") << 2.0 << QPoint() << true;
    }
    void firstPaintMatchesASteadyOne() {
        QFETCH(double, ratio);
        QFETCH(QPoint, offset);
        QFETCH(bool, partial);
        const QSize size(1018, 831);
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        const auto made = [] {
            return CrossflowPainter::layerRenders() + CrossflowPainter::spriteRenders();
        };
        // The pixels a steady paint gives.
        renderLayered(snapshot, 0.37, size, ratio, offset);
        const QImage steady = renderLayered(snapshot, 0.37, size, ratio, offset);
        CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
        const quint64 before = made();
        QImage first;
        if (!partial) {
            first = renderLayered(snapshot, 0.37, size, ratio, offset);
        } else {
            // Bands across texts, cards, devices and moving parts, cleared and
            // repainted, as a widget repaints what a tick changed.
            QRegion bands;
            for (int y = 0; y < size.height(); y += 37)
                bands |= QRect(y % 3 * 40, y, size.width() - 90, 17);
            first = steady.copy();
            QPainter painter(&first);
            painter.setClipRegion(bands);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(first.rect(), Qt::transparent);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setRenderHint(QPainter::Antialiasing);
            MechanicalPainter(snapshot, 0.37).paint(painter, QSizeF(size));
        }
        QVERIFY(made() > before);
        QCOMPARE(first, steady);
        const quint64 afterFirst = made();
        QCOMPARE(renderLayered(snapshot, 0.37, size, ratio, offset), steady);
        QCOMPARE(made(), afterFirst);
    }

    // A scrolled page moves its drawing by whole pixels: the layers are reused
    // as they are, and the picture only moves.
    void scrolledDrawingReusesItsLayers_data() {
        QTest::addColumn<double>("ratio");
        QTest::newRow("ratio 1") << 1.0;
        QTest::newRow("ratio 2") << 2.0;
    }
    void scrolledDrawingReusesItsLayers() {
        QFETCH(double, ratio);
        // The fit leaves the drawing at a fraction of a pixel (0.9 down).
        const QSize size(600, 490);
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        const QPoint start(20, 40);
        const QImage first = renderLayered(snapshot, 0.37, size, ratio, start);
        const quint64 renders = CrossflowPainter::layerRenders();
        for (const QPoint offset : {QPoint(20, 39), QPoint(20, 3), QPoint(33, 71), QPoint(0, 0)}) {
            const QImage moved = renderLayered(snapshot, 0.37, size, ratio, offset);
            QCOMPARE(CrossflowPainter::layerRenders(), renders);
            // Whole pixels apart, the moving parts may round an edge pixel differently.
            QCOMPARE(differingPixels(moved, first), 0);
        }
        // A quarter of a pixel further, the same drawing is drawn anew.
        QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        QPainter painter(&image);
        painter.translate(0.25 / ratio, 0);
        MechanicalPainter(snapshot, 0.37).paint(painter, QSizeF(size));
        QVERIFY(CrossflowPainter::layerRenders() > renders);
    }

    // The callout cards grow with 1 / fit scale. A box half the size on a
    // painter that doubles everything has the same device scale but cards twice
    // as large: its layers are not the other box's.
    void cardGrowthIsPartOfTheLayers() {
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        const QSize device(408, 332);
        const auto paintInto = [&](QImage& image, double scale) {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.scale(scale, scale);
            MechanicalPainter(snapshot, 0.37).paint(painter, QSizeF(device) / scale);
        };
        QImage plain(device, QImage::Format_ARGB32_Premultiplied);
        plain.fill(Qt::transparent);
        paintInto(plain, 1); // fit scale 0.2: cards at k 2.07
        QImage doubled(device, QImage::Format_ARGB32_Premultiplied);
        doubled.fill(Qt::transparent);
        paintInto(doubled, 2); // fit scale 0.1: cards at k 4.14
        QPicture picture;
        {
            QPainter recorder(&picture);
            recorder.scale(2, 2);
            MechanicalPainter(snapshot, 0.37).paint(recorder, QSizeF(device) / 2);
        }
        QImage vector(device, QImage::Format_ARGB32_Premultiplied);
        vector.fill(Qt::transparent);
        {
            QPainter painter(&vector);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.drawPicture(0, 0, picture);
        }
        const int differing = differingPixels(doubled, vector);
        QVERIFY2(differing < doubled.width() * doubled.height() / 200,
                 qPrintable(QString::number(differing)));
    }

    // The images kept between paints stay within their budget; what finds no
    // room is drawn as vectors, and the picture stays the same.
    void layersStayWithinTheirBudget() {
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        const QSize size(1020, 830);
        const std::size_t budget = 2 << 20;
        const std::size_t previous = CrossflowPainter::setLayerBudget(budget);
        const QImage layered = renderLayered(snapshot, 0.37, size, 2);
        const std::size_t used = CrossflowPainter::layerCacheBytes();
        const QImage again = renderLayered(snapshot, 0.37, size, 2);
        CrossflowPainter::setLayerBudget(previous);
        QVERIFY2(used <= budget, qPrintable(QString::number(used)));
        QVERIFY(used > 0);
        // The parts that found no room were composited once from the image made
        // for them, then drawn as vectors: the same picture but for text.
        QVERIFY(differingPixels(again, layered) < layered.width() * layered.height() / 200);
        const QImage vector = renderVector(snapshot, 0.37, size, 2);
        const int differing = differingPixels(layered, vector);
        QVERIFY2(differing < layered.width() * layered.height() / 200,
                 qPrintable(QString::number(differing)));

        // A full-screen drawing on a high-density screen fits in the default budget.
        renderLayered(snapshot, 0.37, QSize(1920, 1080), 2);
        const quint64 renders = CrossflowPainter::layerRenders();
        QVERIFY(CrossflowPainter::layerCacheBytes() <= CrossflowPainter::kDefaultLayerBudget);
        renderLayered(snapshot, 0.5, QSize(1920, 1080), 2);
        QCOMPARE(CrossflowPainter::layerRenders(), renders);
    }

    // The moving parts are drawn into images once per step of their phase: a
    // second turn through the same phases makes none, and a full-screen
    // drawing on a high-density screen keeps them all within their budget.
    void movingPartsKeepTheirImages_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::newRow("1020x830, ratio 1") << QSize(1020, 830) << 1.0;
        QTest::newRow("1920x1080, ratio 2") << QSize(1920, 1080) << 2.0;
    }
    void movingPartsKeepTheirImages() {
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        CrossflowPainter::setSpriteBudget(CrossflowPainter::kDefaultSpriteBudget);
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        constexpr int kFramesPerTurn = 90;
        const quint64 before = CrossflowPainter::spriteRenders();
        // The pixels of every seventh frame, to compare with the second turn.
        const auto pixels = [](const QImage& image) {
            return qHashBits(image.constBits(), static_cast<size_t>(image.sizeInBytes()));
        };
        std::vector<size_t> firstTurn;
        for (int frame = 0; frame < kFramesPerTurn; ++frame) {
            const QImage image =
                renderLayered(snapshot, double(frame) / kFramesPerTurn, size, ratio);
            if (frame % 7 == 0)
                firstTurn.push_back(pixels(image));
        }
        const quint64 made = CrossflowPainter::spriteRenders();
        QVERIFY(made > before);
        QVERIFY2(CrossflowPainter::spriteCacheBytes() <= CrossflowPainter::kDefaultSpriteBudget,
                 qPrintable(QString::number(CrossflowPainter::spriteCacheBytes())));
        for (int frame = 0; frame < kFramesPerTurn; frame += 7)
            QCOMPARE(
                pixels(renderLayered(snapshot, 1 + double(frame) / kFramesPerTurn, size, ratio)),
                firstTurn[frame / 7]);
        QCOMPARE(CrossflowPainter::spriteRenders(), made);
    }

    // A moving part that finds no room is made anew for each paint, the same
    // way: the picture is the one its kept images give.
    void movingPartsWithoutRoomLookTheSame() {
        const PlantSnapshot snapshot = snapshotOf(Unit{});
        const QSize size(1020, 830);
        const std::size_t previous = CrossflowPainter::setSpriteBudget(0);
        const QImage unkept = renderLayered(snapshot, 0.37, size, 2);
        QCOMPARE(CrossflowPainter::spriteCacheBytes(), std::size_t(0));
        const quint64 renders = CrossflowPainter::spriteRenders();
        QCOMPARE(renderLayered(snapshot, 0.37, size, 2), unkept);
        QVERIFY(CrossflowPainter::spriteRenders() > renders);
        CrossflowPainter::setSpriteBudget(previous);
        renderLayered(snapshot, 0.37, size, 2);
        QVERIFY(CrossflowPainter::spriteCacheBytes() > 0);
        QCOMPARE(renderLayered(snapshot, 0.37, size, 2), unkept);
    }
};

QTEST_MAIN(TestCrossflow)
#include "test_crossflow.moc"
