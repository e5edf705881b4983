#pragma once
// The trend of one reading: its own label as the title, the last 5, 15 or 30
// minutes as a line chart (15 by default) that follows new samples while open,
// and the current value, minimum and maximum of the window. A dialog of the
// client like the others: closes with "Закрыть", Escape or a press outside.
// Opened with open() and awaited (showTrend), never exec(). UI thread only.

#include "ui/widgets/overlay_dialog.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QButtonGroup;
class QLabel;

namespace talvero {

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
    static constexpr int kMinutes[3] = {5, 15, 30};
    static constexpr int kTrendCardWidth = 960;
    static constexpr int kTrendCardHeight = 600;

    TrendDialog(const TrendReading& reading, const TrendBuffer* buffer, QWidget* parent);

    const TrendReading& reading() const { return reading_; }
    TrendChart* chart() const { return chart_; }
    int minutes() const { return minutes_; }
    void setMinutes(int minutes);
    // Current, minimum and maximum per series, as shown.
    QStringList figures() const;

protected:
    // The chosen period. The three periods are one choice and one stop of Tab
    // (an exclusive group), so the keyboard starts on what is chosen, never on
    // a period that Enter or Space would switch to.
    QWidget* firstFocus() const override;

private:
    void refreshFigures();

    TrendReading reading_;
    QPointer<const TrendBuffer> buffer_;
    TrendChart* chart_ = nullptr;
    QButtonGroup* periods_ = nullptr;
    QLabel* mode_ = nullptr;
    std::vector<QLabel*> figures_;
    int minutes_ = kDefaultMinutes;
    std::optional<bool> simulated_; // the colours in use; none before the first refresh
};

// Opens the trend of `reading` over `parent` and waits until it is closed or
// its parent goes away. Never throws.
QCoro::Task<> showTrend(QWidget* parent, TrendReading reading, const TrendBuffer* buffer);

} // namespace talvero
