// Alarms on the real page host in the local preview: the bar appears with the
// alarm's text and takes its line from the viewport only while it is shown;
// acknowledgement from the bar and from the list, by mouse and by keyboard,
// reaches the model and the alarm history; readings in alarm are outlined.

#include "model/plant.h"
#include "services/alarm_history.h"
#include "services/alarm_limits.h"
#include "services/alarm_monitor.h"
#include "services/preferences.h"
#include "support/finish_task.h"
#include "support/test_support.h"
#include "ui/pages/event_journal.h"
#include "ui/shell/dashboard.h"
#include "ui/style/theme.h"
#include "ui/widgets/alarm_bar.h"
#include "ui/widgets/alarm_list.h"
#include "ui/widgets/alarm_marks.h"
#include "ui/widgets/alarm_sound.h"
#include "ui/widgets/alarm_view.h"
#include "ui/widgets/drawing_readings.h"
#include "ui/widgets/file_dialogs.h"
#include "ui/widgets/overlay_dialog.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// The same id indexes the limit table and names the model's slot.
const int kT3 = alarmKeyId("t3");

// The states the alarm history holds for T3 since `from`, oldest first.
QStringList recordedStates(Dashboard& dashboard, qint64 from) {
    AlarmQuery query;
    query.from = from;
    query.key = QStringLiteral("t3");
    const std::vector<AlarmRecord> found = finish(dashboard.alarms()->history()->find(query));
    QStringList states;
    // The query gives the newest record first, so it is walked backwards to read in the order
    // things happened.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        states << QString::fromLatin1(alarmStateName(it->state));
    return states;
}

// The viewport is found by its object name; its size is what the alarm bar takes from when it
// appears.
QSize viewportSize(Dashboard& dashboard) {
    return dashboard.findChild<QWidget*>(QStringLiteral("dashboard-content-viewport"))->size();
}

// Answers every open dialog with one path, as the operator would choose it.
class ChosenFile : public FileDialogs {
public:
    // No window opens and the request is ignored: opening and saving both get this path at once.
    explicit ChosenFile(QString path) : path_(std::move(path)) {}
    QCoro::Task<std::optional<QString>> openFile(QWidget*, OpenFileRequest) override {
        co_return path_;
    }
    QCoro::Task<std::optional<QString>> saveFile(QWidget*, SaveFileRequest) override {
        co_return path_;
    }

private:
    QString path_;
};

} // namespace

// Each test calls open() for a page host of its own, raises T3 by stepping the simulation by hand,
// and then compares what the widgets, the model and the history say. The settings are cleared
// before each data row, but the history is not, so open() notes the time and the tests read only
// records from then on.
class TestAlarms : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Dashboard> dashboard_;
    qint64 start_ = 0; // the history of earlier tests lies before this

    // The page host in the local preview, shown at 1280×800, with T3's
    // on-delay taken away so that one tick of the simulation raises it.
    Dashboard& open() {
        // The choice of the local preview is stored before the page host is made, so that it finds
        // it there when it starts.
        Preferences preferences;
        preferences.setLocalDemo(true);
        preferences.sync();
        start_ = QDateTime::currentMSecsSinceEpoch();
        dashboard_ = std::make_unique<Dashboard>(0, std::nullopt, false);
        dashboard_->resize(1280, 800);
        dashboard_->show();
        QApplication::setActiveWindow(dashboard_.get());
        if (!QTest::qWaitForWindowExposed(dashboard_.get()))
            qFatal("the window was not shown");
        waitUntil([&] { return dashboard_->localPreview(); });
        // The limits are replaced as a whole table, so a copy is taken, T3's delay changed in it
        // and the rest handed back as it was.
        AlarmLimitTable limits = dashboard_->alarms()->model().limits();
        limits[std::size_t(kT3)].delaySeconds = 0;
        dashboard_->alarms()->setLimits(limits);
        return *dashboard_;
    }

    // Callers look at the bar right after this returns, without waiting: the new reading, the
    // alarm and the bar's text all come about within the one advance().
    void raise(Dashboard& dashboard) {
        dashboard.source()->setDemoAlarm(true);
        dashboard.source()->advance();
    }

private slots:
    void initTestCase() { applyTheme(*qApp); }
    // Qt Test calls init and cleanup around each data row, not just each function. What one row
    // stores, such as the tone or imported limits, must not reach the next.
    void init() { QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear(); }
    // This runs after a failed check too, so the window of a failed row is gone before the next
    // row opens its own.
    void cleanup() { dashboard_.reset(); }

    void barShowsAndLeavesTheLayout() {
        Dashboard& dashboard = open();
        // Before the first layout the viewport has no height, and the comparisons below would rest
        // on a meaningless size.
        QVERIFY(waitUntil([&] { return viewportSize(dashboard).height() > 0; }));
        const QSize quiet = viewportSize(dashboard);
        AlarmBar* bar = dashboard.alarmBar();
        QVERIFY(!bar->isVisible());
        QCOMPARE(bar->text(), QString());

        raise(dashboard);
        QVERIFY(bar->isVisible());
        // The list counts from zero, so T3 is at 2. The expected text takes the reading from the
        // snapshot, to one decimal, because the simulation decides the exact value.
        const double t3 = dashboard.source()->snapshot().temperatures[2];
        QCOMPARE(bar->text(), QStringLiteral("АВАРИЙНО ВЫСОКО • T3 • Большой, пер. • %1 °C "
                                             "(предел 80.0 °C) • активна, не квитирована")
                                  .arg(t3, 0, 'f', 1));
        QCOMPARE(bar->countText(), QStringLiteral("Тревог: 1"));
        // The bar is visible at once, but the viewport shrinks only when the event loop has run
        // the layout. The width must stay and the height drop by exactly the bar's: with a bar of
        // 40, a height of 700 becomes 660.
        QVERIFY(waitUntil([&] { return viewportSize(dashboard) != quiet; }));
        QCOMPARE(viewportSize(dashboard), QSize(quiet.width(), quiet.height() - bar->height()));
        QCOMPARE(dashboard.alarmMarks()->colourOf("t3"), theme::kSalmon);
        QVERIFY(!dashboard.alarmMarks()->colourOf("t4").isValid());
        // The outline is drawn round T3's callout, and not round T4's.
        auto* readings = dashboard.currentPage()->findChild<DrawingReadings*>();
        QVERIFY(readings);
        // Looks for the outline's colour in one pixel on the left edge of the callout, halfway
        // down. For a callout at (100, 50) of 60 by 20, the rectangle grown by 3 starts at (97,
        // 47), and the pixel is (98, 59). The grabbed image is in device pixels, so at a ratio of
        // 2 it is read at (196, 118). A key without a callout counts as not outlined.
        auto outlined = [&](const char* key) {
            const QImage image = readings->drawing()->grab().toImage();
            for (const DrawnReading& drawn : readings->readings()) {
                if (qstrcmp(drawn.reading.series.front().key, key) != 0)
                    continue;
                const QRect around = drawn.rect.adjusted(-3, -3, 3, 3).toRect();
                const QPoint left(around.left() + 1, around.center().y());
                return image.pixelColor(left * image.devicePixelRatio()) == theme::kSalmon;
            }
            return false;
        };
        QVERIFY(outlined("t3"));
        QVERIFY(!outlined("t4"));

        // Acknowledged it stays on the bar while it lasts; back in range it goes.
        QTest::mouseClick(bar->acknowledgeButton(), Qt::LeftButton);
        QVERIFY(bar->text().endsWith(QStringLiteral("активна, квитирована")));
        dashboard.source()->setDemoAlarm(false);
        // The reading comes back over many ticks, not at once. The bound makes an alarm that never
        // ends fail the next check instead of hanging the test.
        for (int tick = 0; tick < 2000 && bar->isVisible(); ++tick)
            dashboard.source()->advance();
        QVERIFY(!bar->isVisible());
        QCOMPARE(bar->text(), QString());
        QVERIFY(waitUntil([&] { return viewportSize(dashboard) == quiet; }));
        QVERIFY(!dashboard.alarmMarks()->colourOf("t3").isValid());
        // On its way down it passes the warning limit: acknowledged, it stays so.
        QCOMPARE(recordedStates(dashboard, start_),
                 (QStringList{"active_unacknowledged", "active_acknowledged", "active_acknowledged",
                              "normal"}));
    }

    // The tone is off unless chosen; chosen, it plays once per new alarm, and a
    // machine without an audio device (as here) goes on without it. The audio
    // libraries come with the tone module, loaded on the first tone and not
    // before: the rows run in this order, and nothing earlier chooses the tone.
    void tone_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("off by default") << false;
        QTest::newRow("chosen") << true;
    }

    void tone() {
        QFETCH(bool, chosen);
        if (chosen) {
            Preferences preferences;
            preferences.setAlarmSound(true);
            preferences.sync();
        }
        Dashboard& dashboard = open();
        auto* sound = dashboard.findChild<AlarmSound*>();
        QVERIFY(sound);
        // Asked after the page host is up and before the alarm, so that neither building the
        // window nor its AlarmSound object may load the libraries; only the tone itself may.
        QVERIFY(!isMapped("/libQt6Multimedia.so"));
        QVERIFY(!isMapped("/libtalvero-tone.so"));
        raise(dashboard);
        QVERIFY(dashboard.alarmBar()->isVisible());
        // The count goes up within raise(), so there is nothing to wait for here either.
        QCOMPARE(sound->played(), chosen ? 1 : 0);
        QCOMPARE(isMapped("/libtalvero-tone.so"), chosen);
        QCOMPARE(isMapped("/libQt6Multimedia.so"), chosen);
        // Acknowledging raises nothing new.
        dashboard.alarms()->acknowledgeAll();
        QCOMPARE(sound->played(), chosen ? 1 : 0);
        const QByteArray wav = AlarmSound::toneWav();
        QVERIFY(wav.startsWith("RIFF"));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        // A header of 44 bytes, then two bytes a sample: 22050 samples a second for 0.44 s are
        // 9702 samples, so 19448 bytes in all.
        QCOMPARE(wav.size(), 44 + 2 * int(22050 * 0.44));
    }

    void importLimits_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message"); // empty: the preview opens and applies
        // The outer object is left open here; each row adds its limits and the closing brace.
        const QByteArray head = R"({"format": "talvero.alarm-limits.v1", "limits": )";
        // One byte over the limit, and only spaces: the complaint must be about the size, not
        // about the missing JSON.
        QTest::newRow("too big") << QByteArray(kMaxAlarmLimitsBytes + 1, ' ')
                                 << "Exception: Файл пределов больше 64 КБ";
        // Small enough to pass the size check, and never closed: the depth has to be reported, not
        // a syntax error.
        QTest::newRow("too deep") << QByteArray(5000, '[')
                                  << "FormatException: Файл пределов вложен глубже 3 уровней";
        QTest::newRow("wrong type") << head + R"({"t3": {"high_alarm": "90"}}})"
                                    << "FormatException: Поле «high_alarm» у «t3» должно быть "
                                       "числом или null";
        QTest::newRow("unknown key") << head + R"({"t33": {"high_alarm": 90}}})"
                                     << "FormatException: Неизвестный ключ «t33»";
        QTest::newRow("good") << head + R"({"t3": {"high_alarm": 95, "deadband": 1}}})"
                              << QString();
    }

    void importLimits() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("limits.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        // Closing writes out what is still buffered, so the import reads the whole text.
        file.close();
        installFileDialogs(std::make_unique<ChosenFile>(path));
        // A failed check returns from the function at once, so the scripted dialogs are removed by
        // a guard and cannot stay for later tests.
        auto restore = qScopeGuard([] { installFileDialogs(nullptr); });

        Dashboard& dashboard = open();
        // Taken after open(), so T3's shortened delay is part of it. A refused file must leave
        // both this table and the stored text as they are, including the case where nothing is
        // stored.
        const AlarmLimitTable before = dashboard.alarms()->model().limits();
        const std::optional<QString> stored =
            Preferences().alarmLimits(dashboard.alarms()->station());
        dashboard.showAlarms();
        auto* journal = qobject_cast<EventJournal*>(dashboard.currentPage());
        QVERIFY(journal);
        AlarmView* view = journal->alarmView();
        view->importLimits();
        if (!message.isEmpty()) {
            // The import goes on over the event loop, so its outcome, a message or the preview, is
            // waited for.
            QVERIFY(waitUntil([&] { return view->message()->isVisibleTo(view); }));
            QCOMPARE(view->message()->text(), message);
            QVERIFY(dashboard.alarms()->model().limits() == before);
            QCOMPARE(Preferences().alarmLimits(dashboard.alarms()->station()), stored);
            return;
        }
        // A guarded pointer, as the dialog does not belong to the test and may be deleted once it
        // closes.
        QPointer<OverlayDialog> preview;
        QVERIFY(waitUntil([&] {
            preview = qobject_cast<OverlayDialog*>(QApplication::activeModalWidget());
            return preview != nullptr;
        }));
        QCOMPARE(preview->objectName(), QStringLiteral("alarm-limits-preview"));
        // Nothing applies before the operator agrees.
        QVERIFY(dashboard.alarms()->model().limits() == before);
        QTest::mouseClick(preview->primaryAction(), Qt::LeftButton);
        QVERIFY(waitUntil([&] {
            return dashboard.alarms()->model().limits()[std::size_t(kT3)].highAlarm == 95;
        }));
        // The file names only T3, and an import replaces the whole table rather than merging: T1,
        // absent from it, is no longer watched.
        QVERIFY(!dashboard.alarms()->model().limits()[std::size_t(alarmKeyId("t1"))].watched());
        // Read back through a new Preferences object and parsed again, so that what is stored
        // proves equal to what the model uses.
        const AlarmLimitTable kept =
            parseAlarmLimits(Preferences().alarmLimits(dashboard.alarms()->station())->toUtf8());
        QVERIFY(kept == dashboard.alarms()->model().limits());
    }

    void acknowledge_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("bar button, mouse") << "bar";
        QTest::newRow("bar by keyboard, then the list's button by keyboard") << "keyboard";
        QTest::newRow("list button, mouse") << "list";
        QTest::newRow("list, all at once") << "all";
    }

    // The bar's own button acknowledges on the spot. The other three ways go from the bar to the
    // alarm list in the journal and acknowledge there; all four must end in the same state and the
    // same history.
    void acknowledge() {
        QFETCH(QString, way);
        Dashboard& dashboard = open();
        raise(dashboard);
        AlarmBar* bar = dashboard.alarmBar();
        QVERIFY(bar->isVisible());
        QCOMPARE(dashboard.alarms()->model().slot(kT3).state, AlarmState::ActiveUnacknowledged);

        if (way == QLatin1String("bar")) {
            QTest::mouseClick(bar->acknowledgeButton(), Qt::LeftButton);
        } else {
            if (way == QLatin1String("keyboard")) {
                // The operator gets there with Tab alone, from wherever the focus is.
                QWidget* window = bar->window();
                window->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(window));
                // Escape leaves the navigation, which keeps Tab within itself.
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                                Qt::Key_Escape);
                // Bounded, so that a bar Tab cannot reach fails the check below. With no focused
                // widget the key goes to the window, which starts the round.
                for (int i = 0; i < 300 && !bar->hasFocus(); ++i) {
                    QWidget* focused = QApplication::focusWidget();
                    QTest::keyClick(focused ? focused : window, Qt::Key_Tab);
                }
                QVERIFY(bar->hasFocus());
                QTest::keyClick(bar, Qt::Key_Return);
            } else {
                // Sent to the bar itself and not to its button, this opens the list.
                QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(40, bar->height() / 2));
            }
            QCOMPARE(dashboard.page(), 2);
            auto* journal = qobject_cast<EventJournal*>(dashboard.currentPage());
            QVERIFY(journal && journal->alarmsShown());
            AlarmView* view = journal->alarmView();
            QVERIFY(waitUntil([&] { return view->isVisible(); }));
            QCOMPARE(view->current()->rows().size(), std::size_t(1));
            QCOMPARE(view->current()->cell(0, AlarmList::Key),
                     QStringLiteral("T3 • Большой, пер. (t3)"));
            // The alarm arrives already selected, so the button below works without a click on a
            // row.
            QCOMPARE(view->current()->selectedKey(), kT3);
            if (way == QLatin1String("keyboard")) {
                // The focus must have reached the list first: the next Tab is counted from there
                // and has to land on the button in one step.
                QVERIFY(waitUntil([&] { return view->current()->hasFocus(); }));
                QTest::keyClick(view->current(), Qt::Key_Tab);
                QCOMPARE(QApplication::focusWidget(), view->acknowledgeButton());
                QTest::keyClick(view->acknowledgeButton(), Qt::Key_Space);
            } else if (way == QLatin1String("all")) {
                QTest::mouseClick(view->acknowledgeAllButton(), Qt::LeftButton);
            } else {
                QTest::mouseClick(view->acknowledgeButton(), Qt::LeftButton);
            }
            // The row stays in the list with its new state, since the reading is still out of
            // range.
            QCOMPARE(view->current()->cell(0, AlarmList::State),
                     QStringLiteral("активна, квитирована"));
        }
        QCOMPARE(dashboard.alarms()->model().slot(kT3).state, AlarmState::ActiveAcknowledged);
        QVERIFY(bar->text().endsWith(QStringLiteral("активна, квитирована")));
        // With nothing left to acknowledge, the button is disabled although the bar is still
        // shown.
        QVERIFY(!bar->acknowledgeButton()->isEnabled());
        // Exactly two records: whichever way was taken, the acknowledgement is written once.
        QCOMPARE(recordedStates(dashboard, start_),
                 (QStringList{"active_unacknowledged", "active_acknowledged"}));
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included below for its
// slots to be found.
QTEST_MAIN(TestAlarms)
#include "test_alarms.moc"
