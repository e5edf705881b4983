// The mechanical and electrical pages: texts per source mode, the layout
// thresholds, the drawing sizes and which buttons operate the simulation.

#include "common/text.h"
#include "ui/pages/dashboard_page.h"
#include "ui/pages/electrical_page.h"
#include "ui/pages/mechanical_page.h"
#include "ui/widgets/page_layout.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include "ui/map_values.h"

#include <QTest>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

using namespace talvero;

// Builds the mechanical and electrical pages off the application, feeds them snapshots and reads
// back label texts, button states, geometry, pixels and paint or layout events. The usual path is
// a context, a page shown at a chosen width, then refresh() with a snapshot and a source mode,
// after which child widgets are looked up by object name, so those names and the Russian texts are
// part of what is tested. Snapshots come from a simulation source or are assembled from a map in
// which a missing key stands for missing data. The source and motion ticks held by the fixture are
// shared by the tests, so a test that really operates the simulation makes its own source. The
// metatype declared here lets a test table carry a source mode.
Q_DECLARE_METATYPE(talvero::SourceMode)

namespace {

using testing::kNaN;
using testing::MapValues;

// Delivers what is pending until no widget of `page` has moved for a few
// rounds: a layout that shows or hides a widget asks for another layout, which
// the parent takes a round or two later.
void settle(QWidget& page) {
    // Positions are taken in page coordinates, so a container that moves changes the entries of
    // everything inside it as well, even if those widgets keep their place in their parent.
    const auto geometry = [&] {
        QList<QRect> all;
        for (const QWidget* child : page.findChildren<QWidget*>())
            all << QRect(child->mapTo(&page, QPoint()), child->size());
        return all;
    };
    QList<QRect> before = geometry();
    // Five equal rounds in a row end the loop, and one change starts the count again: a move seen
    // in round 3 means waiting at least until round 8. The cap of 100 rounds keeps a page that
    // never rests from hanging the test.
    for (int round = 0, still = 0; round < 100 && still < 5; ++round) {
        QCoreApplication::processEvents();
        const QList<QRect> now = geometry();
        still = now == before ? still + 1 : 0;
        before = now;
    }
}

// Collects the labels of one object name in the order findChildren() returns them, which the
// comparisons rely on. A label is left out when it or its direct parent is hidden, so a card
// hidden as a whole drops out of the list; ancestors further up are not looked at.
QStringList texts(const QWidget* page, const QString& name) {
    QStringList result;
    for (const QLabel* label : page->findChildren<QLabel*>(name))
        if (!label->isHidden() && label->parentWidget() && !label->parentWidget()->isHidden())
            result << label->text();
    return result;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name, which then runs once per row. One object serves them all, so its members keep
// their state from one test to the next.
class TestPages : public QObject {
    Q_OBJECT

    SimulationSource source_;
    // Pages receive a pointer to this, not a copy. It outlives them because each page is a local
    // of one test.
    MotionTicks ticks_;

    // The phase is read from the ticks at each call, so a page built this way follows
    // ticks_.advance(). Tests that need a still drawing pass a constant phase to contextOf()
    // instead.
    PageContext context() { return contextOf(&source_, [this] { return ticks_.value(); }); }

    // Keeps only the raw source pointer. A test with its own source must declare it before the
    // page, so that the page is destroyed first.
    PageContext contextOf(SimulationSource* source, std::function<double()> phase) {
        PageContext result;
        result.source = source;
        result.motion = &ticks_;
        result.phase = std::move(phase);
        return result;
    }
    // The window size is plain input here and need not match the real size of the page, which lets
    // a test try window heights without resizing anything. A flow of NaN stands for no reading.
    PageInputs inputs(SourceMode mode, const PlantSnapshot& snapshot, double flow = kNaN,
                      QSize window = QSize(1280, 800)) {
        return PageInputs{snapshot, mode, flow, window};
    }
    static PlantSnapshot empty(bool networkDemo = false) {
        return assembleSnapshot(MapValues(), networkDemo);
    }

    // The size is set before show(), so the first layout already happens at the wanted width. The
    // page comes back without a refresh; a test that looks at readings has to call refresh()
    // itself.
    template <typename Page> std::unique_ptr<Page> shown(int width) {
        auto page = std::make_unique<Page>(context());
        page->resize(width, 900);
        page->show();
        QCoreApplication::processEvents();
        return page;
    }

private slots:
    void mechanicalCardsInLocalPreview() {
        // A source of its own, because the click below stops the unit and the shared source_ would
        // carry that into later tests.
        SimulationSource source;
        auto page =
            std::make_unique<MechanicalPage>(contextOf(&source, [] { return 0.0; }));
        page->resize(1200, 900);
        page->show();
        QCoreApplication::processEvents();
        page->refresh(inputs(SourceMode::LocalPreview, source.snapshot()));
        // Five readings and no flow card: that card is expected in the network demo only.
        QCOMPARE(texts(page.get(), "metric-value"),
                 QStringList(
                     {"Вращение", "480 об/мин", "2400 об/мин", "72.0 / 58.0 %", "8 температур"}));
        auto* toggle = page->findChild<QPushButton*>("toggle-running");
        QCOMPARE(toggle->text(), QStringLiteral("Имитация: остановить агрегат"));
        QVERIFY(toggle->isEnabled());
        QCOMPARE(page->findChild<QLabel*>("scenario-title")->text(),
                 QStringLiteral("Сценарий симуляции"));

        // Pressing the button stops the simulated unit; the next refresh shows it.
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(!source.running());
        page->refresh(inputs(SourceMode::LocalPreview, source.snapshot()));
        // mid(0, 3) picks the state and the two speeds. Both speeds must read zero on the first
        // refresh after the click.
        QCOMPARE(texts(page.get(), "metric-value").mid(0, 3),
                 QStringList({"Остановлен", "0 об/мин", "0 об/мин"}));
        QCOMPARE(toggle->text(), QStringLiteral("Имитация: запустить агрегат"));
    }

    void mechanicalCardsWithoutData() {
        auto page = shown<MechanicalPage>(1200);
        page->refresh(inputs(SourceMode::PlainMqtt, empty()));
        // Missing readings keep their unit behind a dash, so a lost tag cannot be mistaken for a
        // zero. The last card is a fixed text and stays the same without data.
        QCOMPARE(texts(page.get(), "metric-value"),
                 QStringList({"Нет данных", "— об/мин", "— об/мин", "— / — %", "8 температур"}));
        auto* toggle = page->findChild<QPushButton*>("toggle-running");
        QVERIFY(!toggle->isEnabled());
        QCOMPARE(toggle->text(), QStringLiteral("Имитация: запустить агрегат"));
        QCOMPARE(page->findChild<QLabel*>("scenario-title")->text(),
                 QStringLiteral("Настоящие теги MQTT"));
    }

    void mechanicalCardsInNetworkDemo() {
        auto page = shown<MechanicalPage>(1200);
        MapValues values;
        values.values = {{"turbine_rpm", 470}, {"generator_rpm", 2350}, {"running", 1}};
        // The flow is passed beside the snapshot, not in it. With NaN the sixth card must still be
        // there, showing a dash.
        page->refresh(inputs(SourceMode::NetworkDemo, assembleSnapshot(values, true), kNaN));
        const QStringList shown = texts(page.get(), "metric-value");
        QCOMPARE(shown.size(), 6);
        QCOMPARE(shown.first(), QStringLiteral("Вращение"));
        QCOMPARE(shown.last(), QStringLiteral("— м³/с"));
        QCOMPARE(texts(page.get(), "metric-label").last(), QStringLiteral("ПОТОК ИМИТАЦИИ"));
        page->refresh(inputs(SourceMode::NetworkDemo, assembleSnapshot(values, true), 0.5234));
        // Two decimals: 0.5234 becomes 0.52.
        QCOMPARE(texts(page.get(), "metric-value").last(), QStringLiteral("0.52 м³/с"));
        auto* toggle = page->findChild<QPushButton*>("toggle-running");
        QVERIFY(!toggle->isEnabled());
        // The caption follows the running value from the network even though the button is
        // disabled: running is 1, so it offers to stop.
        QCOMPARE(toggle->text(), QStringLiteral("Имитация: остановить агрегат"));
        QCOMPARE(page->findChild<QLabel*>("scenario-title")->text(),
                 QStringLiteral("ИМИТАЦИЯ с Linux • только просмотр"));
    }

    void mechanicalLayoutThreshold_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        // The rows 1049 and 1050 pin the limit from both sides: 1050 itself is already wide.
        QTest::newRow("1049") << 1049 << false;
        QTest::newRow("1050") << 1050 << true;
        QTest::newRow("1400") << 1400 << true;
        QTest::newRow("700") << 700 << false;
    }

    void mechanicalLayoutThreshold() {
        QFETCH(int, width);
        QFETCH(bool, wide);
        auto page = shown<MechanicalPage>(width);
        page->refresh(inputs(SourceMode::LocalPreview, source_.snapshot()));
        QCOMPARE(page->wide(), wide);
        // Narrow: the drawing scrolls sideways inside an area at least 1100 wide.
        auto* area = page->findChild<DiagramArea*>();
        // The scroll area exists in the narrow layout only, so finding one in the wide layout is
        // as much a failure as missing it in the narrow one.
        QCOMPARE(area != nullptr, !wide);
        if (area)
            QCOMPARE(area->childWidth(), std::max(1100, area->width()));
        // The long explanation is the tooltip of the short label (wide) or plain text (narrow).
        auto* explanation = page->findChild<QLabel*>("explanation");
        QCOMPARE(explanation->toolTip().isEmpty(), !wide);
    }

    // A page built for the width it is expected to get is not built again when
    // it gets that width, and shows the same texts and pixels as one built for no
    // width in particular; built for a width it does not get, it builds again.
    void mechanicalPageBuiltForItsExpectedWidth_data() {
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("width");
        QTest::newRow("wide, as expected") << 1260 << 1260;
        // Expected and actual width differ here, yet both lie below the limit. Only the side of
        // the limit counts, so this row must not cause a rebuild.
        QTest::newRow("narrow, as expected") << 900 << 1000;
        QTest::newRow("wide, expected narrow") << 900 << 1260;
        QTest::newRow("narrow, expected wide") << 1260 << 1000;
    }

    void mechanicalPageBuiltForItsExpectedWidth() {
        QFETCH(int, expected);
        QFETCH(int, width);
        // As the page host makes it: refreshed once before it is laid out.
        const auto made = [&](int expectedWidth) {
            // The constant phase freezes the moving parts; otherwise the two pages compared pixel
            // by pixel could be drawn at different moments of the motion.
            PageContext context = contextOf(&source_, [] { return 0.25; });
            context.expectedWidth = expectedWidth;
            auto page = std::make_unique<MechanicalPage>(context);
            page->refresh(inputs(SourceMode::LocalPreview, source_.snapshot()));
            return page;
        };
        // Higher than either layout needs: a window never shrinks back to its size.
        const auto laidOut = [&](MechanicalPage& page) {
            page.resize(width, 1100);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            // Refreshed again after the resize, since the resize may have replaced the widgets
            // that the first refresh filled.
            page.refresh(inputs(SourceMode::LocalPreview, source_.snapshot()));
            settle(page);
        };
        auto page = made(expected);
        // Checked before any resize: the layout must already be the one for the expected width.
        QCOMPARE(page->wide(), expected >= MechanicalPage::kWideFrom);
        // A QPointer turns null when its widget is deleted. A plain pointer could compare equal by
        // chance if the rebuilt drawing were allocated at the same address.
        const QPointer<DrawingWidget> firstDrawing = page->drawing();
        laidOut(*page);
        const bool wide = width >= MechanicalPage::kWideFrom;
        QCOMPARE(page->wide(), wide);
        // The drawing survives exactly when both widths fall on the same side of the limit: 900
        // then 1000 keeps it, 900 then 1260 replaces it.
        QCOMPARE(page->drawing() == firstDrawing, (expected >= MechanicalPage::kWideFrom) == wide);

        // Each grabbed while it is the one window shown, so that both have the focus.
        const QStringList values = texts(page.get(), "metric-value");
        const QStringList labels = texts(page.get(), "metric-label");
        const QImage image = page->grab().toImage();
        // Makes sure the window really got the requested size before images are compared. An image
        // counts device pixels, so this also needs a device pixel ratio of 1.
        QCOMPARE(image.size(), QSize(width, 1100));
        page.reset();
        // An expected width of 0 gives the reference page, built for no particular width and
        // brought to its layout by the resize alone.
        auto reference = made(0);
        laidOut(*reference);
        QCOMPARE(values, texts(reference.get(), "metric-value"));
        QCOMPARE(labels, texts(reference.get(), "metric-label"));
        QVERIFY(image == reference->grab().toImage());
    }

    void drawingHeight_data() {
        QTest::addColumn<int>("windowHeight");
        QTest::addColumn<bool>("wide");
        QTest::addColumn<int>("height");
        // At 1000 the wide layout gets 35 pixels more than the narrow one, while at 600 both end
        // at the same 520.
        QTest::newRow("1000 wide") << 1000 << true << 860;
        QTest::newRow("1000 narrow") << 1000 << false << 825;
        QTest::newRow("600 wide") << 600 << true << 520;
        QTest::newRow("600 narrow") << 600 << false << 520;
        QTest::newRow("800 wide") << 800 << true << 674;
    }

    void drawingHeight() {
        QFETCH(int, windowHeight);
        QFETCH(bool, wide);
        QFETCH(int, height);
        // The calculation is checked first by itself, then through a real page whose drawing must
        // take that height. The page stays 900 high throughout, so the height can only follow the
        // window size given in the inputs.
        QCOMPARE(MechanicalPage::drawingHeight(windowHeight, wide), height);
        auto page = shown<MechanicalPage>(wide ? 1200 : 900);
        page->refresh(
            inputs(SourceMode::LocalPreview, source_.snapshot(), kNaN, QSize(1280, windowHeight)));
        QCOMPARE(page->drawing()->height(), height);
    }

    void cardWidth_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("cardWidth");
        // Below 600 the rows fit half of the width less 52, rounded down: (500 - 52) / 2 = 224 and
        // (599 - 52) / 2 = 273.5, so 273. From 600 on the card has a fixed 180.
        QTest::newRow("500") << 500 << 224;
        QTest::newRow("599") << 599 << 273;
        QTest::newRow("600") << 600 << 180;
        QTest::newRow("1920") << 1920 << 180;
    }

    void cardWidth() {
        QFETCH(int, windowWidth);
        QFETCH(int, cardWidth);
        QCOMPARE(MechanicalPage::cardWidth(windowWidth), cardWidth);
        // The page is made 20 narrower than the window it is told about; the card width must
        // follow the window, not the page.
        auto page = shown<MechanicalPage>(windowWidth - 20);
        page->refresh(
            inputs(SourceMode::LocalPreview, source_.snapshot(), kNaN, QSize(windowWidth, 800)));
        for (QWidget* card : page->findChildren<QWidget*>("metric-card"))
            QCOMPARE(card->width(), cardWidth);
    }

    void scrollHint_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("hint");
        QTest::addColumn<int>("childWidth");
        QTest::newRow("700") << 700 << true << 900;
        QTest::newRow("759") << 759 << true << 900;
        QTest::newRow("760") << 760 << false << 900;
        // The hint and the scrolling have separate limits: at 800 the child is still 900 wide and
        // scrolls, but the hint has been gone since 760. Once the area is wider than 900, the
        // child follows it.
        QTest::newRow("800") << 800 << false << 900;
        QTest::newRow("1000") << 1000 << false << 1000;
    }

    void scrollHint() {
        QFETCH(int, width);
        QFETCH(bool, hint);
        QFETCH(int, childWidth);
        // The area has no parent, so the test owns it and must delete it; hence the unique_ptr.
        std::unique_ptr<DiagramArea> area(diagram(new QWidget, 480));
        area->resize(width, 600);
        area->show();
        QCoreApplication::processEvents();
        QCOMPARE(area->hintShown(), hint);
        QCOMPARE(area->childWidth(), childWidth);
    }

    void busPanels_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("sideBySide");
        QTest::newRow("699") << 699 << false;
        QTest::newRow("700") << 700 << true;
        QTest::newRow("1200") << 1200 << true;
    }

    void busPanels() {
        QFETCH(int, width);
        QFETCH(bool, sideBySide);
        // No refresh is needed, as the arrangement of the panels depends on the width and not on
        // readings.
        auto page = shown<ElectricalPage>(width);
        QCOMPARE(page->busesSideBySide(), sideBySide);
    }

    void voltageTexts_data() {
        QTest::addColumn<double>("volts");
        QTest::addColumn<bool>("high");
        QTest::addColumn<QString>("text");
        // A phase voltage is the line voltage divided by the square root of 3: 10000 / 1.73205 =
        // 5773.5. The high side is shown in kilovolts with three decimals, so 5.7735 rounds to
        // 5.774; the low side in volts with one.
        QTest::newRow("10 kV phase") << 5773.5027 << true << "5.774 кВ";
        QTest::newRow("0.4 kV phase") << 230.9401 << false << "230.9 В";
        // A dead bus and a missing reading must stay distinguishable: zero is written out with its
        // decimals, NaN becomes a dash.
        QTest::newRow("dead 10 kV") << 0.0 << true << "0.000 кВ";
        QTest::newRow("missing 10 kV") << kNaN << true << "— кВ";
        QTest::newRow("missing 0.4 kV") << kNaN << false << "— В";
    }

    void voltageTexts() {
        QFETCH(double, volts);
        QFETCH(bool, high);
        QFETCH(QString, text);
        QCOMPARE(ElectricalPage::voltageText(volts, high), text);
    }

    void voltagesOnThePanels() {
        auto page = shown<ElectricalPage>(1200);
        MapValues values;
        values.values = {{"high_a", 5773.5027}, {"low_a", 230.9401}};
        page->refresh(inputs(SourceMode::PlainMqtt, assembleSnapshot(values, false)));
        QCOMPARE(page->findChild<QLabel*>("voltage-high-a")->text(), QStringLiteral("5.774 кВ"));
        QCOMPARE(page->findChild<QLabel*>("voltage-low-a")->text(), QStringLiteral("230.9 В"));
        // low_b is not in the map, so this phase shows a dash although its neighbour on the same
        // panel has a reading.
        QCOMPARE(page->findChild<QLabel*>("voltage-low-b")->text(), QStringLiteral("— В"));
    }

    // Tabular figures: a changing reading keeps its width, and every glyph but
    // the digit that changed stays where it was.
    void voltagesUseTabularFigures() {
        auto page = shown<ElectricalPage>(1200);
        auto* label = page->findChild<QLabel*>("voltage-low-a");
        // The text is set on the label directly, past the page, to compare the narrowest and the
        // widest looking digits in the same number of characters.
        label->setText(QStringLiteral("111.1 В"));
        const int narrowDigits = label->sizeHint().width();
        label->setText(QStringLiteral("888.8 В"));
        QCOMPARE(label->sizeHint().width(), narrowDigits);

        const auto drawn = [&](const QString& text) {
            label->setText(text);
            QCoreApplication::sendPostedEvents(); // the panel's layout follows the text
            return label->grab().toImage();
        };
        const QImage one = drawn(QStringLiteral("1.1 В"));
        const QImage eight = drawn(QStringLiteral("1.8 В"));
        // The loops below read both images at the same coordinates, so their sizes must agree
        // first.
        QCOMPARE(one.size(), eight.size());
        // The range starts out empty, with left beyond right, and only a differing pixel can close
        // it. The check after the loops therefore also proves that something changed.
        int left = one.width(), right = -1;
        for (int y = 0; y < one.height(); ++y)
            for (int x = 0; x < one.width(); ++x)
                if (one.pixel(x, y) != eight.pixel(x, y)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        QVERIFY(right >= left); // the digit did change
        // The widest digit's advance, less nothing: the change stays in one cell.
        double cell = 0;
        const QFontMetricsF metrics(label->font());
        for (char digit = '0'; digit <= '9'; ++digit)
            cell = std::max(cell, metrics.horizontalAdvance(QLatin1Char(digit)));
        // The span may be the widest digit rounded up plus 2 pixels: a cell of 7.3 allows 10. With
        // proportional figures the neighbouring glyphs would shift too and widen the span past
        // that.
        QVERIFY2(right - left + 1 <= std::ceil(cell) + 2,
                 qPrintable(QStringLiteral("changed over %1 px, a digit cell is %2")
                                .arg(right - left + 1)
                                .arg(cell)));
    }

    // A new reading of as many characters as the last repaints the reading
    // alone: the page is not laid out again (QLabel::setText would have it so,
    // every second). One of another length does relayout, and the reading takes
    // its new width with its right edge where it was.
    void voltageReadingsRelayoutOnlyWhenTheirWidthChanges_data() {
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("after");
        QTest::addColumn<bool>("relayout");
        // "231.6 В" and "230.9 В" have the same number of characters. A dash giving way to a
        // reading, or 231.6 falling to 99.5, changes the length and so the width.
        QTest::newRow("ripple, same length") << 231.6 << 230.9 << false;
        QTest::newRow("missing, then a reading") << kNaN << 231.6 << true;
        QTest::newRow("hundreds to tens") << 231.6 << 99.5 << true;
    }
    void voltageReadingsRelayoutOnlyWhenTheirWidthChanges() {
        QFETCH(double, before);
        QFETCH(double, after);
        QFETCH(bool, relayout);
        const auto snapshot = [](double lowA) {
            MapValues values;
            values.values = {{"low_a", lowA}};
            return assembleSnapshot(values, false);
        };
        struct Events : QObject {
            // Counts requests that reach the page itself. Those that stop at an inner widget are
            // not counted, since they do not lay out the page again.
            int layoutRequests = 0;
            QRegion painted; // in page coordinates
            QWidget* page = nullptr;
            bool eventFilter(QObject* o, QEvent* e) override {
                if (e->type() == QEvent::LayoutRequest && o == page)
                    ++layoutRequests;
                if (e->type() == QEvent::Paint) {
                    auto* widget = static_cast<QWidget*>(o);
                    // Paint regions come in the coordinates of the painted widget; moved to those
                    // of the page, they can be joined and compared with the rectangle of the
                    // reading.
                    painted |= static_cast<QPaintEvent*>(e)->region().translated(
                        widget->mapTo(page, QPoint()));
                }
                // Returning false lets the event go on to its widget, so watching does not alter
                // what the page does.
                return false;
            }
        } events;
        // Runs the event loop until 50 ms pass with no layout and no paint (a
        // relayout climbs one layout per pass); what it saw meanwhile is kept.
        const auto settle = [&] {
            for (int i = 0; i < 40; ++i) {
                // The totals so far are set aside, the counters cleared for a window of 50 ms, and
                // the totals added back. Quiet is thus judged on the last window alone, while the
                // caller still sees everything since its own reset. After 40 windows, about 2 s,
                // it gives up and returns false.
                const int requests = events.layoutRequests;
                const QRegion painted = events.painted;
                events.layoutRequests = 0;
                events.painted = QRegion();
                QTest::qWait(50);
                const bool quiet = events.layoutRequests == 0 && events.painted.isEmpty();
                events.layoutRequests += requests;
                events.painted |= painted;
                if (quiet)
                    return true;
            }
            return false;
        };
        auto page = shown<ElectricalPage>(1200);
        events.page = page.get();
        // Filters go on the widgets that exist now. The page must not create new ones in a later
        // refresh, or their events would go unseen.
        page->installEventFilter(&events);
        for (QWidget* w : page->findChildren<QWidget*>())
            w->installEventFilter(&events);
        page->refresh(inputs(SourceMode::PlainMqtt, snapshot(before)));
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        QVERIFY(settle());
        auto* label = page->findChild<QLabel*>("voltage-low-a");
        const int right = label->mapTo(page.get(), label->rect().topRight()).x();
        // Cleared only after the page has come to rest, so that what is counted from here on
        // belongs to the second refresh.
        events.layoutRequests = 0;
        events.painted = QRegion();

        page->refresh(inputs(SourceMode::PlainMqtt, snapshot(after)));
        QCOMPARE(label->text(), ElectricalPage::voltageText(after, false));
        QVERIFY(settle());
        QVERIFY(!events.painted.isEmpty());
        QCOMPARE(events.layoutRequests > 0, relayout);
        QCOMPARE(label->size(), label->sizeHint());
        // The right edge must hold whether the text grew or shrank, so a change of width shows on
        // the left side only.
        QCOMPARE(label->mapTo(page.get(), label->rect().topRight()).x(), right);
        if (!relayout) {
            const QRect reading(label->mapTo(page.get(), QPoint()), label->size());
            // Widgets behind the label may repaint as its background, but only within its
            // rectangle: subtracting that from the painted region must leave nothing.
            QVERIFY((events.painted - reading).isEmpty());
        }
    }

    void metricReadingsRelayoutOnlyTheirCard_data() {
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("after");
        QTest::newRow("speed, same length") << 470.0 << 471.0;
        QTest::newRow("missing, then a reading") << kNaN << 470.0;
        // From "1470 об/мин" to "47 об/мин" the text loses two characters. Unlike a voltage
        // reading, even this must not lead to a layout outside the cards.
        QTest::newRow("thousands to tens") << 1470.0 << 47.0;
    }
    // A new reading on a card lays out that card alone: the card keeps its size,
    // and nothing else of the page is laid out again for it (at both layouts).
    void metricReadingsRelayoutOnlyTheirCard() {
        QFETCH(double, before);
        QFETCH(double, after);
        const auto snapshot = [](double turbine) {
            MapValues values;
            values.values = {{"turbine_rpm", turbine}, {"running", 1}};
            return assembleSnapshot(values, true);
        };
        struct Events : QObject {
            QSet<QObject*> laidOut;
            bool eventFilter(QObject* o, QEvent* e) override {
                if (e->type() == QEvent::LayoutRequest)
                    laidOut.insert(o);
                return false;
            }
        } events;
        // One width on each side of the 1050 limit, so both layouts are covered.
        for (const int width : {1200, 900}) {
            auto page = shown<MechanicalPage>(width);
            page->refresh(inputs(SourceMode::NetworkDemo, snapshot(before), kNaN,
                                 QSize(width + 20, 800)));
            QVERIFY(QTest::qWaitForWindowExposed(page.get()));
            QTest::qWait(100);
            const QList<QLabel*> values = page->findChildren<QLabel*>("metric-value");
            // The second value is the turbine speed, after the state. value() returns a null
            // pointer when the list is too short, which the next check reports instead of
            // crashing.
            QLabel* turbine = values.value(1);
            QVERIFY(turbine);
            auto* card = turbine->parentWidget();
            // Position and size are taken in page coordinates, so a card pushed aside by a
            // neighbour is noticed as well as one that grew.
            const QRect cardAt(card->mapTo(page.get(), QPoint()), card->size());
            page->installEventFilter(&events);
            for (QWidget* w : page->findChildren<QWidget*>())
                w->installEventFilter(&events);
            events.laidOut.clear();

            page->refresh(inputs(SourceMode::NetworkDemo, snapshot(after), kNaN,
                                 QSize(width + 20, 800)));
            QCOMPARE(turbine->text(), number(0, after) + QStringLiteral(" об/мин"));
            QTest::qWait(100);
            // A card whose reading changed (the mode's too, from no data) lays itself out.
            for (QWidget* metric : page->findChildren<QWidget*>("metric-card"))
                events.laidOut.remove(metric);
            QVERIFY2(events.laidOut.isEmpty(),
                     qPrintable(QStringLiteral("%1 more laid out at %2")
                                    .arg(events.laidOut.size())
                                    .arg(width)));
            QCOMPARE(QRect(card->mapTo(page.get(), QPoint()), card->size()), cardAt);
            // The text still fits its card whole.
            QVERIFY(turbine->width() >= turbine->sizeHint().width());
            // The filter object is shared by both rounds, so it is detached before this page is
            // destroyed at the end of the round.
            page->removeEventFilter(&events);
            for (QWidget* w : page->findChildren<QWidget*>())
                w->removeEventFilter(&events);
        }
    }

    void unknownDeviceInNetworkDemo() {
        auto page = shown<ElectricalPage>(1200);
        MapValues values;
        // Covers four cases: 1 is on, 0 is off, a value of 0.5 also reads as off, and QS2, which
        // is absent, must be unknown rather than off.
        values.values = {{"QF1", 1}, {"QS1", 0.5}, {"QF2", 0}};
        page->refresh(inputs(SourceMode::NetworkDemo, assembleSnapshot(values, true)));
        const QStringList expected{"ВКЛЮЧЕНО", "ОТКЛЮЧЕНО", "ОТКЛЮЧЕНО", "НЕИЗВЕСТНО"};
        const char* ids[] = {"QF1", "QS1", "QF2", "QS2"};
        for (int i = 0; i < 4; ++i) {
            auto* status = page->findChild<QLabel*>(QStringLiteral("status-") + ids[i]);
            QCOMPARE(status->text(), expected[i]);
            QVERIFY(
                !page->findChild<QPushButton*>(QStringLiteral("switch-") + ids[i])->isEnabled());
        }
        // The unknown state has a colour of its own, different from that of a closed device.
        QVERIFY(page->findChild<QLabel*>("status-QS2")->styleSheet().contains("#96aabd"));
        QVERIFY(page->findChild<QLabel*>("status-QF1")->styleSheet().contains("#47debd"));
    }

    void deviceButtonOperatesTheSimulation() {
        // A separate source again, since the click really opens QF1.
        SimulationSource source;
        auto page =
            std::make_unique<ElectricalPage>(contextOf(&source, [] { return 0.0; }));
        page->resize(1200, 900);
        page->show();
        QCoreApplication::processEvents();
        page->refresh(inputs(SourceMode::LocalPreview, source.snapshot()));
        auto* button = page->findChild<QPushButton*>("switch-QF1");
        QCOMPARE(button->text(), QStringLiteral("Имитация: отключить"));
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        page->refresh(inputs(SourceMode::LocalPreview, source.snapshot()));
        QCOMPARE(page->findChild<QLabel*>("status-QF1")->text(), QStringLiteral("ОТКЛЮЧЕНО"));
        QCOMPARE(button->text(), QStringLiteral("Имитация: включить"));
        // QF1 open: the 0.4 kV bus is dead.
        QCOMPARE(page->findChild<QLabel*>("voltage-low-a")->text(), QStringLiteral("0.0 В"));
    }

    void togglesEnabledInLocalPreviewOnly_data() {
        QTest::addColumn<SourceMode>("mode");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("local preview") << SourceMode::LocalPreview << true;
        QTest::newRow("network demo") << SourceMode::NetworkDemo << false;
        QTest::newRow("plain MQTT") << SourceMode::PlainMqtt << false;
    }

    void togglesEnabledInLocalPreviewOnly() {
        QFETCH(SourceMode, mode);
        QFETCH(bool, enabled);
        // Outside the local preview the snapshot is empty, but source_ still stands behind both
        // pages through their context. That is what the clicks further down could wrongly operate.
        const PlantSnapshot snapshot =
            mode == SourceMode::LocalPreview ? source_.snapshot() : empty(true);
        auto mechanical = shown<MechanicalPage>(1200);
        mechanical->refresh(inputs(mode, snapshot));
        QCOMPARE(mechanical->findChild<QPushButton*>("toggle-running")->isEnabled(), enabled);
        auto electrical = shown<ElectricalPage>(1200);
        electrical->refresh(inputs(mode, snapshot));
        for (const auto& entry : switchLabels)
            QCOMPARE(electrical->findChild<QPushButton*>(QStringLiteral("switch-") + entry.id)
                         ->isEnabled(),
                     enabled);
        if (enabled)
            return;
        // The pages guard the simulation themselves: outside the local preview a
        // button that is enabled all the same (a stale state) operates nothing.
        auto* toggle = mechanical->findChild<QPushButton*>("toggle-running");
        // A disabled button ignores clicks, so it has to be enabled by hand for the click to reach
        // the handler of the page and test the guard there.
        toggle->setEnabled(true);
        const bool running = source_.running();
        QTest::mouseClick(toggle, Qt::LeftButton);
        QCOMPARE(source_.running(), running);
        auto* qf1 = electrical->findChild<QPushButton*>("switch-QF1");
        qf1->setEnabled(true);
        // The state before the click is remembered instead of assumed, because source_ is shared
        // with the other tests.
        const bool closed = source_.snapshot().closed(QStringLiteral("QF1"));
        QTest::mouseClick(qf1, Qt::LeftButton);
        QCOMPARE(source_.snapshot().closed(QStringLiteral("QF1")), closed);
    }

    void drawingRepaintsOnMotionTicksOnly() {
        auto page = std::make_unique<MechanicalPage>(context());
        page->resize(1200, 900);
        page->refresh(inputs(SourceMode::LocalPreview, source_.snapshot()));
        struct Counter : QObject {
            QWidget* drawing = nullptr;
            int drawingPaints = 0;
            int otherPaints = 0;
            bool eventFilter(QObject* o, QEvent* e) override {
                // One counter is chosen per event: the drawing has its own, and any other watched
                // widget, the page included, adds to the second.
                if (e->type() == QEvent::Paint)
                    ++(o == drawing ? drawingPaints : otherPaints);
                return false;
            }
        } counter;
        // Shown, the page takes its wide layout at once; it is painted later,
        // from the event loop, with the filters in place.
        page->show();
        // Fetched after show(), because taking the wide layout may replace the drawing; a pointer
        // from before could refer to a deleted widget.
        counter.drawing = page->drawing();
        for (QWidget* w : page->findChildren<QWidget*>())
            w->installEventFilter(&counter);
        page->installEventFilter(&counter);
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        // The first paint of the whole page, and whatever it still had pending.
        QTRY_VERIFY(counter.drawingPaints > 0 && counter.otherPaints > 0);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // The first paint touches everything, so counting starts afresh once it is over.
        counter.drawingPaints = 0;
        counter.otherPaints = 0;
        for (int i = 1; i <= 5; ++i) {
            ticks_.advance(i / 5.0);
            // Waits for the paint of each tick before sending the next. Qt merges pending updates,
            // so five ticks in a row could end in a single paint and the count would not reach 5.
            QTRY_COMPARE(counter.drawingPaints, i);
        }
        // Delivers repaints still pending, so that one caused by the last tick elsewhere on the
        // page is counted before the check.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(counter.otherPaints, 0);
    }
};

// Creates the application object the widgets need and runs the slots. The moc output is included
// after it because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestPages)
#include "test_pages.moc"
