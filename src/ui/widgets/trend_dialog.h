#pragma once
// The trend of one reading: its own label as the title, a line chart of the
// last 5, 15 or 30 minutes from the trend buffer in memory (15 by default) or of
// the last 2 h, 8 h, 24 h or 7 days from the history on disk, that follows new
// samples while its right edge is at the live edge, and the current value,
// minimum and maximum of the window. The chart zooms and pans (see
// trend_chart.h); "Экспорт CSV…" writes the keys and window shown through the
// history's CSV writer. A dialog of the client like the others: closes with
// "Закрыть", Escape or a press outside, never while it writes a file. Opened
// with open() and awaited (showTrend), never exec(). UI thread only.
//
// The history is asked off the UI thread, one query at a time. An answer
// counts only while the window it was asked for is still the one chosen (the
// same range, zoom and position): a late answer changes nothing.

#include "model/source_mode.h"
#include "ui/widgets/overlay_dialog.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <limits>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QButtonGroup;
class QLabel;
class QPushButton;

namespace talvero {

class HistoryStore;
class TrendBuffer;
class TrendChart;

// What a trend shows: one or more tag keys of the trend buffer in one unit.
struct TrendReading {
    struct Series {
        const char* key; // tag key
        QString name;    // shown next to its figures when there is more than one series
    };
    QString title;    // the reading's own label, e.g. "T3 • Большой, пер."
    QString unit;     // "°C", "об/мин", "кВ" ...
    int decimals = 1; // as the page writes the reading
    double scale = 1; // buffer values to the unit (volts to kilovolts)
    std::vector<Series> series;
};

class TrendDialog : public OverlayDialog {
    Q_OBJECT
public:
    static constexpr int kDefaultMinutes = 15;
    // The ranges offered, in minutes; up to kMemoryMinutes they come from the
    // trend buffer, longer ones from the history.
    static constexpr int kMinutes[7] = {5, 15, 30, 120, 480, 1440, 10080};
    static constexpr int kMemoryMinutes = 30;
    static constexpr int kTrendCardWidth = 960;
    static constexpr int kTrendCardHeight = 600;

    // `history` may be null (then the long ranges say there is none) and may
    // go away while the dialog is open.
    TrendDialog(const TrendReading& reading, const TrendBuffer* buffer, QWidget* parent,
                HistoryStore* history = nullptr);

    const TrendReading& reading() const { return reading_; }
    TrendChart* chart() const { return chart_; }
    int minutes() const { return minutes_; }
    void setMinutes(int minutes);
    // Current, minimum and maximum per series, as shown.
    QStringList figures() const;
    // Why the long ranges show less than they might, "" when nothing is amiss.
    QString historyNotice() const;
    // The line under the chart after an export, "" before one.
    QString exportMessage() const;
    // Whether an export is being written (the dialog cannot be closed meanwhile).
    bool exporting() const { return exporting_; }
    // Answers of the history applied to the chart so far.
    quint64 answers() const { return answers_; }
    // Whether the chart shows what the history holds for the window chosen
    // (always, for the ranges from memory or without a history).
    bool settled() const;
    // The source mode whose samples are shown.
    SourceMode shownMode() const;

protected:
    // The chosen period. The periods are one choice and one stop of Tab (an
    // exclusive group), so the keyboard starts on what is chosen, never on a
    // period that Enter or Space would switch to.
    QWidget* firstFocus() const override;

private:
    void refreshFigures();
    QString figureText(std::size_t series, double current, double min, double max,
                       bool simulated) const;
    void refreshNotice();
    // A new window: answers to earlier questions no longer count.
    void windowMoved();
    // Asks the history for the window shown, unless a question is on its way
    // (then once more when it is answered).
    void ask();
    QCoro::Task<> query();
    QCoro::Task<> exportShown();
    void setExporting(bool exporting);
    bool fromHistory() const { return minutes_ > kMemoryMinutes; }

    TrendReading reading_;
    QPointer<const TrendBuffer> buffer_;
    QPointer<HistoryStore> history_;
    TrendChart* chart_ = nullptr;
    QButtonGroup* periods_ = nullptr;
    QLabel* mode_ = nullptr;
    QLabel* notice_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* export_ = nullptr;
    std::vector<QLabel*> figures_;
    int minutes_ = kDefaultMinutes;
    std::optional<bool> simulated_; // the colours in use; none before the first refresh
    quint64 generation_ = 0;        // of the window shown; an answer counts for its own only
    quint64 shownGeneration_ = std::numeric_limits<quint64>::max();
    bool asking_ = false;
    bool askAgain_ = false;
    quint64 answers_ = 0;
    bool exporting_ = false;
};

// Opens the trend of `reading` over `parent` and waits until it is closed or
// its parent goes away. `history` may be null. Never throws.
QCoro::Task<> showTrend(QWidget* parent, TrendReading reading, const TrendBuffer* buffer,
                        HistoryStore* history = nullptr);

} // namespace talvero
