// The page host: source modes and what each shows, the snapshot assembled from
// tag values, the local preview on the simulation, and page switching.

#include "services/console.h"
#include "services/preferences.h"
#include "ui/shell/auto_hide_navigation.h"
#include "ui/shell/dashboard.h"
#include "ui/shell/dashboard_sources.h"
#include "ui/shell/scada_app.h"
#include "ui/style/theme.h"
#include "ui/pages/electrical_page.h"
#include "ui/pages/mechanical_page.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include "ui/map_values.h"

#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

using namespace talvero;

// Lets a SourceMode be held in a QVariant, which is how QTest carries a data-table column typed
// SourceMode from addColumn to QFETCH. The macro has to stand at global scope, outside the talvero
// namespace.
Q_DECLARE_METATYPE(talvero::SourceMode)

namespace {

using testing::kNaN;
using testing::MapValues;

// Writes the preference and syncs it before returning. The page host takes its mode from the
// stored value, so tests call this before they build a Dashboard or ScadaApp.
void setLocalDemo(bool on) {
    Preferences preferences;
    preferences.setLocalDemo(on);
    preferences.sync();
}

// Gathers the label texts in child order, so callers can compare them by position. Only the parent
// of each label is tested for visibility, and isVisible() is false while the window itself is not
// shown, so calling this before show() gives an empty list.
QStringList metricValues(const QWidget* page) {
    QStringList result;
    for (const QLabel* label : page->findChildren<QLabel*>("metric-value"))
        if (label->parentWidget()->isVisible())
            result << label->text();
    return result;
}

} // namespace

// Each widget test builds its own window on the stack and drops it at the end. What outlives a
// test is the application-wide theme and the stored settings, and init() empties the latter. Tests
// that need a particular mode therefore set it themselves and do not depend on the order of the
// slots.
class TestDashboard : public QObject {
    Q_OBJECT

private slots:
    // The product's look: its slim scroll bars are what the side margins make room for.
    void initTestCase() { applyTheme(*qApp); }

    // QTest calls this before every row of a data-driven test as well as before each plain one, so
    // a value stored by one row is gone when the next begins. It clears the whole store under
    // these names, not just the local-demo key.
    void init() { QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear(); }

    // The four rows are the full truth table of the two flags. The network demo flag decides
    // whenever it is set, and the local one counts only without it.
    void sourceModes_data() {
        QTest::addColumn<bool>("localDemo");
        QTest::addColumn<bool>("networkDemo");
        QTest::addColumn<SourceMode>("mode");
        QTest::newRow("local demo") << true << false << SourceMode::LocalPreview;
        QTest::newRow("demo topic wins over local demo") << true << true << SourceMode::NetworkDemo;
        QTest::newRow("demo topic") << false << true << SourceMode::NetworkDemo;
        QTest::newRow("neither") << false << false << SourceMode::PlainMqtt;
    }

    void sourceModes() {
        QFETCH(bool, localDemo);
        QFETCH(bool, networkDemo);
        QFETCH(SourceMode, mode);
        QCOMPARE(sourceMode(localDemo, networkDemo), mode);
    }

    // The test passes the literal words "status" and "summary", so the expected columns show where
    // each input lands. The local preview has a fixed line and keeps the status for the tooltip,
    // the network demo uses the summary twice, and plain MQTT puts a prefix before the status in
    // the line but not in the tooltip.
    void modeTexts_data() {
        QTest::addColumn<SourceMode>("mode");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("local preview") << SourceMode::LocalPreview << "DEMO"
                                       << "СИМУЛЯЦИЯ / оборудование не подключено"
                                       << "status";
        QTest::newRow("network demo") << SourceMode::NetworkDemo << "LINUX DEMO / MQTT"
                                      << "summary"
                                      << "summary";
        QTest::newRow("plain MQTT") << SourceMode::PlainMqtt << "MQTT"
                                    << "ДАННЫЕ MQTT / status"
                                    << "status";
    }

    void modeTexts() {
        QFETCH(SourceMode, mode);
        QFETCH(QString, header);
        QFETCH(QString, line);
        QFETCH(QString, tooltip);
        const ModeTexts texts = talvero::modeTexts(mode, "status", "summary");
        QCOMPARE(texts.headerLabel, header);
        QCOMPARE(texts.statusLine, line);
        QCOMPARE(texts.statusTooltip, tooltip);
    }

    // With no values at all, measurements must come out as NaN and not as zero, since zero would
    // read as a real measurement. Switches come out as neither closed nor known, two answers that
    // have to be checked apart.
    void snapshotWithoutTags() {
        const PlantSnapshot s = assembleSnapshot(MapValues(), false);
        for (const auto& entry : switchLabels) {
            QVERIFY(!s.closed(entry.id));
            QVERIFY(!s.switchKnown(entry.id));
        }
        // The set of known switches is present even though it holds none of the labelled ones:
        // "nothing is known" is a different state from having no such set.
        QVERIFY(s.knownSwitches.has_value());
        QVERIFY(!s.running);
        QVERIFY(std::isnan(s.turbineRpm()));
        QVERIFY(std::isnan(s.generatorRpm()));
        for (double t : s.temperatures)
            QVERIFY(std::isnan(t));
        QVERIFY(std::isnan(s.statorTemp));
        QVERIFY(!s.lowBusLive());
        QVERIFY(!s.highBusLive());
        // Model time is the exception to the NaN rule: it falls back to zero.
        QCOMPARE(s.modelSeconds, 0.0);
    }

    // A finite number makes the switch known, but among these rows only 1 makes it closed. 0.5 and
    // 2 count as known and open, so the value is neither rounded nor tested for being non-zero.
    // NaN and infinity leave the switch unknown.
    void switchValues_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("closed");
        QTest::newRow("missing") << kNaN << false << false;
        QTest::newRow("0") << 0.0 << true << false;
        QTest::newRow("0.5") << 0.5 << true << false;
        QTest::newRow("1") << 1.0 << true << true;
        QTest::newRow("2") << 2.0 << true << false;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << false << false;
    }

    void switchValues() {
        QFETCH(double, value);
        QFETCH(bool, known);
        QFETCH(bool, closed);
        MapValues values;
        values.values["QS2"] = value;
        const PlantSnapshot s = assembleSnapshot(values, true);
        QCOMPARE(s.switchKnown("QS2"), known);
        QCOMPARE(s.closed("QS2"), closed);
        // QF1 has no entry in the map, so a value for one switch must not make another one known.
        QVERIFY(!s.switchKnown("QF1"));
    }

    // The two modes take the running state from different tags. In the demo the running tag
    // decides, so 0 wins over a turbine at 400 rpm. In plain MQTT the turbine speed decides, so a
    // running tag of 1 with 0 rpm still gives false, and so does a speed of NaN.
    void runningPerMode_data() {
        QTest::addColumn<bool>("networkDemo");
        QTest::addColumn<double>("runningTag");
        QTest::addColumn<double>("turbine");
        QTest::addColumn<bool>("running");
        QTest::newRow("demo, running 1") << true << 1.0 << 0.0 << true;
        QTest::newRow("demo, running 0 though turning") << true << 0.0 << 400.0 << false;
        QTest::newRow("mqtt, turning") << false << kNaN << 12.0 << true;
        QTest::newRow("mqtt, standing") << false << 1.0 << 0.0 << false;
        QTest::newRow("mqtt, no speed") << false << 1.0 << kNaN << false;
    }

    void runningPerMode() {
        QFETCH(bool, networkDemo);
        QFETCH(double, runningTag);
        QFETCH(double, turbine);
        QFETCH(bool, running);
        MapValues values;
        values.values = {{"running", runningTag}, {"turbine_rpm", turbine}, {"model_seconds", 42}};
        const PlantSnapshot s = assembleSnapshot(values, networkDemo);
        QCOMPARE(s.running, running);
        // The map holds 42 in both modes, so this shows that plain MQTT ignores the model_seconds
        // tag even when it has a value.
        QCOMPARE(s.modelSeconds, networkDemo ? 42.0 : 0.0);
    }

    // Tag names count from one or by letter while the arrays count from zero: t3 lands in
    // temperatures[2] and low_b in phaseVoltages(false)[1]. The neighbours that got no tag must
    // stay NaN, which would catch an index that is off by one.
    void measuredValuesPassThrough() {
        MapValues values;
        values.values = {{"t3", 46.5},
                         {"stator_temp", 57.4},
                         {"generator_rpm", 2390},
                         {"low_b", 231.0},
                         {"high_c", 5770.0},
                         {"channel2_open_pct", 58},
                         {"channel1_flow_m3_s", 0.288}};
        const PlantSnapshot s = assembleSnapshot(values, true);
        QCOMPARE(s.temperatures[2], 46.5);
        QVERIFY(std::isnan(s.temperatures[0]));
        QCOMPARE(s.statorTemp, 57.4);
        QCOMPARE(s.generatorRpm(), 2390.0);
        QCOMPARE(s.phaseVoltages(false)[1], 231.0);
        QVERIFY(std::isnan(s.phaseVoltages(false)[0]));
        // One phase with voltage is enough for a bus to be live: only low_b and high_c are set,
        // and the other phases are NaN.
        QVERIFY(s.lowBusLive());
        QVERIFY(s.highBusLive());
        QCOMPARE(s.channel2OpenPct, 58.0);
        QCOMPARE(s.channel1Flow, 0.288);
        QVERIFY(std::isnan(s.channel1OpenPct));
    }

    void localPreviewRunsTheSimulation() {
        setLocalDemo(true);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(1280, 800);
        dashboard.show();
        // The link reads the local-demo preference when it loads.
        QTRY_VERIFY(dashboard.localPreview());
        QVERIFY(dashboard.source()->active());
        QCOMPARE(dashboard.headerLabel(), QStringLiteral("DEMO"));
        QCOMPARE(dashboard.statusLine(), QStringLiteral("СИМУЛЯЦИЯ / оборудование не подключено"));
        QCOMPARE(metricValues(dashboard.currentPage()).mid(0, 2),
                 QStringList({"Вращение", "480 об/мин"}));

        // The button goes through the simulation, which notifies the host to rebuild.
        auto* toggle = dashboard.findChild<QPushButton*>("toggle-running");
        // The button must be enabled here, because click() does nothing on a disabled one and the
        // checks below would then fail for a misleading reason.
        QVERIFY(toggle->isEnabled());
        toggle->click();
        // No event loop runs between the click and this check, so the rebuild has to be finished
        // by the time click() returns. The text is then read through the pointer found earlier, so
        // the refresh must also keep the same button alive.
        QCOMPARE(metricValues(dashboard.currentPage()).mid(0, 3),
                 QStringList({"Остановлен", "0 об/мин", "0 об/мин"}));
        QCOMPARE(toggle->text(), QStringLiteral("Имитация: запустить агрегат"));

        // The simulation's own tick rebuilds too; the motion animation runs.
        const double before = dashboard.motionValue();
        QTRY_VERIFY_WITH_TIMEOUT(dashboard.source()->tick() >= 1, 3000);
        // The unit was stopped by the click above, yet the value still has to change: the motion
        // clock runs on regardless of whether the unit turns.
        QVERIFY(dashboard.motionValue() != before);
    }

    // The counterpart of the local preview: with no broker connected, the page must say that it
    // has no data and must not fall back to simulated numbers.
    void plainMqttWithoutConnection() {
        setLocalDemo(false);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(1280, 800);
        dashboard.show();
        QTRY_VERIFY(!dashboard.console()->clientId().isEmpty()); // past the link's load
        QVERIFY(!dashboard.localPreview());
        QVERIFY(!dashboard.source()->active());
        QCOMPARE(dashboard.headerLabel(), QStringLiteral("MQTT"));
        QCOMPARE(dashboard.statusLine(), QStringLiteral("ДАННЫЕ MQTT / Не подключён"));
        // A missing speed is shown as a dash in front of the unit, not as 0, which would look like
        // a unit standing still.
        QCOMPARE(metricValues(dashboard.currentPage()).mid(0, 2),
                 QStringList({"Нет данных", "— об/мин"}));
        // The button acts on the simulation, which is inactive in this mode, so it has to be
        // disabled.
        QVERIFY(!dashboard.findChild<QPushButton*>("toggle-running")->isEnabled());
        QVERIFY(!dashboard.findChild<QLabel*>("freshness")->isVisibleTo(&dashboard));
    }

    void everyPageStartsAtTheTop() {
        setLocalDemo(true);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(1280, 600);
        dashboard.show();
        QCoreApplication::processEvents();
        QCOMPARE(dashboard.pageScroll()->objectName(), QStringLiteral("page-0"));
        QScrollBar* bar = dashboard.pageScroll()->verticalScrollBar();
        // Guards the test itself: if the page fitted into 600 pixels, the position would be zero
        // throughout and the checks below would prove nothing.
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());

        // Through the navigation, as the operator does.
        dashboard.navigation()->destination(1)->click();
        QCOMPARE(dashboard.page(), 1);
        QCOMPARE(dashboard.pageScroll()->objectName(), QStringLiteral("page-1"));
        QCoreApplication::processEvents();
        // The scroll area is asked for again after each switch and not kept in a variable, since
        // pageScroll() gives the area of the current page. The events processed just before let
        // the new page get its layout and scroll range first.
        QCOMPARE(dashboard.pageScroll()->verticalScrollBar()->value(), 0);
        // Moves the second page away from the top as well, so that going back is tested from a
        // scrolled page too.
        dashboard.pageScroll()->verticalScrollBar()->setValue(200);

        dashboard.navigation()->destination(0)->click();
        QCoreApplication::processEvents();
        QCOMPARE(dashboard.pageScroll()->objectName(), QStringLiteral("page-0"));
        QCOMPARE(dashboard.pageScroll()->verticalScrollBar()->value(), 0);
        QVERIFY(dashboard.navigation()->destination(0)->isChecked());
    }

    // Whole windows, scroll area included: the page gets the window's width less
    // the viewport's side margins (10 + 10) whether or not the page scrolls, so a
    // layout threshold sits at one window width and a layout, once chosen, stays.
    void layoutThresholdsOfWholeWindows_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("threshold");
        // The threshold is the first window width that gets the wide layout, and from and to bound
        // the sweep around it. With margins of 20, a window of 1070 gives the page 1050 pixels.
        // The three heights share one threshold, which shows that a page needing to scroll does
        // not shift it.
        QTest::newRow("mechanical, 800 high") << 0 << 800 << 1040 << 1090 << 1070;
        QTest::newRow("mechanical, 1000 high") << 0 << 1000 << 1065 << 1082 << 1070;
        QTest::newRow("mechanical, 600 high") << 0 << 600 << 1065 << 1082 << 1070;
        QTest::newRow("electrical bus panels") << 1 << 800 << 710 << 730 << 720;
    }

    void layoutThresholdsOfWholeWindows() {
        QFETCH(int, page);
        QFETCH(int, height);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, threshold);
        setLocalDemo(true);
        Dashboard dashboard(page, std::nullopt, false);
        dashboard.resize(from, height);
        dashboard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dashboard));

        // Anything that is not a MechanicalPage is taken to be an ElectricalPage without a null
        // check, so the rows may only name pages of these two kinds.
        const auto layoutOf = [&]() -> bool {
            if (auto* mechanical = qobject_cast<MechanicalPage*>(dashboard.currentPage()))
                return mechanical->wide();
            return qobject_cast<ElectricalPage*>(dashboard.currentPage())->busesSideBySide();
        };
        // Posted layout requests and repaints, round after round, as the event loop runs them.
        const auto runRounds = [](int rounds) {
            for (int i = 0; i < rounds; ++i) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
        };
        // Returns false so that the page still receives the event, and the filter only counts. It
        // needs no Q_OBJECT, which a local class could not have anyway, because it merely
        // overrides a virtual function.
        struct ResizeCounter : QObject {
            int count = 0;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Resize)
                    ++count;
                return false;
            }
        } resizes;
        dashboard.currentPage()->installEventFilter(&resizes);

        // Step by step both ways across the threshold, and near it in one jump
        // from a window well above it and from one well below it.
        QList<int> widths;
        for (int width = from; width <= to; ++width)
            widths << width;
        // Starts one below the upper end, because the upward sweep has just left the window at
        // that width.
        for (int width = to - 1; width >= from; --width)
            widths << width;
        // For the row 1065 to 1082 with threshold 1070, this covers widths 1068 to 1080. Each
        // gives four resizes, such as 1370, 1068, 870, 1068, so the same width is reached once
        // from the wide layout and once from the narrow one.
        for (int width = std::max(from, threshold - 2); width <= std::min(to, threshold + 10);
             ++width)
            widths << threshold + 300 << width << threshold - 200 << width;
        for (int width : widths) {
            dashboard.resize(width, height);
            runRounds(3);
            const bool layout = layoutOf();
            // The first three rounds may resize the page as it settles. The counter is cleared
            // only after them, so any resize in the next eight means that the layout has not come
            // to rest, for example by switching back and forth between two forms.
            resizes.count = 0;
            runRounds(8);
            QVERIFY2(resizes.count == 0,
                     qPrintable(QStringLiteral("%1 px: the page was laid out %2 more times")
                                    .arg(width)
                                    .arg(resizes.count)));
            QCOMPARE(layoutOf(), layout);
            QCOMPARE(dashboard.currentPage()->width(), width - 20);
            // Checks the side of the threshold exactly: 1069 must be narrow and 1070 wide,
            // whichever direction the window came from.
            QVERIFY2(layout == (width >= threshold), qPrintable(QString::number(width)));
        }
    }

    // The root's page host builds its first page for the width the window has
    // when it is built, so that a window shown at that size (or at any other wide
    // one) lays the page out once; one shown narrower builds it anew.
    void firstPageIsBuiltForTheRootsWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        // A width of 0 stands for leaving the window at the size it was built with; the test skips
        // the resize for it.
        QTest::newRow("as built") << 0 << true;
        QTest::newRow("full screen") << 1920 << true;
        QTest::newRow("narrower") << 900 << false;
    }

    void firstPageIsBuiltForTheRootsWidth() {
        QFETCH(int, width);
        QFETCH(bool, wide);
        setLocalDemo(true);
        ScadaApp root(LaunchOptions{});
        auto* page = qobject_cast<MechanicalPage*>(root.dashboard()->currentPage());
        QVERIFY(page);
        QVERIFY(page->wide());
        // A QPointer turns null when the drawing is deleted. A plain pointer could by chance equal
        // the address of a new drawing, and the comparison further down would then miss a rebuild.
        const QPointer<DrawingWidget> drawing = page->drawing();
        if (width)
            root.resize(width, 1000);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
        QCOMPARE(page->wide(), wide);
        // The same drawing object means that the layout was not built anew. Only the 900 pixel row
        // is expected to replace it.
        QCOMPARE(page->drawing() == drawing, wide);
        // The full list is compared in every row, so a page that was rebuilt for a narrower window
        // must show the same values as one that was kept.
        QCOMPARE(metricValues(page), QStringList({"Вращение", "480 об/мин", "2400 об/мин",
                                                  "72.0 / 58.0 %", "8 температур"}));
    }

    // Tab goes through the window in reading order: the alarm bar, the navigation,
    // the page's scroll area, the cards with a trend top to bottom (left to
    // right when narrow), the drawing's scroll area when narrow, the button.
    void focusOrderOfTheFirstPage_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("order");
        const QStringList head{"alarm-bar",
                               "alarm-bar-acknowledge",
                               "navigation-destination-0",
                               "navigation-destination-1",
                               "navigation-destination-2",
                               "navigation-destination-3",
                               "page-0"};
        const QStringList cards{"ТУРБИНА — открыть тренд", "ГЕНЕРАТОР — открыть тренд",
                                "КАНАЛЫ 1 / 2 — открыть тренд", "ПОТОК ИМИТАЦИИ — открыть тренд"};
        QTest::newRow("wide") << 1280 << head + cards + QStringList{"toggle-running"};
        // The drawing's scroll area has no object name, so it appears in the list under its class
        // name.
        QTest::newRow("narrow") << 900
                                << head + cards + QStringList{"QScrollArea", "toggle-running"};
    }

    void focusOrderOfTheFirstPage() {
        QFETCH(int, width);
        QFETCH(QStringList, order);
        setLocalDemo(true);
        ScadaApp root(LaunchOptions{});
        root.resize(width, 800);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
        QStringList found;
        QWidget* widget = &root;
        // The focus chain is a ring, so the walk ends when it is back at the root. The limit of
        // 1000 steps keeps a chain that never returns there from hanging the test.
        for (int step = 0; step < 1000; ++step) {
            widget = widget->nextInFocusChain();
            if (widget == &root)
                break;
            // The chain also holds widgets that Tab passes over, such as plain labels and
            // containers, and these are left out by their focus policy.
            if (!(widget->focusPolicy() & Qt::TabFocus))
                continue;
            // The cards share one object name, so only the accessible name tells which card was
            // reached. Other widgets go by object name, and by class name if they have none.
            if (!widget->accessibleName().isEmpty() && widget->objectName() == "metric-card")
                found << widget->accessibleName();
            else if (!widget->objectName().isEmpty())
                found << widget->objectName();
            else
                found << QString::fromLatin1(widget->metaObject()->className());
        }
        QCOMPARE(found, order);
    }

    // The page host builds a page inside the window's tree, where it stays. It
    // shows the same texts and pixels as a page built on its own and moved into
    // a window afterwards.
    void pageBuiltInPlaceLooksAsOneMovedIn() {
        setLocalDemo(true);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(1280, 900);
        dashboard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
        // A unit at rest draws the same picture at every phase of the motion.
        dashboard.source()->toggleRunning();
        // Stops the simulation, so that neither the values nor the picture can change between the
        // two grabs.
        dashboard.source()->setActive(false);
        auto* page = qobject_cast<MechanicalPage*>(dashboard.currentPage());
        QVERIFY(page);
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
        const QStringList values = metricValues(page);
        const QImage inPlace = page->grab().toImage();
        const QSize size = page->size();
        // Takes the snapshot, mode and window size from the dashboard, so that both pages are fed
        // the same data and differ only in how they were built.
        const PageInputs inputs{dashboard.current(), dashboard.mode(),
                                std::numeric_limits<double>::quiet_NaN(),
                                dashboard.window()->size()};
        // A separate top-level window would not inherit the dashboard's palette, and a difference
        // in colours alone would make the pixel comparison fail.
        const QPalette palette = dashboard.palette();
        dashboard.hide();

        QWidget window;
        window.setPalette(palette);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        PageContext context;
        // The source still belongs to the dashboard, which therefore has to outlive the second
        // window. The order of the local variables sees to that, as the later one is destroyed
        // first.
        context.source = dashboard.source();
        context.phase = [] { return 0.0; };
        context.expectedWidth = size.width();
        // Created without a parent on purpose, since that is the case being compared. Adding it to
        // the layout below hands it to the window, which then deletes it.
        auto* moved = new MechanicalPage(context);
        moved->refresh(inputs);
        column->addWidget(moved);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
        // Sizes and texts come before the image, because a difference there says far more than a
        // failed pixel comparison.
        QCOMPARE(moved->size(), size);
        QCOMPARE(metricValues(moved), values);
        // The window of its own gives its first card the focus; the page host's does not.
        if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus();
        QVERIFY(moved->grab().toImage() == inPlace);
    }

    void pageAreaScrollsWithTheWheel() {
        setLocalDemo(true);
        Dashboard dashboard(1, std::nullopt, false);
        dashboard.resize(1000, 600);
        dashboard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
        QScrollArea* scroll = dashboard.pageScroll();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        // The bar that shows floats over the right margin and follows the area.
        auto* shown = scroll->findChild<QScrollBar*>(QStringLiteral("page-scroll-bar"));
        QVERIFY(shown);
        QVERIFY(shown->isVisible());
        // Two bars are in play: the area's own one, which holds the range and position, and the
        // floating one the operator sees. Range, position and movement have to agree in both
        // directions.
        QCOMPARE(shown->maximum(), scroll->verticalScrollBar()->maximum());
        QCOMPARE(shown->geometry().right(), scroll->viewport()->geometry().right());
        // An angle delta of -120 is one wheel notch towards the user, which scrolls down.
        // sendEvent delivers it at once, so the position can be checked straight away.
        QWheelEvent wheel(QPointF(100, 100), scroll->viewport()->mapToGlobal(QPointF(100, 100)),
                          QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(scroll->viewport(), &wheel);
        QVERIFY(scroll->verticalScrollBar()->value() > 0);
        QCOMPARE(shown->value(), scroll->verticalScrollBar()->value());
        // The opposite direction: moving the visible bar has to move the area.
        shown->setValue(shown->maximum());
        QCOMPARE(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
    }

    // Starting on page 3 has to set the page, the checked navigation button and the scroll area's
    // name together, without any click. The page is not a mechanical one, but it must still show
    // some label.
    void placeholderPagesAndInitialPage() {
        setLocalDemo(true);
        Dashboard dashboard(3, std::nullopt, true);
        dashboard.resize(1280, 800);
        dashboard.show();
        QCOMPARE(dashboard.page(), 3);
        QVERIFY(dashboard.navigation()->destination(3)->isChecked());
        QVERIFY(!qobject_cast<MechanicalPage*>(dashboard.currentPage()));
        QVERIFY(dashboard.currentPage()->findChild<QLabel*>());
        QCOMPARE(dashboard.pageScroll()->objectName(), QStringLiteral("page-3"));
    }

    void contentViewportIsNamedAndPageIsCapped() {
        setLocalDemo(true);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(1920, 1080);
        dashboard.show();
        QCoreApplication::processEvents();
        QVERIFY(dashboard.findChild<QWidget*>("dashboard-content-viewport"));
        QVERIFY(dashboard.currentPage()->width() <= Dashboard::kMaxPageWidth);
        dashboard.resize(2400, 1080);
        QCoreApplication::processEvents();
        // At 1920 the page only has to stay within the cap. At 2400 it must equal the cap, which
        // also shows that the page grows up to it and does not stop short.
        QCOMPARE(dashboard.currentPage()->width(), Dashboard::kMaxPageWidth);
    }

    void navigationHidesAfterThreeSeconds() {
        setLocalDemo(true);
        Dashboard dashboard(0, std::nullopt, false);
        dashboard.resize(1280, 800);
        dashboard.show();
        // Checks shortly before the three seconds are up that the bar is still there, then allows
        // up to two more seconds for it to go. The slack on both sides absorbs timer jitter and a
        // slow machine.
        QTest::qWait(2600);
        QVERIFY(dashboard.navigation()->barShown());
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard.navigation()->barShown(), 2000);
    }
};

// Supplies main() with a QApplication, which the theme and the widgets need. The moc include below
// is required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestDashboard)
#include "test_dashboard.moc"
