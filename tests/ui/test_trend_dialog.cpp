// The trend dialog over the history on disk: a store filled with a known
// series (two runs of the local preview with a restart between) on an injected
// clock, then the long ranges, zoom, pan, the cursor, the live edge, late
// answers and the CSV export, each checked against the series itself or the
// store's own answer.

#include "model/trend_buffer.h"
#include "services/history_store.h"
#include "support/station_sim_fixture.h"
#include "ui/pages/trend_readings.h"
#include "ui/widgets/file_dialogs.h"
#include "ui/widgets/trend_chart.h"
#include "ui/widgets/trend_dialog.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>

using namespace talvero;
using namespace talvero::testing;

namespace {

constexpr qint64 kHour = 3'600'000;
// "Now" for the store, the chart and the series: a whole minute.
constexpr qint64 kNow = 1'700'000'040'000;
// The first run of the local preview, then a restart, then the second run up to now.
constexpr qint64 kRun1From = kNow - 20 * kHour;
constexpr qint64 kRun1To = kNow - 12 * kHour;
// Six hours lie empty between the runs, and the 24 h window starts four hours before the first
// sample, so a day shows both an empty start and an empty middle.
constexpr qint64 kRun2From = kNow - 6 * kHour;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A bearing that swings once an hour, with a little ripple.
double valueAt(qint64 ms) {
    // The division drops the milliseconds, so the value depends on the whole second only. The
    // swing gives 41 to 49 and the seven-second ripple adds 0 to 1.8, which keeps the series
    // between 41.0 and 50.8. Rounding to a tenth means a figure printed with one decimal loses
    // nothing. At kNow the swing stands at 84 degrees and the ripple at 1.2, which gives 50.2.
    const double seconds = double(ms / 1000);
    return std::round(
               (45 + 4 * std::sin(seconds / 3600 * 2 * M_PI) + 0.3 * double((ms / 1000) % 7)) *
               10) /
           10;
}

// One recorded point: the time in milliseconds since the epoch and the value valueAt gave for it,
// or the one a test chose itself.
struct Sample {
    qint64 ms;
    double value;
};

// Every sample appended, in order, with the gap the restart leaves.
std::vector<Sample> series(qint64 now) {
    std::vector<Sample> samples;
    // Both ends of a run are included, so eight hours make 28 801 samples and the second run's six
    // hours 21 601: 50 402 up to kNow.
    for (qint64 ms = kRun1From; ms <= kRun1To; ms += 1000)
        samples.push_back({ms, valueAt(ms)});
    for (qint64 ms = kRun2From; ms <= now; ms += 1000)
        samples.push_back({ms, valueAt(ms)});
    return samples;
}

// The columns a window of `count` columns should show, the slow way.
std::vector<TrendColumn> expected(const std::vector<Sample>& samples, qint64 t0, qint64 t1,
                                  int count) {
    std::vector<TrendColumn> columns(count);
    // Far enough back that the first sample in the window never counts as joined, yet halved so
    // that the subtraction below cannot overflow.
    qint64 previous = std::numeric_limits<qint64>::min() / 2;
    for (const Sample& sample : samples) {
        // Both ends of the window belong to it. A sample skipped here does not become `previous`
        // either, so the first filled column is unjoined even when a sample lies just before t0.
        if (sample.ms < t0 || sample.ms > t1)
            continue;
        // A sample exactly at t1 would land in column `count`, so it is clamped into the last one.
        // With four columns over 0 to 4000 ms, 3999 gives column 3, and 4000 gives 4, which
        // becomes 3.
        const int c = std::min(count - 1, int(double(sample.ms - t0) * count / double(t1 - t0)));
        TrendColumn& column = columns[c];
        // The first sample of a column sets all its values and decides `joined`: whether the
        // distance from the last sample before it, in whichever earlier column, is within the join
        // limit. Later samples only widen the extremes and move `last`.
        if (!column.any)
            column = {sample.value, sample.value,
                      sample.value, sample.value,
                      true,         sample.ms - previous <= TrendBuffer::kJoinLimitMs};
        column.min = std::min(column.min, sample.value);
        column.max = std::max(column.max, sample.value);
        column.last = sample.value;
        previous = sample.ms;
    }
    return columns;
}

// Where the columns differ, "" when they do not.
QString difference(const std::vector<TrendColumn>& got, const std::vector<TrendColumn>& want) {
    // The sizes are settled first, because the loop below indexes both vectors with the same c.
    if (got.size() != want.size())
        return QStringLiteral("%1 columns, not %2").arg(got.size()).arg(want.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
        const TrendColumn& a = got[c];
        const TrendColumn& b = want[c];
        // An empty column needs only to be empty on both sides; its other fields are not looked
        // at. Values are compared exactly, without tolerance, so the history has to give back the
        // very doubles that were appended. The first and last values of a column are not compared.
        if (a.any != b.any || (b.any && (a.min != b.min || a.max != b.max || a.joined != b.joined)))
            return QStringLiteral("column %1: %2 %3..%4 joined %5, not %6 %7..%8 joined %9")
                .arg(c)
                .arg(a.any)
                .arg(a.min)
                .arg(a.max)
                .arg(a.joined)
                .arg(b.any)
                .arg(b.min)
                .arg(b.max)
                .arg(b.joined);
    }
    return QString();
}

// Stands in for the system's file dialogs: every save request is kept in `saved` and answered from
// the script. The dialogs own it once installed, so the tests keep a plain pointer only to add
// answers and read requests.
class ScriptedSave : public FileDialogs {
public:
    // Used from the front, one per save request. A nullopt means the user cancelled, and so does
    // an empty queue.
    std::deque<std::optional<QString>> answers;
    QList<SaveFileRequest> saved;

    QCoro::Task<std::optional<QString>> openFile(QWidget*, OpenFileRequest) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> saveFile(QWidget*, SaveFileRequest request) override {
        saved.append(request);
        // Stays nullopt when the script has run out. Nothing here suspends, and a QCoro task
        // starts at once, so the answer is ready by the time the call returns; tests rely on that
        // when they look at the dialog straight after a click.
        std::optional<QString> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }
};

// One notch is 120 units of angle delta, positive when the wheel turns away from the user.
// sendEvent delivers at once, so the new span can be read as soon as this returns.
void sendWheel(QWidget* widget, QPointF at, int notches) {
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    // A move is caused by no button, so button() must be NoButton there, while `buttons` still
    // tells which ones are held. Press and release name the left button.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Presses, moves in two steps and releases. The halfway stop makes the widget add up more than one
// move, so the whole distance counts only if the steps sum correctly. The release reports no
// button held any more.
void drag(QWidget* widget, QPointF from, QPointF to) {
    sendMouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseMove, to, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

} // namespace

// Each test opens its own dialog over a history and a trend buffer that init fills afresh; Qt Test
// runs init and cleanup around every data row, not just every function. A dialog is a local of its
// test, so it is gone before cleanup destroys the store and the buffer it points to.
class TestTrendDialog : public QObject {
    Q_OBJECT

    QTemporaryDir folder_;
    // The history the dialogs read, opened on folder_. It is destroyed in cleanup, before the next
    // init removes the database file under it.
    std::unique_ptr<HistoryStore> store_;
    std::unique_ptr<TrendBuffer> buffer_;
    // Parent window of every dialog, shown once and kept for the whole run.
    std::unique_ptr<QWidget> host_;
    std::vector<Sample> samples_;
    // The only clock: the store and the chart both read it through lambdas, so advancing it moves
    // "now" for both at once and no test depends on the real time.
    qint64 now_ = kNow;
    // T3 has two separate ids: handle_ names its series in the store, key_ its line in the trend
    // buffer. They are not interchangeable.
    int handle_ = -1;
    int key_ = -1;

    // A sample of T3 at `ms`, in the trend buffer (when recent) and the store.
    void record(qint64 ms, double value, bool toBuffer) {
        if (toBuffer)
            buffer_->append(key_, ms, value);
        // The append must be accepted; a full queue would lose samples and leave the history
        // differing from samples_.
        QVERIFY(store_->append(handle_, ms, value));
    }

    // Opens the dialog and then picks the range, as a user would. The store may be null, for a
    // station without history. Returns null when the window never appears, so callers check the
    // result before using it.
    std::unique_ptr<TrendDialog> openDialog(int minutes, HistoryStore* store) {
        auto dialog =
            std::make_unique<TrendDialog>(calloutTrend(2), buffer_.get(), host_.get(), store);
        // Set before the dialog is opened, so that the first window already ends at now_ and not
        // at the real time.
        dialog->chart()->setClock([this] { return now_; });
        dialog->open();
        if (!QTest::qWaitForWindowExposed(dialog.get()))
            return nullptr;
        dialog->setMinutes(minutes);
        return dialog;
    }

    // Waits until the chart shows the history's answer for the window chosen.
    static bool settled(const TrendDialog& dialog) {
        return waitUntil([&] { return dialog.settled(); });
    }

    // What the chart shows of T3 now, against the series over its window.
    static QString shownAgainstSeries(const TrendDialog& dialog,
                                      const std::vector<Sample>& samples) {
        const TrendChart* chart = dialog.chart();
        // Columns are asked for at the chart's present size, since their number follows from the
        // width; columnCount below must speak of the same size. The first entry is T3's line.
        const auto shown = chart->viewColumns(QSizeF(chart->size()));
        // The trend buffer holds the last 30 minutes, the window's first instant not always.
        std::vector<Sample> held;
        // A chart fed by the store is held against the whole series, one fed from memory only
        // against what the buffer can still hold. The limit is strict, as in init: with a 30
        // minute window the sample at its very first instant is not expected.
        for (const Sample& sample : samples)
            if (chart->source() == TrendChart::Source::Supplied ||
                sample.ms > chart->now() - TrendBuffer::kSpanMs)
                held.push_back(sample);
        return difference(shown.front(), expected(held, chart->windowStart(), chart->windowEnd(),
                                                  chart->columnCount()));
    }

private slots:
    // The host must be on screen before any dialog opens over it, because openDialog waits for a
    // real exposed window.
    void initTestCase() {
        QVERIFY(folder_.isValid());
        host_ = std::make_unique<QWidget>();
        host_->resize(1280, 800);
        host_->show();
        QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
    }

    void init() {
        now_ = kNow;
        // Every row starts from an empty database. cleanup has already closed the store that used
        // this file, and on the first run there is nothing to remove.
        QFile::remove(folder_.filePath(QStringLiteral("history.sqlite3")));
        HistoryStore::Options options;
        options.directory = folder_.path();
        options.clock = [this] { return now_; };
        store_ = std::make_unique<HistoryStore>(options);
        buffer_ = std::make_unique<TrendBuffer>();
        key_ = buffer_->addKey("t3");
        buffer_->setMode(SourceMode::LocalPreview);
        // The mode is the same as the buffer's, and the export test asks for it again: a series
        // belongs to a key and a mode together.
        handle_ = store_->series("t3", SourceMode::LocalPreview);
        samples_ = series(kNow);
        // The queue holds a few thousand samples: written as it fills.
        int queued = 0;
        bool secondRun = false;
        for (const Sample& sample : samples_) {
            // Reached once, just before the first sample of the second run. The mark left here is
            // what later shows up as one extra row in the CSV.
            if (!secondRun && sample.ms >= kRun2From) {
                // The client was restarted: its lines start afresh.
                store_->interrupt(handle_);
                secondRun = true;
            }
            record(sample.ms, sample.value, sample.ms > kNow - TrendBuffer::kSpanMs);
            // Flushing every 4000 keeps the queue from overflowing: 50 402 samples make twelve
            // full batches, and the flush after the loop writes the last 2402.
            if (++queued == 4000) {
                finish(store_->flush());
                queued = 0;
            }
        }
        finish(store_->flush());
        buffer_->publish();
        // Had the store dropped a sample, each comparison with samples_ would fail far from the
        // cause, so it is caught here.
        QCOMPARE(store_->dropped(), quint64(0));
    }

    void cleanup() {
        // Takes out the scripted dialogs, so that one test's answers cannot serve the next.
        installFileDialogs(nullptr);
        store_.reset();
        buffer_.reset();
    }

    void cleanupTestCase() { host_.reset(); }

    // 24 hours in a few hundred columns: each column holds the extremes of its
    // minute and a half, the hours between the two runs stay empty, and the
    // second run does not join the first.
    void theDayDrawsTheExtremesOfEachColumnAndTheRestartAsAGap() {
        auto dialog = openDialog(1440, store_.get());
        QVERIFY(dialog);
        QVERIFY(settled(*dialog));
        TrendChart* chart = dialog->chart();
        QCOMPARE(chart->source(), TrendChart::Source::Supplied);
        QCOMPARE(chart->span(), 24 * kHour);
        QCOMPARE(chart->windowEnd(), kNow);
        QVERIFY(chart->following());
        const QString differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        // The figures are the history's over the day.
        double low = 1e9, high = -1e9;
        // All samples lie within the day, so these become the series' own extremes, 41.0 and 50.8,
        // and the current value is 50.2.
        for (const Sample& sample : samples_)
            if (sample.ms >= kNow - 24 * kHour) {
                low = std::min(low, sample.value);
                high = std::max(high, sample.value);
            }
        QCOMPARE(dialog->figures().front(), QStringLiteral("Сейчас %1 °C   Мин %2 °C   Макс %3 °C")
                                                .arg(valueAt(kNow), 0, 'f', 1)
                                                .arg(low, 0, 'f', 1)
                                                .arg(high, 0, 'f', 1));

        // In pixels: amber in every column of both runs, nothing between them.
        const QSize size = chart->size();
        // The chart is painted into an image of its own, so neither the screen nor the rest of the
        // dialog can touch the pixels counted.
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        chart->paintChart(painter, QSizeF(size));
        painter.end();
        const QRect plot = TrendChart::plotRect(QSizeF(size)).toAlignedRect();
        // Counts the pixels of the line's colour in one column; a column of the chart is one pixel
        // wide, so its index is also the offset from the plot's left edge. The 24 rows at the top
        // of the plot are left out.
        const auto amberIn = [&](int column) {
            int count = 0;
            for (int y = plot.top() + 24; y <= plot.bottom(); ++y) {
                const QRgb pixel = image.pixel(plot.left() + column, y);
                count += qRed(pixel) > 200 && qGreen(pixel) > 150 && qBlue(pixel) < 140 ? 1 : 0;
            }
            return count;
        };
        const int columns = chart->columnCount();
        // The same mapping as in expected, from a time to its column. Three hours before now gives
        // seven eighths of the width.
        const auto columnOf = [&](qint64 ms) {
            return int(double(ms - (kNow - 24 * kHour)) * columns / double(24 * kHour));
        };
        for (qint64 at : {kRun1From + kHour, kRun1To - kHour, kRun2From + kHour, kNow - kHour})
            QVERIFY2(amberIn(columnOf(at)) > 0, qPrintable(QString::number(columnOf(at))));
        // The columns of the runs' ends hold samples, and the one next to each may catch the edge
        // of the stroke, so the check starts two columns after the first run and stops two before
        // the second.
        for (int c = columnOf(kRun1To) + 2; c < columnOf(kRun2From) - 1; ++c)
            QVERIFY2(amberIn(c) == 0, qPrintable(QString::number(c)));
        // The line of a column is as tall as its extremes: an hour's swing of
        // 8 degrees over a few pixels' columns shows several pixels high.
        QVERIFY(amberIn(columnOf(kNow - kHour / 4)) >= 3);
    }

    void wheelZoomKeepsTheTimeUnderThePointer_data() {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<double>("share"); // of the plot's width, from the left
        QTest::addColumn<int>("notches");  // up: narrower
        QTest::addColumn<int>("panFirst"); // pixels dragged back before the zoom
        QTest::newRow("24 h, in at a quarter") << 1440 << 0.25 << 2 << 0;
        QTest::newRow("24 h, in near the right edge") << 1440 << 0.9 << 1 << 0;
        // Zooming out one notch takes 8 h to 10 h, an hour more on each side of the middle. The
        // window is dragged back first to make that room; at the live edge it could not grow to
        // the right and the pinned time would shift.
        QTest::newRow("8 h moved back, out in the middle") << 480 << 0.5 << -1 << 200;
        QTest::newRow("7 days, in near the end") << 10080 << 0.97 << 3 << 0;
        QTest::newRow("15 min from memory, in at a third") << 15 << 0.33 << 2 << 0;
    }
    void wheelZoomKeepsTheTimeUnderThePointer() {
        QFETCH(int, minutes);
        QFETCH(double, share);
        QFETCH(int, notches);
        QFETCH(int, panFirst);
        auto dialog = openDialog(minutes, store_.get());
        QVERIFY(dialog);
        // Ranges up to kMemoryMinutes are drawn from the trend buffer and are there at once;
        // longer ones need an answer from the store after every change of window.
        const bool history = minutes > TrendDialog::kMemoryMinutes;
        QVERIFY(settled(*dialog));
        TrendChart* chart = dialog->chart();
        const QRectF plot = TrendChart::plotRect(QSizeF(chart->size()));
        if (panFirst) {
            drag(chart, plot.center(), plot.center() + QPointF(panFirst, 0));
            QVERIFY(!chart->following());
            QVERIFY(settled(*dialog));
        }
        const QPointF at(plot.left() + share * plot.width(), plot.center().y());
        // Read before the wheel turns; afterwards the same pixel must still stand for this time.
        const qint64 before = chart->timeAt(at.x());
        const qint64 span = chart->span();
        sendWheel(chart, at, notches);
        // Each notch divides the span by 1.25: two notches in take 24 h to 15.36 h, one out takes
        // 8 h to 10 h. One millisecond is allowed because the span is a whole number.
        QVERIFY(std::abs(double(chart->span()) - double(span) * std::pow(1.25, -notches)) <= 1);
        QVERIFY2(std::abs(chart->timeAt(at.x()) - before) <= 1,
                 qPrintable(QStringLiteral("%1 ms").arg(chart->timeAt(at.x()) - before)));
        // The history is asked for the new window, and what it answers is the series there.
        if (history)
            QVERIFY(settled(*dialog));
        const QString differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    void theKeyboardZoomsAndMoves_data() {
        QTest::addColumn<int>("minutes");
        QTest::newRow("24 h") << 1440;
        QTest::newRow("15 min from memory") << 15;
    }
    void theKeyboardZoomsAndMoves() {
        QFETCH(int, minutes);
        auto dialog = openDialog(minutes, store_.get());
        QVERIFY(dialog);
        QVERIFY(settled(*dialog));
        QPointer<TrendChart> chart = dialog->chart();
        chart->setFocus(Qt::TabFocusReason);
        QVERIFY(chart->hasFocus());
        const double middle = TrendChart::plotRect(QSizeF(chart->size())).center().x();
        // The keyboard has no pointer to zoom around, so the middle of the plot is what must stay
        // in place.
        const qint64 pinned = chart->timeAt(middle);
        const qint64 span = chart->span();

        QTest::keyClick(chart, Qt::Key_Plus);
        QVERIFY(std::abs(double(chart->span()) - double(span) / 1.25) <= 1);
        QVERIFY(std::abs(chart->timeAt(middle) - pinned) <= 1);
        const qint64 end = chart->windowEnd();
        QTest::keyClick(chart, Qt::Key_Left);
        // Left moves by a tenth of the present span, not the original one. From 24 h, Plus leaves
        // 19.2 h ending 2.4 h ago, and Left takes the end another 1.92 h back.
        QCOMPARE(chart->windowEnd(), end - chart->span() / 10);
        QVERIFY(!chart->following());
        QVERIFY(settled(*dialog));
        QString differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        QTest::keyClick(chart, Qt::Key_End);
        QCOMPARE(chart->windowEnd(), kNow);
        QVERIFY(chart->following());
        QVERIFY(settled(*dialog));
        differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        // Escape is still the dialog's.
        QTest::keyClick(chart, Qt::Key_Escape);
        QTRY_VERIFY(!dialog->isVisible());
    }

    void draggingMovesBackInTime_data() {
        QTest::addColumn<int>("minutes");
        QTest::newRow("24 h") << 1440;
        QTest::newRow("2 h") << 120;
        QTest::newRow("15 min from memory") << 15;
    }
    void draggingMovesBackInTime() {
        QFETCH(int, minutes);
        auto dialog = openDialog(minutes, store_.get());
        QVERIFY(dialog);
        const bool history = minutes > TrendDialog::kMemoryMinutes;
        QVERIFY(settled(*dialog));
        TrendChart* chart = dialog->chart();
        const QRectF plot = TrendChart::plotRect(QSizeF(chart->size()));
        // Taken before the drag; moving the window leaves the span alone, so the scale holds for
        // the whole test. On a plot 1000 pixels wide a day would be 86 400 ms a pixel, and 120
        // pixels 2.88 h.
        const double msPerPixel = double(chart->span()) / plot.width();

        // To the right: earlier.
        drag(chart, plot.center(), plot.center() + QPointF(120, 0));
        QVERIFY(std::abs(double(chart->windowEnd()) - (double(kNow) - 120 * msPerPixel)) <= 1);
        QVERIFY(!chart->following());
        if (history)
            QVERIFY(settled(*dialog));
        QString differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        // Back to the left, past the live edge: it stops there and follows again.
        drag(chart, plot.center(), plot.center() - QPointF(300, 0));
        QCOMPARE(chart->windowEnd(), kNow);
        QVERIFY(chart->following());
        if (history)
            QVERIFY(settled(*dialog));
        differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    void theLiveEdgeFollowsOnlyWhileInView_data() {
        QTest::addColumn<int>("minutes");
        QTest::newRow("2 h") << 120;
        QTest::newRow("15 min from memory") << 15;
    }
    void theLiveEdgeFollowsOnlyWhileInView() {
        QFETCH(int, minutes);
        auto dialog = openDialog(minutes, store_.get());
        QVERIFY(dialog);
        const bool history = minutes > TrendDialog::kMemoryMinutes;
        QVERIFY(settled(*dialog));
        TrendChart* chart = dialog->chart();
        const QRectF plot = TrendChart::plotRect(QSizeF(chart->size()));
        // A copy that grows with every tick, so the expected columns include the new samples.
        std::vector<Sample> samples = samples_;
        const auto tick = [&](double value) {
            // The clock goes first: the sample is stamped with the new now, and publish then tells
            // the chart, which must already read that time.
            now_ += 1000;
            samples.push_back({now_, value});
            record(now_, value, true);
            buffer_->publish();
        };

        // At the edge: a new sample moves the window, and shows.
        tick(70);
        QCOMPARE(chart->windowEnd(), now_);
        if (history)
            QVERIFY(settled(*dialog));
        QTRY_VERIFY(dialog->figures().front().startsWith("Сейчас 70.0 °C"));
        QString differs = shownAgainstSeries(*dialog, samples);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        // Moved back: new samples leave it where it was put.
        drag(chart, plot.center(), plot.center() + QPointF(80, 0));
        if (history)
            QVERIFY(settled(*dialog));
        const qint64 end = chart->windowEnd();
        QVERIFY(end < now_);
        const QString figures = dialog->figures().front();
        // Taken after the chart has settled, so the answer to the drag itself is already counted
        // and any further one would come from the ticks.
        const quint64 answers = dialog->answers();
        // 20 is below the whole series: had the window moved or been asked for again, the minimum
        // would show it.
        for (int i = 0; i < 3; ++i)
            tick(20);
        QCoreApplication::processEvents();
        QCOMPARE(chart->windowEnd(), end);
        QVERIFY(!chart->following());
        QCOMPARE(dialog->figures().front(), figures);
        QCOMPARE(dialog->answers(), answers);

        // Brought back to the edge, it follows again.
        drag(chart, plot.center(), plot.center() - QPointF(200, 0));
        QCOMPARE(chart->windowEnd(), now_);
        if (history)
            QVERIFY(settled(*dialog));
        tick(71);
        QCOMPARE(chart->windowEnd(), now_);
        QVERIFY(chart->following());
        if (history)
            QVERIFY(settled(*dialog));
        QTRY_VERIFY(dialog->figures().front().startsWith("Сейчас 71.0 °C"));
    }

    void theCursorReadsTimeAndValue_data() {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<qint64>("at");
        // The three rows cover a column with a range of values, one with no samples, which reads
        // as a dash, and one from the trend buffer.
        QTest::newRow("24 h, the second run") << 1440 << (kNow - 3 * kHour);
        QTest::newRow("24 h, between the runs") << 1440 << (kNow - 9 * kHour);
        QTest::newRow("30 min from memory") << 30 << (kNow - 10 * 60'000);
    }
    void theCursorReadsTimeAndValue() {
        QFETCH(int, minutes);
        QFETCH(qint64, at);
        auto dialog = openDialog(minutes, store_.get());
        QVERIFY(dialog);
        QVERIFY(settled(*dialog));
        TrendChart* chart = dialog->chart();
        const QRectF plot = TrendChart::plotRect(QSizeF(chart->size()));
        const int count = chart->columnCount();
        const qint64 t0 = chart->windowStart();
        const int c = int(double(at - t0) * count / double(chart->span()));
        QCOMPARE(chart->cursorText(), QString());
        // Brings the picture up to date before the count is taken, so a render still due is not
        // blamed on the cursor.
        chart->repaint();
        const quint64 renders = chart->renders();
        // Half a pixel in, the pointer is in the middle of column c, clear of rounding at its
        // edges. No button is held, so this is a hover and not a drag.
        sendMouse(chart, QEvent::MouseMove, QPointF(plot.left() + c + 0.5, plot.center().y()),
                  Qt::NoButton);

        // The middle of the column, and its samples' range (or its only value).
        const qint64 middle = t0 + qint64((c + 0.5) * double(chart->span()) / count);
        const TrendColumn column = expected(samples_, t0, chart->windowEnd(), count)[c];
        QString value = QStringLiteral("—");
        if (column.any)
            value =
                column.min == column.max
                    ? QString::number(column.min, 'f', 1)
                    : QStringLiteral("%1…%2").arg(column.min, 0, 'f', 1).arg(column.max, 0, 'f', 1);
        // Windows longer than two hours carry the date as well, since a time alone could be
        // unclear over a day or more.
        const QString time = QDateTime::fromMSecsSinceEpoch(middle).toString(
            minutes > 120 ? QStringLiteral("dd.MM HH:mm:ss") : QStringLiteral("HH:mm:ss"));
        QCOMPARE(chart->cursorText(), time + QStringLiteral("   ") + value + QStringLiteral(" °C"));

        // Drawn over the picture, not into it: the chart is not made again.
        chart->repaint();
        QCOMPARE(chart->renders(), renders);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(chart, &leave);
        QCOMPARE(chart->cursorText(), QString());
    }

    // An answer for a window no longer shown changes nothing; the one for the
    // window chosen since is drawn.
    void lateAnswersAreIgnored_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<quint64>("answers");
        // The number is how many answers may be taken in all. Five minutes come from memory, so
        // none; the others ask the store again, so only the second question's answer counts and
        // the day's is passed over.
        QTest::newRow("to 5 min") << "5" << quint64(0);
        QTest::newRow("to 7 days") << "10080" << quint64(1);
        QTest::newRow("moved back an hour") << "move" << quint64(1);
        QTest::newRow("zoomed in") << "zoom" << quint64(1);
    }
    void lateAnswersAreIgnored() {
        QFETCH(QString, change);
        QFETCH(quint64, answers);
        // Starts on a range from memory, so that no history answer has been counted before the
        // test begins.
        auto dialog = openDialog(15, store_.get());
        QVERIFY(dialog);
        // The history's worker is busy writing a CSV: the day's question
        // waits behind it, and is still on its way when the window changes.
        HistoryExport everything;
        everything.keys = {"t3"};
        QTemporaryDir out;
        QCoro::Task<qint64> busy =
            store_->exportCsv(everything, out.filePath(QStringLiteral("all.csv")));
        dialog->setMinutes(1440);
        QVERIFY(!dialog->settled());
        TrendChart* chart = dialog->chart();
        if (change == "move")
            chart->moveTo(kNow - kHour);
        else if (change == "zoom")
            chart->zoomAt(TrendChart::plotRect(QSizeF(chart->size())).center().x(), 0.5);
        else
            dialog->setMinutes(change.toInt());
        QCOMPARE(dialog->answers(), quint64(0));
        // The whole history is written, 50 402 samples and the restart's gap, which keeps the
        // worker occupied long enough for the window to change first.
        QVERIFY(finish(std::move(busy)) > 50'000);
        // Everything asked before this has been answered once it returns.
        finish(store_->flush());
        // Waiting for the expected count alone would miss one answer too many, so a little more
        // time passes before the exact comparison.
        QVERIFY(waitUntil([&] { return dialog->answers() >= answers; }));
        QTest::qWait(100);
        QCOMPARE(dialog->answers(), answers);
        const QString differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        if (change == "5") {
            QCOMPARE(chart->source(), TrendChart::Source::Memory);
            QCOMPARE(chart->span(), qint64(5 * 60'000));
        }
    }

    void exportWritesTheShownKeysAndWindow_data() {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<int>("pan"); // pixels dragged back first
        QTest::newRow("24 h") << 1440 << 0;
        QTest::newRow("2 h moved back") << 120 << 150;
        QTest::newRow("15 min from memory") << 15 << 0;
    }
    void exportWritesTheShownKeysAndWindow() {
        QFETCH(int, minutes);
        QFETCH(int, pan);
        auto scripted = std::make_unique<ScriptedSave>();
        ScriptedSave* files = scripted.get();
        installFileDialogs(std::move(scripted));
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("t3.csv"));
        files->answers.push_back(path);

        auto dialog = openDialog(minutes, store_.get());
        QVERIFY(dialog);
        TrendChart* chart = dialog->chart();
        if (pan) {
            const QRectF plot = TrendChart::plotRect(QSizeF(chart->size()));
            drag(chart, plot.center(), plot.center() + QPointF(pan, 0));
        }
        // The window is noted before the click; the file must hold exactly this stretch, both ends
        // included.
        const qint64 from = chart->windowStart();
        const qint64 to = chart->windowEnd();
        auto* button = dialog->findChild<QPushButton*>(QStringLiteral("trend-export"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Экспорт CSV…"));
        // The scripted path is returned without suspending, so by the end of the click the export
        // is already under way and the next line can see it.
        button->click();
        // Busy while the store writes: nothing closes the dialog.
        QVERIFY(dialog->exporting());
        QVERIFY(!dialog->cancelAction()->isEnabled());
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        QVERIFY(dialog->isVisible());
        QVERIFY(waitUntil([&] { return !dialog->exporting(); }));
        QVERIFY(dialog->cancelAction()->isEnabled());
        QCOMPARE(files->saved.size(), 1);
        QVERIFY(files->saved.front().suggestedName.startsWith("talvero-t3-"));

        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray bytes = written.readAll();
        // The store's own CSV of the key, mode and window shown.
        HistoryExport request;
        request.keys = {"t3"};
        request.mode = SourceMode::LocalPreview;
        request.from = from;
        request.to = to;
        const QString reference = out.filePath(QStringLiteral("reference.csv"));
        const qint64 rows = finish(store_->exportCsv(request, reference));
        QFile expectedFile(reference);
        QVERIFY(expectedFile.open(QIODevice::ReadOnly));
        QCOMPARE(bytes, expectedFile.readAll());
        qint64 inWindow = 0;
        for (const Sample& sample : samples_)
            inWindow += sample.ms >= from && sample.ms <= to ? 1 : 0;
        // Guards against an empty window, where two equal files would prove nothing. The shortest
        // row has 901 samples: 15 minutes at one a second, with both ends.
        QVERIFY(inWindow > 100);
        // The restart left a gap a second after the first run's last sample.
        const qint64 gap = kRun1To + 1000;
        // Only the day reaches back to the gap, which adds one row: 50 403. The file has one line
        // more than its rows, for the header.
        QCOMPARE(rows, inWindow + (from <= gap && gap <= to ? 1 : 0));
        QCOMPARE(bytes.count('\n'), rows + 1);
        QCOMPARE(dialog->exportMessage(),
                 QStringLiteral("CSV сохранён: %1 • строк: %2").arg(path).arg(rows));
    }

    void aFailedExportSaysWhy() {
        auto scripted = std::make_unique<ScriptedSave>();
        ScriptedSave* files = scripted.get();
        installFileDialogs(std::move(scripted));
        // The folder is never created, so the file cannot be opened for writing.
        files->answers.push_back(folder_.filePath(QStringLiteral("no-such-folder/t3.csv")));
        auto dialog = openDialog(1440, store_.get());
        QVERIFY(dialog);
        dialog->findChild<QPushButton*>(QStringLiteral("trend-export"))->click();
        QVERIFY(waitUntil([&] { return !dialog->exporting(); }));
        QVERIFY2(dialog->exportMessage().startsWith(
                     QStringLiteral("CSV не сохранён. Exception: Не удалось записать файл «")),
                 qPrintable(dialog->exportMessage()));
        QVERIFY(!QFile::exists(folder_.filePath(QStringLiteral("no-such-folder/t3.csv"))));
        QVERIFY(dialog->cancelAction()->isEnabled());

        // Cancelled in the file dialog: nothing is written, nothing is said.
        auto again = openDialog(1440, store_.get());
        files->answers.push_back(std::nullopt);
        again->findChild<QPushButton*>(QStringLiteral("trend-export"))->click();
        // No wait is needed: the cancelled answer comes back within the click, and no export
        // begins.
        QVERIFY(!again->exporting());
        QCOMPARE(again->exportMessage(), QString());
    }

    // Without a history that records, the long ranges say so; the short ones
    // are the trend buffer's as always.
    void anUnavailableHistoryIsSaid_data() {
        QTest::addColumn<bool>("secondCopy");
        QTest::newRow("a second copy records") << true;
        QTest::newRow("no history") << false;
    }
    void anUnavailableHistoryIsSaid() {
        QFETCH(bool, secondCopy);
        // Declared before the dialog so that it is destroyed after it, as the dialog keeps a plain
        // pointer to the store.
        std::unique_ptr<HistoryStore> second;
        if (secondCopy) {
            HistoryStore::Options options;
            options.directory = folder_.path();
            options.clock = [this] { return now_; };
            second = std::make_unique<HistoryStore>(options);
            // store_ still has the same folder open, so the second store ends up reading only. It
            // gets there after a while, hence the wait; its notice is read once the state is
            // reached.
            QVERIFY(waitUntil([&] { return second->state() == HistoryStore::State::Reading; }));
        }
        auto dialog = openDialog(1440, second.get());
        QVERIFY(dialog);
        const QString notice = secondCopy
                                   ? second->notice()
                                   : QStringLiteral("История на диске недоступна: здесь "
                                                    "показываются только последние 30 минут");
        QVERIFY(!notice.isEmpty());
        QCOMPARE(dialog->historyNotice(), notice);
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("trend-history-notice"));
        // Plain text, so that nothing in the notice is taken for markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->isVisible());
        if (!secondCopy)
            QCOMPARE(dialog->figures().front(),
                     QStringLiteral("Сейчас — °C   Мин — °C   Макс — °C"));
        // A second copy still reads what the first recorded.
        if (secondCopy) {
            QVERIFY(settled(*dialog));
            const QString differs = shownAgainstSeries(*dialog, samples_);
            QVERIFY2(differs.isEmpty(), qPrintable(differs));
        }

        // Thirty minutes come from the trend buffer, so the notice goes away and the line is
        // complete with or without a store.
        dialog->findChild<QPushButton*>(QStringLiteral("trend-period-30"))->click();
        QCOMPARE(dialog->historyNotice(), QString());
        QVERIFY(!label->isVisible());
        QCOMPARE(dialog->chart()->source(), TrendChart::Source::Memory);
        QVERIFY(dialog->chart()->hasData());
        const QString differs = shownAgainstSeries(*dialog, samples_);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }
};

// Makes a main with a QApplication, which the widgets need. The include after it brings in the
// code moc generates for the Q_OBJECT class, because that class is declared in a source file and
// not in a header.
QTEST_MAIN(TestTrendDialog)
#include "test_trend_dialog.moc"
