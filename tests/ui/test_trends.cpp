// Trends: what the page host records (the very values the pages show, a dash
// as a gap, emptied on another mode or link configuration), the chart's
// decimation and picture, and the dialog opened from the readings of the pages.

#include "model/trend_buffer.h"
#include "services/preferences.h"
#include "ui/map_values.h"
#include "ui/pages/electrical_page.h"
#include "ui/pages/mechanical_page.h"
#include "ui/pages/trend_readings.h"
#include "ui/shell/dashboard.h"
#include "ui/shell/dashboard_sources.h"
#include "ui/shell/dashboard_trends.h"
#include "ui/style/theme.h"
#include "ui/widgets/drawing_readings.h"
#include "ui/widgets/trend_chart.h"
#include "ui/widgets/trend_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QTest>
#include <cmath>

using namespace talvero;

namespace {

using testing::kNaN;
using testing::MapValues;

// A fixed time in epoch milliseconds, so that sample times and window borders come out the same on
// each run. Tests that read a dialog's figures through its own clock take the current time
// instead.
constexpr qint64 kStart = 1'700'000'000'000;

// The newest value held for a key. An empty series gives -12345 and not NaN, so "nothing was
// recorded" cannot pass for a recorded dash in the isnan checks. The index is used unchecked, so
// the buffer must already know the key.
double last(const TrendBuffer& buffer, const char* key) {
    const int index = buffer.indexOf(key);
    return buffer.size(index) ? buffer.at(index, buffer.size(index) - 1).value : -12345;
}

// Counts samples with the dashes included, since a gap is stored as a NaN sample of its own.
int held(const TrendBuffer& buffer, const char* key) {
    return buffer.size(buffer.indexOf(key));
}

// Has to run before the Dashboard is built. sync() writes the choice out, so that settings objects
// made later see it, and the tests then wait for localPreview() to turn true.
void setLocalDemo(bool on) {
    Preferences preferences;
    preferences.setLocalDemo(on);
    preferences.sync();
}

// The line's teal against the panel's dark blue and the grid's grey-blue.
bool isLine(QRgb pixel) {
    // The series colour used in the chart test, 0x47 0xDE 0xBD, has green 222 and red 71 and so
    // passes. Edge pixels blended with the background pass as long as green stays above 120.
    return qGreen(pixel) > 120 && qRed(pixel) < 120;
}

// Where a design point of the crossflow drawing lands in a drawing widget of
// `size`: the 2040 x 1660 frame scaled uniformly and centred.
QPointF designToWidget(QPointF design, QSizeF size) {
    // The tighter direction sets the scale and the other one gets equal margins. In a 1020 x 1000
    // widget s is min(0.5, 0.602) = 0.5, the frame takes 1020 x 830, and the design point 590, 640
    // lands at 295, 85 + 320 = 405.
    const double s = std::min(size.width() / 2040, size.height() / 1660);
    return QPointF((size.width() - 2040 * s) / 2, (size.height() - 1660 * s) / 2) + design * s;
}

// The first visible trend dialog below the host, or null. Hidden ones are passed over, because a
// closed dialog may still be a child until it is deleted.
TrendDialog* openDialog(const QWidget* host) {
    for (TrendDialog* dialog : host->findChildren<TrendDialog*>())
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

} // namespace

// Three kinds of test share this class: whole dashboards driven by mouse, keys and accessibility
// in local preview, the recorder and its buffer fed by hand with chosen times, and charts painted
// into images whose pixels are read back.
class TestTrends : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row. Clearing the stored settings
    // keeps a local-demo choice made by one test from reaching the next.
    void init() { QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear(); }

    // The two window sizes give the drawing different scales and margins, so a hit area that
    // ignored the fit would miss in at least one of them.
    void opensFromACalloutWhereverTheFitPutsIt_data() {
        QTest::addColumn<QSize>("window");
        QTest::newRow("1280 x 800, wide layout") << QSize(1280, 800);
        QTest::newRow("900 x 700, narrow layout") << QSize(900, 700);
    }
    void opensFromACalloutWhereverTheFitPutsIt() {
        QFETCH(QSize, window);
        setLocalDemo(true);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(window);
        dashboard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
        // The preview comes up from the event loop, so the state is polled here and not read once.
        QTRY_VERIFY(dashboard.localPreview());
        auto* page = qobject_cast<MechanicalPage*>(dashboard.currentPage());
        QVERIFY(page);
        QWidget* drawing = page->drawing();
        // The layout is still settling after the window is exposed. Both click points are computed
        // from the size read just below, so reading it too early would send the clicks to the
        // wrong place.
        QTRY_VERIFY(drawing->height() >= 520);
        const QSizeF size(drawing->size());

        // Inside T3's card (top-left 560, 610 in the design frame), and away
        // from every card and box, however much the cards grow.
        const QPoint onCard = designToWidget({590, 640}, size).toPoint();
        // The empty spot is tried first, while no dialog is open. After the card has been clicked,
        // a modal dialog would be in the way of this check.
        const QPoint onMachine = designToWidget({1800, 1100}, size).toPoint();
        QTest::mouseMove(drawing, onMachine);
        QTRY_COMPARE(drawing->cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(drawing, Qt::LeftButton, {}, onMachine);
        // Gives an opening that was merely queued the chance to happen, as otherwise the check for
        // no dialog would prove nothing.
        QCoreApplication::processEvents();
        QVERIFY(!openDialog(&dashboard));

        QTest::mouseMove(drawing, onCard);
        // The pointing hand tells the user that the card can be pressed, so the hover answer is
        // checked apart from the click.
        QTRY_COMPARE(drawing->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(drawing, Qt::LeftButton, {}, onCard);
        QTRY_VERIFY(openDialog(&dashboard));
        // Guarded, because closing the dialog is expected to delete it: the pointer then reads
        // null where a plain one would dangle.
        QPointer<TrendDialog> dialog = openDialog(&dashboard);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("T3 • Большой, пер."));
        QVERIFY(dialog->isModal());
        // The local preview's samples are the simulation's, and marked so.
        QCOMPARE(dashboard.trends()->mode(), std::optional(SourceMode::LocalPreview));
        QVERIFY(dialog->findChild<QLabel*>("trend-mode")->text().startsWith("СИМУЛЯЦИЯ"));
        // Polled, since the dialog can be open before the first simulated sample has been
        // recorded.
        QTRY_VERIFY(dialog->figures().front().startsWith("Сейчас 46.5 °C"));

        QTRY_COMPARE(QApplication::activeWindow(), dialog.data());
        // Sent once the dialog is the active window. The wait after it asks for deletion, not just
        // hiding, so that closed dialogs do not pile up under the dashboard.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!dialog);
    }

    // Goes through the accessible tree first, then a gate box of the drawing, then the metric
    // cards beside it. Each dialog is closed before the next reading is pressed, because
    // openDialog() returns the first visible one.
    void everyDrawnReadingIsNamedAndOpensItsOwnTrend() {
        setLocalDemo(true);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(1280, 800);
        dashboard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
        QTRY_VERIFY(dashboard.localPreview());
        auto* page = qobject_cast<MechanicalPage*>(dashboard.currentPage());
        // The drawing's accessible children: its readings, as buttons.
        QAccessibleInterface* drawing = QAccessible::queryAccessibleInterface(page->drawing());
        QStringList names;
        QAccessibleInterface* t3 = nullptr;
        // The tree has to agree with itself in both directions: child(i) and indexOfChild() are
        // inverses, and parent() leads back to the drawing. A screen reader walks it by these
        // calls.
        for (int i = 0; i < drawing->childCount(); ++i) {
            QAccessibleInterface* child = drawing->child(i);
            QCOMPARE(child->role(), QAccessible::Button);
            QCOMPARE(drawing->indexOfChild(child), i);
            QCOMPARE(child->parent(), drawing);
            names << child->text(QAccessible::Name);
            if (names.back().startsWith("T3 "))
                t3 = child;
        }
        // The count together with the first and last names pins the reading order. A reading added
        // to the drawing has to be added here too.
        QCOMPARE(names.size(), 11);
        QCOMPARE(names.front(), QStringLiteral("T1 • Турбина, пер. — открыть тренд"));
        QVERIFY(names.contains(QStringLiteral("СТАТОР — открыть тренд")));
        QCOMPARE(names.back(), QStringLiteral("Канал 2 — открыть тренд"));
        // Where T3's card is drawn, and its press action opens the trend.
        const QPointF design = designToWidget({590, 640}, QSizeF(page->drawing()->size()));
        // Accessible rectangles are in screen coordinates, hence mapToGlobal for the point inside
        // the card.
        QVERIFY(t3->rect().contains(page->drawing()->mapToGlobal(design.toPoint())));
        // The reverse lookup, again in screen coordinates: the centre of the card must give back
        // the same interface object, not just an equal one.
        QCOMPARE(drawing->childAt(t3->rect().center().x(), t3->rect().center().y()), t3);
        // Opens the trend without any mouse event, the way assistive software does.
        t3->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(openDialog(&dashboard));
        QCOMPARE(openDialog(&dashboard)->windowTitle(), QStringLiteral("T3 • Большой, пер."));
        openDialog(&dashboard)->findChild<QPushButton*>("trend-close")->click();
        QTRY_VERIFY(!openDialog(&dashboard));

        // A gate box: its trend is the channel's opening.
        const auto box = page->drawingReadings()->readingAt(
            designToWidget({840 + 300, 50 + 90}, QSizeF(page->drawing()->size())));
        // The design point is 1140, 140. The lookup may find nothing there, so the result is
        // checked before it is dereferenced.
        QVERIFY(box);
        QCOMPARE(box->reading.title, QStringLiteral("Канал 2"));
        QCOMPARE(box->reading.series.front().key, "channel2_open_pct");

        // The cards with a reading open theirs; their names say so.
        QStringList cards;
        // A card without a reading keeps an empty accessible name and is left out, so the list
        // below is the set of cards that open a trend, in child order.
        for (const QFrame* card : page->findChildren<QFrame*>("metric-card"))
            if (!card->accessibleName().isEmpty())
                cards << card->accessibleName();
        QCOMPARE(cards,
                 QStringList({"ТУРБИНА — открыть тренд", "ГЕНЕРАТОР — открыть тренд",
                              "КАНАЛЫ 1 / 2 — открыть тренд", "ПОТОК ИМИТАЦИИ — открыть тренд"}));
        // The index counts every metric card, unnamed ones included. The generator is second in
        // the list of names above but third here, as one card without a reading stands before it.
        auto* generator = page->findChildren<QFrame*>("metric-card").at(2);
        QCOMPARE(generator->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(generator, Qt::LeftButton);
        QTRY_VERIFY(openDialog(&dashboard));
        QCOMPARE(openDialog(&dashboard)->windowTitle(), QStringLiteral("ГЕНЕРАТОР"));
        QTRY_VERIFY(openDialog(&dashboard)->figures().front().startsWith("Сейчас 2400 об/мин"));
        openDialog(&dashboard)->findChild<QPushButton*>("trend-close")->click();
        QTRY_VERIFY(!openDialog(&dashboard));
    }

    // One row for each bus, with different phases, so that a mix-up of bus or phase shows in the
    // title.
    void opensFromABusVoltage_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("title");
        QTest::newRow("0.4 kV, phase B") << "voltage-low-b"
                                         << "ШИНА 0,4 кВ • B / L2";
        QTest::newRow("10 kV, phase A") << "voltage-high-a"
                                        << "ШИНА 10 кВ • A / L1";
    }
    void opensFromABusVoltage() {
        QFETCH(QString, value);
        QFETCH(QString, title);
        setLocalDemo(true);
        // The first argument picks the start page: 1 gives the electrical page here, as 0 gives
        // the mechanical page in the tests above. The cast below confirms it.
        Dashboard dashboard(1, std::nullopt, false);
        dashboard.resize(1280, 800);
        dashboard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
        QTRY_VERIFY(dashboard.localPreview());
        auto* page = qobject_cast<ElectricalPage*>(dashboard.currentPage());
        QVERIFY(page);
        auto* label = page->findChild<QLabel*>(value);
        QVERIFY(label);
        // The accessible name sits on the label's parent, while the cursor and the click belong to
        // the label itself, so both widgets have to be wired.
        QCOMPARE(label->parentWidget()->accessibleName(), title + " — открыть тренд");
        QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(label, Qt::LeftButton);
        QTRY_VERIFY(openDialog(&dashboard));
        QPointer<TrendDialog> dialog = openDialog(&dashboard);
        QCOMPARE(dialog->windowTitle(), title);
        // The figure as the panel writes it, in its unit.
        QTRY_VERIFY2(dialog->figures().front().startsWith("Сейчас " + label->text() + "   "),
                     qPrintable(dialog->figures().front() + " / " + label->text()));
        QTRY_COMPARE(QApplication::activeWindow(), dialog.data());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!dialog);
    }

    // Values go through assembleSnapshot() as a snapshot would, so what is compared is the
    // recorder's choice of fields and not a copy of the input map.
    void recordsWhatThePagesShow() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        MapValues values;
        values.values = {{"t3", 46.5},
                         {"turbine_rpm", 480},
                         {"low_a", 230.9401},
                         {"high_b", 5773.5},
                         {"channel1_open_pct", 72}};
        // A finite flow of 0.35 is handed over although the mode is plain MQTT. It must still be
        // recorded as a gap, which is checked further down.
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, 0.35, "{}", kStart);
        QCOMPARE(last(buffer, "t3"), 46.5);
        QCOMPARE(last(buffer, "turbine_rpm"), 480.0);
        QCOMPARE(last(buffer, "low_a"), 230.9401);
        QCOMPARE(last(buffer, "high_b"), 5773.5);
        QCOMPARE(last(buffer, "channel1_open_pct"), 72.0);
        // Unbound tags read as a dash on the pages: gaps here, never a number.
        for (const char* key : {"t1", "stator_temp", "generator_rpm", "low_b", "high_a"})
            QVERIFY2(std::isnan(last(buffer, key)), key);
        // The flow card is shown in network-demo mode only.
        QVERIFY(std::isnan(last(buffer, "flow_m3_s")));
        QCOMPARE(buffer.mode(), std::optional(SourceMode::PlainMqtt));
    }

    // Mode and configuration stay the same across the two records, so nothing is emptied and the
    // missing values have to arrive as samples of their own.
    void aValueGoneStaleIsAGap() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        MapValues values;
        values.values = {{"t3", 46.5}, {"flow_m3_s", 0.8}};
        recorder.record(assembleSnapshot(values, true), SourceMode::NetworkDemo, 0.8, "{}", kStart);
        QCOMPARE(last(buffer, "flow_m3_s"), 0.8);
        // The stream went stale: the link reads every tag as missing.
        recorder.record(assembleSnapshot(MapValues(), true), SourceMode::NetworkDemo, kNaN, "{}",
                        kStart + 1000);
        // Two samples, not one: the dash is stored beside the old value. Were it skipped, the
        // newest value would still read 46.5 and the chart would have nothing to break the line
        // at.
        QCOMPARE(held(buffer, "t3"), 2);
        QVERIFY(std::isnan(last(buffer, "t3")));
        QVERIFY(std::isnan(last(buffer, "flow_m3_s")));
    }

    // The buffer belongs to one pair of mode and configuration text. The steps change first the
    // mode, then nothing, then the configuration, and the count held for t1 goes 1, 1, 2, 1.
    void anotherModeOrConfigurationStartsAfresh() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        SimulationSource simulation;
        recorder.record(simulation.snapshot(), SourceMode::LocalPreview, kNaN, "{\"a\":1}", kStart);
        QCOMPARE(last(buffer, "t1"), SimulationSource::kRunningTemperatures[0]);
        QCOMPARE(buffer.mode(), std::optional(SourceMode::LocalPreview));

        // The local preview ends: no simulated sample stays next to MQTT data.
        MapValues values;
        values.values = {{"t1", 61.0}};
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN, "{\"a\":1}",
                        kStart + 1000);
        // The simulated sample is gone and the new one is already in: emptying comes before the
        // append within the same call.
        QCOMPARE(held(buffer, "t1"), 1);
        QCOMPARE(last(buffer, "t1"), 61.0);
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN, "{\"a\":1}",
                        kStart + 2000);
        // With mode and configuration unchanged the series grows, which shows that the buffer is
        // not emptied on each record.
        QCOMPARE(held(buffer, "t1"), 2);

        // The link was pointed elsewhere: the old broker's readings go.
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN, "{\"a\":2}",
                        kStart + 3000);
        QCOMPARE(held(buffer, "t1"), 1);
        // The sample left is the newest by its time. Its value alone would not tell, as 61.0 was
        // recorded three times.
        QCOMPARE(buffer.at(buffer.indexOf("t1"), 0).ms, kStart + 3000);
    }

    // The rows cover both extremes. Five minutes in 900 columns is a third of a second a column,
    // so many stay empty, while fifteen minutes in 7 columns puts over two minutes of samples into
    // each.
    void decimationKeepsEveryExtreme_data() {
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("spanMinutes");
        QTest::newRow("30 min in 900 columns") << 900 << 30;
        QTest::newRow("30 min in 333 columns") << 333 << 30;
        QTest::newRow("5 min in 900 columns") << 900 << 5;
        QTest::newRow("15 min in 7 columns") << 7 << 15;
    }
    // Compares decimate() with a plain walk over all samples held. The walk below is the
    // definition of the right answer, so a change to the joining or border rules has to be made in
    // both places.
    void decimationKeepsEveryExtreme() {
        QFETCH(int, columns);
        QFETCH(int, spanMinutes);
        TrendBuffer buffer;
        const int key = buffer.addKey("t3");
        // A fixed seed: the series is irregular but the same on each run, so a failure can be
        // repeated.
        QRandomGenerator random(42);
        qint64 ms = kStart;
        // Fills the buffer to its capacity. Times keep rising despite the random offset, because a
        // step is at least 1000 ms and the offset at most 899 ms.
        for (int i = 0; i < TrendBuffer::kCapacity; ++i) {
            // Mostly one a second, now and then a hole in time or a dash.
            ms += random.bounded(10) == 0 ? 1000 * random.bounded(2, 6) : 1000;
            // About one value in 25 is a dash, the others lie from 40 up to 60. Together with
            // holes of 2 to 5 seconds this gives the line both reasons to break.
            const double value = random.bounded(25) == 0 ? kNaN : 40 + random.generateDouble() * 20;
            buffer.append(key, ms + random.bounded(900), value);
        }
        // The window ends at the last step without its random offset, so the newest sample can
        // fall after t1 and has to be left out.
        const qint64 t1 = ms;
        const qint64 t0 = t1 - qint64(spanMinutes) * 60'000;
        const std::vector<TrendColumn> decimated = decimate(buffer, key, t0, t1, columns);
        QCOMPARE(int(decimated.size()), columns);

        // Every sample, column by column, the slow way.
        std::vector<TrendColumn> expected(columns);
        bool previousFinite = false;
        qint64 previousMs = 0;
        for (int i = 0; i < buffer.size(key); ++i) {
            const auto& sample = buffer.at(key, i);
            // Both ends of the window belong to it. A sample before t0 is passed over without
            // setting previousFinite, so the first point inside the window starts unjoined.
            if (sample.ms < t0 || sample.ms > t1)
                continue;
            // A dash fills no column but cuts the line, so the next finite sample cannot be joined
            // to the one before the dash.
            if (!std::isfinite(sample.value)) {
                previousFinite = false;
                continue;
            }
            // For 900 columns over 1,800,000 ms, a sample 3,500 ms after t0 gives 1.75 and goes to
            // column 1. A sample exactly at t1 gives 900, one past the end, and the min puts it
            // into column 899.
            const int c = std::min(columns - 1, int((sample.ms - t0) * columns / (t1 - t0)));
            TrendColumn& column = expected[c];
            if (!column.any) {
                // The first sample of a column sets all its values and decides alone whether the
                // line reaches it from the column before: the sample before it must be finite and
                // no further back than the join limit.
                column = {sample.value,
                          sample.value,
                          sample.value,
                          sample.value,
                          true,
                          previousFinite && sample.ms - previousMs <= TrendBuffer::kJoinLimitMs};
            }
            column.min = std::min(column.min, sample.value);
            column.max = std::max(column.max, sample.value);
            column.last = sample.value;
            previousFinite = true;
            previousMs = sample.ms;
        }
        int joins = 0;
        int breaks = 0;
        for (int c = 0; c < columns; ++c) {
            const TrendColumn& got = decimated[c];
            const TrendColumn& want = expected[c];
            QCOMPARE(got.any, want.any);
            // An empty column has no values to compare, so any alone counts there.
            if (!want.any)
                continue;
            QCOMPARE(got.min, want.min);
            QCOMPARE(got.max, want.max);
            QCOMPARE(got.first, want.first);
            QCOMPARE(got.last, want.last);
            QCOMPARE(got.joined, want.joined);
            (got.joined ? joins : breaks) += 1;
        }
        // Both cases must have come up in the data, otherwise the comparison of joined would have
        // tested one side only.
        QVERIFY(joins > 0);
        QVERIFY(breaks > 0);
    }

    void chartDrawsAKnownSeriesWhereItBelongs() {
        TrendBuffer buffer;
        const int key = buffer.addKey("t1");
        // A 5 minute window on a plot 300 pixels wide: one column a second.
        const qint64 t0 = kStart;
        // Samples stand at the half second, in the middle of their one-second columns, so sample i
        // falls in column i with no rounding at the borders: 41 in columns 0 to 99, dashes in 100
        // to 149, 49 from 150 on.
        for (int i = 0; i < 300; ++i) {
            const double value = i < 100 ? 41 : i < 150 ? kNaN : 49;
            buffer.append(key, t0 + i * 1000 + 500, value);
        }
        TrendChart chart(&buffer);
        // The clock stands exactly one span after the first second, so the window is kStart to
        // kStart + 300,000 ms and does not move while painting.
        chart.setClock([] { return kStart + 300'000; });
        chart.setSpan(300'000);
        chart.setSeries({{key, QColor(0x47, 0xDE, 0xBD)}}, 1, "°C");
        // Margins of 62 left, 14 right, 24 above and 26 below leave a plot of 300 x 200 pixels.
        // The rectangle is checked at once, as the pixel positions below rest on it.
        const QSize size(62 + 300 + 14, 24 + 200 + 26);
        const QRectF plot = TrendChart::plotRect(size);
        QCOMPARE(plot, QRectF(62, 24, 300, 200));
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        chart.paintChart(painter, QSizeF(size));
        painter.end();

        // Ticks of 5 from 40 to 50 over 200 pixels: 41 at y 204, 49 at y 44.
        const auto at = [&](int column, double y) {
            return image.pixel(62 + column, int(std::floor(y)));
        };
        // The pixel row just above or just below the line's centre.
        const auto lineAt = [&](int column, double y) {
            // A line centred on a whole y covers parts of two rows: for 204 these are rows 203 and
            // 204, and either one may hold the stronger colour.
            return isLine(at(column, y - 0.5)) || isLine(at(column, y + 0.5));
        };
        // Columns a little inside the run, away from its ends at 0 and 99. Height 44 belongs to
        // the other value and 124 is the middle of the plot, so a line there would be misplaced.
        for (int column : {2, 50, 97}) {
            QVERIFY2(lineAt(column, 204), qPrintable(QString::number(column)));
            QVERIFY(!isLine(at(column, 44)) && !isLine(at(column, 43)));
            QVERIFY(!isLine(at(column, 124)));
        }
        // The same for the second run, which begins at column 150.
        for (int column : {152, 200, 297}) {
            QVERIFY2(lineAt(column, 44), qPrintable(QString::number(column)));
            QVERIFY(!isLine(at(column, 204)));
        }
        // The dash between them is a gap: nothing at any height.
        for (int column : {105, 125, 145})
            for (int y = 30; y < 220; ++y)
                QVERIFY2(!isLine(image.pixel(62 + column, y)),
                         qPrintable(QStringLiteral("%1, %2").arg(column).arg(y)));
    }

    // The local preview's line is drawn in amber, never in the live colours:
    // the simulation is never to be taken for plant data. Read from the
    // chart's pixels, not from its legend.
    void localPreviewLineIsAmber() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        SimulationSource simulation;
        // The dialog keeps its own clock here, so the samples have to lie just before the real
        // current time to fall inside its window.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Two minutes of the local preview, a sample a second.
        for (int i = 120; i > 0; --i)
            recorder.record(simulation.snapshot(), SourceMode::LocalPreview, kNaN, "{}",
                            now - i * 1000);
        QWidget host;
        host.resize(1280, 800);
        TrendDialog dialog(calloutTrend(2), &buffer, &host);
        dialog.setMinutes(5);
        QVERIFY(dialog.chart()->hasData());

        // The plot is 900 - 62 - 14 = 824 pixels wide, and two of five minutes take about 330 of
        // them. The limit of 200 amber pixels below leaves room for blended edges.
        const QSize size(900, 400);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        dialog.chart()->paintChart(painter, QSizeF(size));
        painter.end();
        // Inside the plot only: the "СИМУЛЯЦИЯ" note above it is amber as well.
        const QRect plot = TrendChart::plotRect(QSizeF(size)).toAlignedRect();
        // Within 40 steps in each channel, which lets slightly blended pixels count and keeps the
        // amber and live colours apart.
        const auto near = [](QRgb pixel, const QColor& colour) {
            return std::abs(qRed(pixel) - colour.red()) < 40 &&
                   std::abs(qGreen(pixel) - colour.green()) < 40 &&
                   std::abs(qBlue(pixel) - colour.blue()) < 40;
        };
        int amber = 0;
        int live = 0;
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            for (int x = plot.left(); x <= plot.right(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                amber += near(pixel, theme::kAmber) ? 1 : 0;
                live += near(pixel, theme::kLive) || near(pixel, theme::kNote) ? 1 : 0;
            }
        // Two minutes of a five-minute window: a line some 300 pixels long.
        QVERIFY2(amber > 200, qPrintable(QString::number(amber)));
        // A single pixel in a live colour inside the plot fails the test.
        QCOMPARE(live, 0);
    }

    // renders() counts how often the picture is really drawn, not how often the widget is painted.
    // As repaint() paints before it returns, the count can be compared on the next line.
    void chartPaintsAgainOnlyForItsNewSamplesOrANewSize() {
        TrendBuffer buffer;
        const int key = buffer.addKey("t1");
        const int other = buffer.addKey("t2");
        buffer.append(key, kStart, 40);
        TrendChart chart(&buffer);
        chart.setSeries({{key, Qt::cyan}}, 1, "°C");
        chart.resize(600, 300);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QTRY_COMPARE(chart.renders(), quint64(1));

        chart.repaint(); // an expose, an animation frame: the same picture
        QCOMPARE(chart.renders(), quint64(1));
        // A new sample in a series the chart does not show must leave its kept picture valid, even
        // after publish().
        buffer.append(other, kStart + 1000, 41);
        buffer.publish();
        chart.repaint();
        QCOMPARE(chart.renders(), quint64(1));

        // The same steps for the chart's own series, and now the picture must be drawn anew,
        // exactly once.
        buffer.append(key, kStart + 1000, 41);
        buffer.publish();
        chart.repaint();
        QCOMPARE(chart.renders(), quint64(2));

        // The kept picture fits one size only, so a wider widget needs a new one although no
        // sample has come.
        chart.resize(700, 300);
        chart.repaint();
        QCOMPARE(chart.renders(), quint64(3));
    }

    // The dialog is never shown here. Its figures are compared right after record() returns, with
    // no event loop in between, so they must not depend on a timer or a paint.
    void dialogFollowsNewSamplesAndShowsTheEmptyState() {
        TrendBuffer buffer;
        TrendRecorder recorder(buffer);
        QWidget host;
        host.resize(1280, 800);
        TrendDialog dialog(calloutTrend(2), &buffer, &host);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("T3 • Большой, пер."));
        QCOMPARE(dialog.minutes(), 15);
        QCOMPARE(dialog.chart()->span(), qint64(15 * 60'000));
        QVERIFY(!dialog.chart()->hasData());
        // With no sample at all the three figures keep their places and unit and show a dash each.
        QCOMPARE(dialog.figures(),
                 QStringList{QStringLiteral("Сейчас — °C   Мин — °C   Макс — °C")});

        // Real time again, so that the samples lie inside the fifteen minutes before the dialog's
        // own clock.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        MapValues values;
        values.values = {{"t3", 46.5}};
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN, "{}",
                        now - 2000);
        values.values = {{"t3", 47.5}};
        recorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN, "{}",
                        now - 1000);
        QVERIFY(dialog.chart()->hasData());
        QCOMPARE(dialog.figures(),
                 QStringList{QStringLiteral("Сейчас 47.5 °C   Мин 46.5 °C   Макс 47.5 °C")});
        // The reading went missing: the current value is a dash, the window keeps its range.
        recorder.record(assembleSnapshot(MapValues(), false), SourceMode::PlainMqtt, kNaN, "{}",
                        now);
        // The minimum and maximum pass over the dash, while the current value is the newest sample
        // even if that is a gap.
        QCOMPARE(dialog.figures(),
                 QStringList{QStringLiteral("Сейчас — °C   Мин 46.5 °C   Макс 47.5 °C")});

        // Kilovolts on the 10 kV bus, as its panel writes them.
        TrendBuffer volts;
        // A second buffer with its own recorder, so that the range of the first dialog is not
        // touched.
        TrendRecorder voltsRecorder(volts);
        values.values = {{"high_a", 5773.5027}};
        voltsRecorder.record(assembleSnapshot(values, false), SourceMode::PlainMqtt, kNaN, "{}",
                             QDateTime::currentMSecsSinceEpoch() - 1000);
        TrendDialog high(busTrend(true, 0), &volts, &host);
        // 5773.5027 V is 5.7735027 kV, written with three decimals as 5.774. The buffer itself
        // holds volts, and the scaling belongs to the trend's description.
        QCOMPARE(high.figures(),
                 QStringList{QStringLiteral("Сейчас 5.774 кВ   Мин 5.774 кВ   Макс 5.774 кВ")});

        // click() runs the button's handlers before it returns, so the new period can be read at
        // once.
        dialog.findChild<QPushButton*>("trend-period-5")->click();
        QCOMPARE(dialog.minutes(), 5);
        QCOMPARE(dialog.chart()->span(), qint64(5 * 60'000));
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestTrends)
#include "test_trends.moc"
