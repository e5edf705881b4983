#pragma once
// The line chart of a trend: one or more keys of the trend buffer over the last
// few minutes, a local wall-clock time axis, a value axis in the reading's unit,
// gaps drawn as gaps. The series is decimated to one min/max pair per pixel
// column, so a paint costs the same for 300 samples or 1 800. The picture is
// made again only when one of its keys takes a sample, the window is changed or
// the widget is resized; any other paint shows the picture already made.
// UI thread only.

#include "model/trend_buffer.h"

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <limits>
#include <vector>

namespace talvero {

// One pixel column of a decimated series: the extremes, the first and the last
// of the finite samples that fall into it.
struct TrendColumn {
    double min = 0;
    double max = 0;
    double first = 0;
    double last = 0;
    bool any = false;    // a finite sample falls into the column
    bool joined = false; // its first sample continues the line of an earlier column
};

// Samples of `key` from t0 (inclusive) to t1 (inclusive) in `columns` equal
// columns. Two finite samples are joined when nothing but time lies between
// them and they are at most TrendBuffer::kJoinLimitMs apart.
std::vector<TrendColumn> decimate(const TrendBuffer& buffer, int key, qint64 t0, qint64 t1,
                                  int columns);

// Current, minimum and maximum of a key within a window; NaN where there is
// none (the current one is the newest sample, a gap when the screen showed "—").
struct TrendStats {
    double current = std::numeric_limits<double>::quiet_NaN();
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
};
TrendStats trendStats(const TrendBuffer& buffer, int key, qint64 t0, qint64 t1);

// "Nice" ticks (1, 2, 2.5 or 5 times a power of ten) that cover [low, high].
struct ValueTicks {
    double low; // the axis range
    double high;
    double step;
    int decimals; // enough to tell the ticks apart
};
ValueTicks valueTicks(double min, double max, int wanted);

class TrendChart : public QWidget {
    Q_OBJECT
public:
    struct Series {
        int key;
        QColor colour;
    };
    static constexpr int kDefaultSpanMinutes = 15;

    explicit TrendChart(const TrendBuffer* buffer, QWidget* parent = nullptr);

    // What to draw: keys with their colours, values multiplied by `scale`
    // (volts to kilovolts) and labelled in `unit`.
    void setSeries(std::vector<Series> series, double scale, const QString& unit);
    // The window's length; the window ends at the clock's time of the last new sample.
    void setSpan(qint64 ms);
    qint64 span() const { return span_; }
    // Wall clock, UTC milliseconds; tests and benchmarks set their own.
    void setClock(std::function<qint64()> clock);
    qint64 windowEnd() const { return end_; }
    // Whether any series has a finite sample in the window.
    bool hasData() const;
    // A note drawn in the plot's corner (the local preview's mark).
    void setNote(const QString& note);

    // The plot area within a chart of `size`.
    static QRectF plotRect(const QSizeF& size);
    // Draws the whole chart into `size` (used by paintEvent and the benchmark).
    void paintChart(QPainter& painter, const QSizeF& size) const;

    // Pictures made so far (a paint that only shows the last picture makes none).
    quint64 renders() const { return renders_; }

    static QString emptyText() { return QStringLiteral("Нет данных за выбранный период"); }

signals:
    // A series took a sample or was emptied; the window has moved.
    void refreshed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void bufferChanged();
    void invalidate();

    QPointer<const TrendBuffer> buffer_;
    std::vector<Series> series_;
    std::vector<quint64> revisions_;
    double scale_ = 1;
    QString unit_;
    QString note_;
    qint64 span_ = kDefaultSpanMinutes * 60'000;
    qint64 end_ = 0;
    std::function<qint64()> clock_;
    QPixmap picture_;
    bool dirty_ = true;
    quint64 renders_ = 0;
};

} // namespace talvero
