// The drawings on their widgets, frame by frame: a still picture is not
// repainted on motion ticks while a new reading is at once; a moving picture
// repaints only what moves, with the pixels of a full repaint; the phase keeps
// the motion clock's course through a frozen stream.

#include "model/demo_motion.h"
#include "ui/drawings/crossflow.h"
#include "ui/drawings/schematics.h"
#include "ui/pages/dashboard_page.h"
#include "ui/pages/electrical_page.h"
#include "ui/pages/mechanical_page.h"
#include "ui/shell/brand.h"
#include "ui/shell/dashboard_frames.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QVariantAnimation>
#include <cmath>
#include <memory>

using namespace talvero;

Q_DECLARE_METATYPE(talvero::PlantSnapshot)

namespace {

// Paint events that reach one widget, and the area they covered.
struct PaintCounter : QObject {
    explicit PaintCounter(QWidget* widget) : target(widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target && event->type() == QEvent::Paint) {
            ++paints;
            painted |= static_cast<QPaintEvent*>(event)->region();
        }
        return false;
    }
    void reset() {
        paints = 0;
        painted = QRegion();
    }
    QWidget* target;
    int paints = 0;
    QRegion painted;
};

// Whatever the event loop still holds (the first paint, layout requests) is done.
void settle(PaintCounter& counter) {
    QTRY_VERIFY(counter.paints > 0);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    counter.reset();
}

struct Ticks {
    int count = 0;
    int drawing = 0; // ticks that asked for something to be drawn
};

// The page host's motion animation (0 to 1 in 3 s, repeating) driving `ticks`
// for `ms` of its running time.
Ticks runMotion(MotionTicks& ticks, int ms) {
    QVariantAnimation motion;
    motion.setStartValue(0.0);
    motion.setEndValue(1.0);
    motion.setDuration(3000);
    motion.setLoopCount(-1);
    Ticks count;
    QObject::connect(&motion, &QVariantAnimation::valueChanged, [&](const QVariant& value) {
        ++count.count;
        ticks.advance(value.toDouble());
        count.drawing += ticks.drewOnLastTick();
    });
    QElapsedTimer clock;
    clock.start();
    motion.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    motion.stop();
    QCoreApplication::processEvents();
    return count;
}

std::array<double, 8> temperatures(double t1 = 43.2) {
    auto values = SimulationSource::kRunningTemperatures;
    values[0] = t1;
    return values;
}

// The local simulation's kind of snapshot (derived voltages).
PlantSnapshot local(bool running, double t1 = 43.2, bool qf1 = true) {
    SwitchStates switches;
    for (const auto& entry : switchLabels)
        switches[QString::fromUtf8(entry.id)] = true;
    switches[QStringLiteral("QF1")] = qf1;
    return PlantSnapshot(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 72,
                         57.4, 72, 58, 0.288, 0.232, 10, running, switches, temperatures(t1));
}

// Live data of a unit that runs at zero speed: water flows, nothing turns.
PlantSnapshot zeroSpeed() {
    PlantSnapshot snapshot = local(true);
    snapshot.measuredTurbineRpm = 0.0;
    return snapshot;
}

// Measured voltages of zero on both buses: every conductor is dead.
PlantSnapshot deadBuses() {
    PlantSnapshot snapshot = local(true);
    snapshot.lowVoltages = Voltages{0, 0, 0};
    snapshot.highVoltages = Voltages{0, 0, 0};
    return snapshot;
}

// What a widget does: the panel colour, then the drawing, all within `clip`
// (a repaint of part of the widget) or everywhere.
QImage paintDrawing(bool electrical, const PlantSnapshot& snapshot, double phase, QSize size,
                    double ratio, const QRegion& clip = {}, QImage onto = {}) {
    QImage image = onto.isNull() ? QImage(size * ratio, QImage::Format_ARGB32_Premultiplied) : onto;
    image.setDevicePixelRatio(ratio);
    QPainter painter(&image);
    // A widget always paints under a clip: its own rectangle, or the part to repaint.
    painter.setClipRegion(clip.isEmpty() ? QRegion(QRect(QPoint(), size)) : clip);
    painter.fillRect(QRect(QPoint(), size), QColor(0x11, 0x22, 0x33));
    painter.setRenderHint(QPainter::Antialiasing);
    if (electrical)
        ElectricalPainter(snapshot, phase).paint(painter, QSizeF(size));
    else
        MechanicalPainter(snapshot, phase).paint(painter, QSizeF(size));
    return image;
}

QRegion changed(bool electrical, const PlantSnapshot& snapshot, QSize size, double from,
                double to) {
    return electrical ? ElectricalPainter(snapshot, to).changedBetween(QSizeF(size), from, to)
                      : MechanicalPainter(snapshot, to).changedBetween(QSizeF(size), from, to);
}

} // namespace

class TestDrawingFrames : public QObject {
    Q_OBJECT

    SimulationSource source_;
    MotionTicks ticks_;

    PageContext context() {
        PageContext result;
        result.source = &source_;
        result.motion = &ticks_;
        result.phase = [this] { return ticks_.value(); };
        return result;
    }

    std::unique_ptr<DashboardPage> shownPage(bool electrical, const PlantSnapshot& snapshot,
                                             DrawingWidget*& drawing) {
        std::unique_ptr<DashboardPage> page;
        if (electrical)
            page = std::make_unique<ElectricalPage>(context());
        else
            page = std::make_unique<MechanicalPage>(context());
        page->resize(1280, 1000);
        page->refresh(PageInputs{snapshot, SourceMode::LocalPreview, NAN, QSize(1280, 800)});
        page->show();
        drawing = electrical ? static_cast<ElectricalPage*>(page.get())->drawing()
                             : static_cast<MechanicalPage*>(page.get())->drawing();
        return page;
    }

private slots:
    // Over 2 s of motion ticks a picture that nothing moves in gets no paint
    // event at all; one that moves is repainted, and never as a whole.
    void stillPicturesAreNotRepainted_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<PlantSnapshot>("snapshot");
        QTest::addColumn<bool>("moves");
        QTest::newRow("mechanical, unit stopped") << false << local(false) << false;
        QTest::newRow("mechanical, zero speed with water") << false << zeroSpeed() << false;
        QTest::newRow("mechanical, unit running") << false << local(true) << true;
        QTest::newRow("electrical, unit stopped") << true << local(false) << false;
        QTest::newRow("electrical, buses measured dead") << true << deadBuses() << false;
        QTest::newRow("electrical, unit running") << true << local(true) << true;
    }
    void stillPicturesAreNotRepainted() {
        QFETCH(bool, electrical);
        QFETCH(PlantSnapshot, snapshot);
        QFETCH(bool, moves);
        DrawingWidget* drawing = nullptr;
        const auto page = shownPage(electrical, snapshot, drawing);
        PaintCounter counter(drawing);
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        settle(counter);

        const Ticks ticks = runMotion(ticks_, 2000);
        QVERIFY2(ticks.count >= 20, qPrintable(QString::number(ticks.count)));
        if (!moves) {
            QCOMPARE(counter.paints, 0);
            // Nor do the ticks count as frames for the frame-timing record.
            QCOMPARE(ticks.drawing, 0);
            return;
        }
        QCOMPARE(ticks.drawing, ticks.count);
        QVERIFY(counter.paints >= ticks.count / 4);
        QVERIFY(!counter.painted.isEmpty());
        // The moving parts, not the whole drawing.
        QVERIFY(!(QRegion(drawing->rect()) - counter.painted).isEmpty());
    }

    // A reading that changes what is drawn repaints at once, without waiting
    // for a tick; one that changes nothing drawn repaints nothing.
    void newReadingsRepaintAtOnce_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<PlantSnapshot>("before");
        QTest::addColumn<PlantSnapshot>("after");
        QTest::addColumn<bool>("repaints");
        QTest::newRow("T1 one degree warmer")
            << false << local(false) << local(false, 44.2) << true;
        QTest::newRow("T1 warmer by less than is written")
            << false << local(false) << local(false, 43.21) << false;
        QTest::newRow("unit started") << false << local(false) << local(true) << true;
        QTest::newRow("turbine speed falls to zero, water flows on")
            << false << local(true) << zeroSpeed() << true;
        QTest::newRow("same reading again") << false << local(false) << local(false) << false;
        QTest::newRow("electrical, QF1 opened")
            << true << local(false) << local(false, 43.2, false) << true;
        QTest::newRow("electrical, temperature only")
            << true << local(false) << local(false, 50) << false;
    }
    void newReadingsRepaintAtOnce() {
        QFETCH(bool, electrical);
        QFETCH(PlantSnapshot, before);
        QFETCH(PlantSnapshot, after);
        QFETCH(bool, repaints);
        DrawingWidget* drawing = nullptr;
        const auto page = shownPage(electrical, before, drawing);
        PaintCounter counter(drawing);
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        settle(counter);

        page->refresh(PageInputs{after, SourceMode::LocalPreview, NAN, QSize(1280, 800)});
        if (repaints) {
            QTRY_COMPARE(counter.paints, 1);
            QVERIFY((QRegion(drawing->rect()) - counter.painted).isEmpty());
        } else {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCOMPARE(counter.paints, 0);
        }
    }

    // The repaint of only what changed between two phases, over the picture
    // of the first, gives exactly the pixels of a full repaint at the second.
    void changedRegionsMatchFullRepaint_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        for (double ratio : {1.0, 2.0}) {
            for (const auto& [from, to] :
                 {std::pair{0.0, 0.006}, {0.37, 0.3755}, {0.5, 0.71}, {0.98, 1.013}, {2.25, 7.9}}) {
                const QString phases =
                    QStringLiteral("%1 to %2, ratio %3").arg(from).arg(to).arg(ratio);
                QTest::newRow(qPrintable(QStringLiteral("mechanical ") + phases))
                    << false << QSize(1018, 831) << ratio << from << to;
                QTest::newRow(qPrintable(QStringLiteral("electrical ") + phases))
                    << true << QSize(1000, 480) << ratio << from << to;
            }
            QTest::newRow(qPrintable(QStringLiteral("mechanical, small box, ratio %1").arg(ratio)))
                << false << QSize(400, 330) << ratio << 0.1 << 0.2;
            QTest::newRow(qPrintable(QStringLiteral("electrical, wide box, ratio %1").arg(ratio)))
                << true << QSize(1210, 480) << ratio << 0.1 << 0.2;
        }
    }
    void changedRegionsMatchFullRepaint() {
        QFETCH(bool, electrical);
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        QFETCH(double, from);
        QFETCH(double, to);
        const PlantSnapshot snapshot = local(true);
        const QRegion region = changed(electrical, snapshot, size, from, to);
        QVERIFY(!region.isEmpty());
        const QImage full = paintDrawing(electrical, snapshot, to, size, ratio);
        const QImage first = paintDrawing(electrical, snapshot, from, size, ratio);
        const QImage repaired = paintDrawing(electrical, snapshot, to, size, ratio, region, first);
        int differing = 0;
        int moved = 0;
        for (int y = 0; y < full.height(); ++y)
            for (int x = 0; x < full.width(); ++x) {
                if (full.pixel(x, y) != repaired.pixel(x, y))
                    ++differing;
                if (full.pixel(x, y) != first.pixel(x, y))
                    ++moved;
            }
        QCOMPARE(differing, 0);
        // Something did move between the two phases.
        QVERIFY(moved > 0);
    }

    // The changed part of the crossflow drawing is the moving parts' own
    // places: far less than the rectangle around them all, where the still
    // picture between them would be repainted (and sent to the screen) for
    // nothing on every frame.
    void changedRegionHoldsOnlyTheMovingParts_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("page") << QSize(1018, 831);
        QTest::newRow("small box") << QSize(400, 330);
    }
    void changedRegionHoldsOnlyTheMovingParts() {
        QFETCH(QSize, size);
        const QRegion region = changed(false, local(true), size, 0.37, 0.3755);
        const auto area = [](const QRegion& r) {
            qint64 sum = 0;
            for (const QRect& rect : r)
                sum += qint64(rect.width()) * rect.height();
            return sum;
        };
        const qint64 around = area(QRegion(region.boundingRect()));
        QVERIFY2(area(region) * 10 < around * 6,
                 qPrintable(QStringLiteral("%1 of %2").arg(area(region)).arg(around)));
    }

    // A repaint clipped to several rectangles (as the moving parts ask for)
    // gives, within them, the pixels of a whole repaint, texts and still parts
    // included: what the paint passes over outside them is truly outside. On a
    // widget, whose repaint clips through the system clip, and on a painter
    // clipped by its owner.
    void repaintOfSeveralRectanglesMatchesAWholeOne_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<bool>("widget");
        for (bool widget : {false, true}) {
            const QString how = widget ? QStringLiteral("widget") : QStringLiteral("painter");
            for (double ratio : {1.0, 2.0}) {
                const QString tail = QStringLiteral(", ratio %1, %2").arg(ratio).arg(how);
                QTest::newRow(qPrintable(QStringLiteral("mechanical") + tail))
                    << false << QSize(1018, 831) << ratio << widget;
                QTest::newRow(qPrintable(QStringLiteral("electrical") + tail))
                    << true << QSize(1000, 480) << ratio << widget;
                QTest::newRow(qPrintable(QStringLiteral("electrical, wide box") + tail))
                    << true << QSize(1210, 520) << ratio << widget;
            }
        }
    }
    void repaintOfSeveralRectanglesMatchesAWholeOne() {
        QFETCH(bool, electrical);
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        QFETCH(bool, widget);
        PlantSnapshot snapshot = local(true);
        snapshot.knownSwitches = std::set<QString>{QStringLiteral("QF1"), QStringLiteral("QS1")};
        PageContext context;
        context.motion = &ticks_;
        context.phase = [] { return 0.3; };
        DrawingWidget drawing(context);
        drawing.resize(size);
        drawing.setPaint([&](QPainter& painter, const QSizeF& box, double phase) {
            if (electrical)
                ElectricalPainter(snapshot, phase).paint(painter, box);
            else
                MechanicalPainter(snapshot, phase).paint(painter, box);
        });
        const auto paint = [&](const QRegion& clip, QImage onto) {
            if (!widget)
                return paintDrawing(electrical, snapshot, 0.3, size, ratio, clip, onto);
            if (onto.isNull()) {
                onto = QImage(size * ratio, QImage::Format_ARGB32_Premultiplied);
                onto.setDevicePixelRatio(ratio);
            }
            drawing.render(&onto, QPoint(), clip.isEmpty() ? QRegion(drawing.rect()) : clip);
            return onto;
        };
        const QImage whole = paint({}, {});
        // Bands across texts, cards, devices and moving parts, with gaps between.
        QRegion region;
        for (int y = 0; y < size.height(); y += 37)
            region |= QRect(y % 3 * 40, y, size.width() - 90, 17);
        QImage spoiled = whole.copy();
        {
            QPainter painter(&spoiled);
            painter.setClipRegion(region); // in logical pixels, as the image has its ratio
            painter.fillRect(spoiled.rect(), Qt::magenta);
        }
        const QImage repaired = paint(region, spoiled);
        int differing = 0;
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x)
                differing += whole.pixel(x, y) != repaired.pixel(x, y);
        QCOMPARE(differing, 0);
    }

    // A reading that changes what a still part shows makes the cached picture
    // anew: painted after the former reading, the new one gives the very pixels
    // it gives from empty caches. A cache that left out one of a still part's
    // inputs would show the former picture there.
    void newReadingsRedrawTheStillParts_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<PlantSnapshot>("after");
        PlantSnapshot gate1 = local(true);
        gate1.channel1OpenPct = 30;
        PlantSnapshot gate2 = local(true);
        gate2.channel2OpenPct = 95;
        PlantSnapshot water = local(true);
        water.channel1Flow = 0.05;
        PlantSnapshot stator = local(true);
        stator.statorTemp = 71.3;
        PlantSnapshot generator = local(true);
        generator.measuredGeneratorRpm = 1234.0;
        PlantSnapshot unknownQs2 = local(true);
        unknownQs2.knownSwitches =
            std::set<QString>{QStringLiteral("QF1"), QStringLiteral("QS1"), QStringLiteral("QF2")};
        PlantSnapshot phaseB = deadBuses();
        phaseB.lowVoltages = Voltages{0, 230, 0};
        QTest::newRow("mechanical, T1 written warmer") << false << local(true, 47.5);
        QTest::newRow("mechanical, stator warmer") << false << stator;
        QTest::newRow("mechanical, generator speed") << false << generator;
        QTest::newRow("mechanical, gate 1 closes") << false << gate1;
        QTest::newRow("mechanical, gate 2 opens") << false << gate2;
        QTest::newRow("mechanical, less water in channel 1") << false << water;
        QTest::newRow("mechanical, turbine at zero speed") << false << zeroSpeed();
        QTest::newRow("mechanical, unit stopped") << false << local(false);
        QTest::newRow("electrical, QF1 opened") << true << local(true, 43.2, false);
        QTest::newRow("electrical, QS2 unknown") << true << unknownQs2;
        QTest::newRow("electrical, unit stopped") << true << local(false);
        QTest::newRow("electrical, 0.4 kV phase B measured live") << true << phaseB;
    }
    void newReadingsRedrawTheStillParts() {
        QFETCH(bool, electrical);
        QFETCH(PlantSnapshot, after);
        const QSize size(509, 416);
        for (double ratio : {1.0, 2.0}) {
            const auto emptyCaches = [] {
                CrossflowPainter::setLayerBudget(CrossflowPainter::kDefaultLayerBudget);
                ElectricalPainter::setLayerCacheEnabled(true);
            };
            emptyCaches();
            const QImage fresh = paintDrawing(electrical, after, 0.3, size, ratio);
            emptyCaches();
            paintDrawing(electrical, local(true), 0.3, size, ratio);
            const QImage followed = paintDrawing(electrical, after, 0.3, size, ratio);
            QCOMPARE(followed, fresh);
            // The reading did change the picture.
            QVERIFY(paintDrawing(electrical, local(true), 0.3, size, ratio) != fresh);
        }
    }

    // Which readings change the picture: what turns, the written texts, the
    // gates and the water; on the one-line diagram, what is live and closed.
    void samePictureOfReadings_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<PlantSnapshot>("a");
        QTest::addColumn<PlantSnapshot>("b");
        QTest::addColumn<bool>("same");
        PlantSnapshot wider = local(true);
        wider.channel2OpenPct = 58.01;
        PlantSnapshot moreWater = local(true);
        moreWater.channel1Flow = 0.2881;
        PlantSnapshot stator = local(true);
        stator.statorTemp = 57.46;
        QTest::newRow("same") << false << local(true) << local(true) << true;
        QTest::newRow("T1 the same to one decimal")
            << false << local(true) << local(true, 43.24) << true;
        QTest::newRow("T1 one tenth up") << false << local(true) << local(true, 43.26) << false;
        QTest::newRow("stator one tenth up") << false << local(true) << stator << false;
        QTest::newRow("stopped") << false << local(true) << local(false) << false;
        PlantSnapshot halted = zeroSpeed();
        halted.measuredGeneratorRpm = kNominalGeneratorRpm; // only the turning differs
        QTest::newRow("turbine at zero speed") << false << local(true) << halted << false;
        QTest::newRow("gate a hair wider") << false << local(true) << wider << false;
        QTest::newRow("a little more water") << false << local(true) << moreWater << false;
        QTest::newRow("electrical, temperatures") << true << local(true) << local(true, 60) << true;
        QTest::newRow("electrical, QF1 opened")
            << true << local(true) << local(true, 43.2, false) << false;
        QTest::newRow("electrical, stopped") << true << local(true) << local(false) << false;
    }
    void samePictureOfReadings() {
        QFETCH(bool, electrical);
        QFETCH(PlantSnapshot, a);
        QFETCH(PlantSnapshot, b);
        QFETCH(bool, same);
        QCOMPARE(electrical ? ElectricalPainter::samePicture(a, b)
                            : MechanicalPainter::samePicture(a, b),
                 same);
    }

    // On screen: the window's pixels after the ticks' partial repaints are
    // those of a full repaint of the drawing at the same phase.
    void partialRepaintsOnScreenMatchAFullRepaint_data() {
        QTest::addColumn<bool>("electrical");
        QTest::newRow("mechanical") << false;
        QTest::newRow("electrical") << true;
    }
    void partialRepaintsOnScreenMatchAFullRepaint() {
        QFETCH(bool, electrical);
        double phase = 0.2;
        PageContext context;
        context.motion = &ticks_;
        context.phase = [&] { return phase; };
        QWidget window;
        window.resize(1100, 900);
        DrawingWidget drawing(context, &window);
        drawing.setGeometry(37, 23, 1018, 831);
        const PlantSnapshot snapshot = local(true);
        drawing.setPaint(
            [&](QPainter& painter, const QSizeF& size, double at) {
                if (electrical)
                    ElectricalPainter(snapshot, at).paint(painter, size);
                else
                    MechanicalPainter(snapshot, at).paint(painter, size);
            },
            [&](const QSizeF& size, double from, double to) {
                return changed(electrical, snapshot, size.toSize(), from, to);
            });
        PaintCounter counter(&drawing);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle(counter);
        const auto onScreen = [&] {
            // What the window holds, without painting anything anew.
            return window.screen()->grabWindow(window.winId()).toImage().copy(drawing.geometry());
        };
        for (double next : {0.23, 0.31, 0.6}) {
            phase = next;
            ticks_.advance(next);
            QTRY_COMPARE(counter.paints, 1);
            QVERIFY(!(QRegion(drawing.rect()) - counter.painted).isEmpty());
            counter.reset();
        }
        const QImage partial = onScreen();
        drawing.repaint();
        QCOMPARE(counter.paints, 1);
        QVERIFY((QRegion(drawing.rect()) - counter.painted).isEmpty());
        QCOMPARE(onScreen(), partial);
    }

    // The drawings as the pages have them draw (drawSnapshot), tick by tick at
    // the page's pace, across a turn's end and by one large step: after each
    // tick's partial repaint the screen holds what a full repaint at that phase
    // puts there; the one-line diagram centred on half a pixel. (CTest runs
    // this program at a device pixel ratio of 1 and of 2.)
    void repaintedTickByTickMatchAFullRepaint_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<QSize>("size");
        QTest::newRow("one-line diagram") << true << QSize(1211, 480);
        QTest::newRow("crossflow unit") << false << QSize(1018, 831);
    }
    void repaintedTickByTickMatchAFullRepaint() {
        QFETCH(bool, electrical);
        QFETCH(QSize, size);
        double phase = 0.2;
        PageContext context;
        context.motion = &ticks_;
        context.phase = [&] { return phase; };
        QWidget window;
        window.resize(size + QSize(80, 60));
        DrawingWidget drawing(context, &window);
        drawing.setGeometry(QRect(QPoint(37, 23), size));
        const PlantSnapshot snapshot = local(true);
        std::optional<PlantSnapshot> drawn;
        if (electrical)
            drawSnapshot<ElectricalPainter>(&drawing, drawn, snapshot);
        else
            drawSnapshot<MechanicalPainter>(&drawing, drawn, snapshot);
        PaintCounter counter(&drawing);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle(counter);
        const auto onScreen = [&] {
            return window.screen()
                ->grabWindow(window.winId())
                .toImage()
                .copy(QRect(drawing.geometry().topLeft() * window.devicePixelRatio(),
                            drawing.size() * window.devicePixelRatio()));
        };
        std::vector<double> phases;
        for (int i = 1; i <= 12; ++i)
            phases.push_back(0.2 + i / 180.0);
        for (double next : {0.97, 0.9755, 1.004, 1.0095, 1.4})
            phases.push_back(next);
        for (double next : phases) {
            phase = next;
            ticks_.advance(std::fmod(next, 1.0));
            QTRY_COMPARE(counter.paints, 1);
            QVERIFY(!(QRegion(drawing.rect()) - counter.painted).isEmpty());
            const QImage partial = onScreen();
            counter.reset();
            drawing.repaint();
            QCOMPARE(counter.paints, 1);
            QVERIFY2(onScreen() == partial, qPrintable(QStringLiteral("phase %1").arg(next)));
            counter.reset();
        }
    }

    // Phases a whole number of turns apart, or a unit that does not turn, change nothing.
    void samePictureChangesNothing_data() {
        QTest::addColumn<bool>("electrical");
        QTest::addColumn<PlantSnapshot>("snapshot");
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::newRow("mechanical, whole turns") << false << local(true) << 0.25 << 3.25;
        QTest::newRow("mechanical, stopped") << false << local(false) << 0.1 << 0.6;
        QTest::newRow("mechanical, zero speed") << false << zeroSpeed() << 0.1 << 0.6;
        QTest::newRow("electrical, whole turns") << true << local(true) << 0.5 << 7.5;
        QTest::newRow("electrical, stopped") << true << local(false) << 0.1 << 0.6;
        QTest::newRow("electrical, dead buses") << true << deadBuses() << 0.1 << 0.6;
    }
    void samePictureChangesNothing() {
        QFETCH(bool, electrical);
        QFETCH(PlantSnapshot, snapshot);
        QFETCH(double, from);
        QFETCH(double, to);
        QVERIFY(changed(electrical, snapshot, QSize(1000, 800), from, to).isEmpty());
    }

    // Network demo: the phase is sampled from the motion clock on every tick,
    // drawn or not. While the stream is stale the clock stands and nothing is
    // repainted; a later frame of the same stream resumes from the frozen phase.
    void frozenStreamResumesAsTheClockSays() {
        DemoMotionClock clock;
        double now = 0;
        bool fresh = true;
        int samples = 0;
        PageContext context;
        context.motion = &ticks_;
        context.phase = [&] {
            ++samples;
            return clock.sample(fresh, now);
        };
        DrawingWidget drawing(context);
        drawing.resize(1018, 831);
        std::vector<double> painted;
        const PlantSnapshot snapshot = local(true);
        drawing.setPaint(
            [&](QPainter& painter, const QSizeF& size, double phase) {
                painted.push_back(phase);
                MechanicalPainter(snapshot, phase).paint(painter, size);
            },
            [&](const QSizeF& size, double from, double to) {
                return MechanicalPainter(snapshot, to).changedBetween(size, from, to);
            });
        PaintCounter counter(&drawing);
        clock.accept(true, QStringLiteral("stream-1"), now, 3.02, 480, 0.5);
        drawing.show();
        QVERIFY(QTest::qWaitForWindowExposed(&drawing));
        settle(counter);
        const auto tickAt = [&](double seconds) {
            now = seconds;
            ticks_.advance(std::fmod(seconds / 3, 1));
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        };

        tickAt(0.25);
        QCOMPARE(counter.paints, 1);
        QCOMPARE(painted.back(), clock.lastPhase());
        QVERIFY(std::abs(painted.back() - (3.12 + 0.2 * 0.25)) < 1e-9);

        fresh = false;
        const int samplesBefore = samples;
        tickAt(0.5); // freezes the clock at this tick's phase
        const double frozen = clock.lastPhase();
        QVERIFY(clock.frozen());
        counter.reset();
        for (int i = 1; i <= 30; ++i)
            tickAt(0.5 + i * 0.05);
        QCOMPARE(counter.paints, 0);
        QCOMPARE(samples - samplesBefore, 31); // once per tick, drawn or not

        // The publisher has moved on meanwhile; the picture continues from
        // where it stood, blending toward the frame at the clock's own pace.
        fresh = true;
        clock.accept(true, QStringLiteral("stream-1"), 3.0, 3.02 + 0.2 * 3, 480, 0);
        DemoMotionClock expected;
        expected.accept(true, QStringLiteral("stream-1"), 0, 3.02, 480, 0.5);
        expected.sample(true, 0.25);
        expected.sample(false, 0.5);
        expected.accept(true, QStringLiteral("stream-1"), 3.0, 3.02 + 0.2 * 3, 480, 0);
        tickAt(3.5);
        QCOMPARE(counter.paints, 1);
        QCOMPARE(painted.back(), expected.sample(true, 3.5));
        QVERIFY(painted.back() > frozen && painted.back() < frozen + 0.2 * 0.5 + 0.04 * 0.5 + 1e-9);
    }

    // The frame-timing record times the frames that are drawn: the host's work
    // on a tick that drew nothing is not counted into the next frame's build.
    void frameTimingLeavesOutWorkThatDrewNothing() {
        QWidget window;
        window.resize(200, 100);
        FrameTimingProbe probe;
        std::vector<FrameTiming> timings;
        probe.setCallback([&](const std::vector<FrameTiming>& batch) {
            timings.insert(timings.end(), batch.begin(), batch.end());
        });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        probe.attach(&window);
        window.update();
        QTRY_VERIFY(!timings.empty());
        const auto spin = [](qint64 ms) {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < ms) {
            }
        };
        const auto frameAfter = [&](bool drew) {
            {
                FrameTimingProbe::BuildScope build(probe);
                spin(100);
                if (!drew)
                    build.discard();
            }
            timings.clear();
            window.update();
            if (!QTest::qWaitFor([&] { return !timings.empty(); }))
                return qint64(-1);
            return timings.front().buildMicros;
        };
        QVERIFY(frameAfter(true) >= 100000);
        const qint64 afterStill = frameAfter(false);
        QVERIFY(afterStill >= 0 && afterStill < 100000);
    }

    // While the band crosses the wordmark, the brand repaints the wordmark's
    // own pixels: the header behind it is not repainted, and what the brand
    // paints over it is the header's plain background.
    void brandSweepRepaintsTheWordmarkAlone() {
        QWidget header;
        header.setAutoFillBackground(true);
        header.resize(400, 80);
        auto* brand = new Brand(&header);
        brand->move(12, 10);
        auto* controller = brand->findChild<QVariantAnimation*>();
        QVERIFY(controller);
        controller->pause();
        PaintCounter behind(&header);
        PaintCounter counter(brand);
        header.show();
        QVERIFY(QTest::qWaitForWindowExposed(&header));
        settle(counter);
        behind.reset();
        counter.reset();
        for (int ms = 8200; ms <= 9200; ms += 16) {
            controller->setCurrentTime(ms);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        QVERIFY(counter.paints > 20);
        QCOMPARE(behind.paints, 0);
        QVERIFY((counter.painted - QRegion(brand->wordmarkRect())).isEmpty());
        // Left of the wordmark, the brand shows the header's background.
        const QImage shown = header.grab().toImage();
        const double dpr = shown.devicePixelRatio();
        const QColor background = header.palette().color(QPalette::Window);
        const QRect mark = brand->wordmarkRect().translated(brand->pos());
        QVERIFY(mark.left() > brand->x() + 10);
        for (int y = mark.top(); y <= mark.bottom(); ++y)
            for (int x = brand->x(); x < mark.left(); ++x)
                QVERIFY2(shown.pixelColor(int(x * dpr), int(y * dpr)) == background,
                         qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    }

    // Between its glints nothing of the brand mark is repainted; while the
    // band crosses it, the wordmark is.
    void brandIsStillBetweenGlints() {
        Brand brand;
        auto* controller = brand.findChild<QVariantAnimation*>();
        QVERIFY(controller);
        controller->pause();
        PaintCounter counter(&brand);
        brand.show();
        QVERIFY(QTest::qWaitForWindowExposed(&brand));
        settle(counter);
        const auto paintsOver = [&](int fromMs, int toMs) {
            counter.reset();
            for (int ms = fromMs; ms <= toMs; ms += 16) {
                controller->setCurrentTime(ms);
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            return counter.paints;
        };
        QCOMPARE(paintsOver(0, 7400), 0);
        QVERIFY(paintsOver(8200, 9200) > 20);
        QCOMPARE(counter.painted.boundingRect(), brand.wordmarkRect());
        // Once the band has left it is plain red again: nothing through the end
        // of the cycle and the next one's start.
        QCOMPARE(paintsOver(9250, 17400), 0);
    }
};

QTEST_MAIN(TestDrawingFrames)
#include "test_drawing_frames.moc"
