#pragma once
// The line chart of a trend: one or more keys over a window of time, a local
// wall-clock time axis, a value axis in the reading's unit, gaps drawn as gaps.
// The series is drawn as one min/max pair per pixel column, so what a paint
// costs follows the plot's width, never the samples: half an hour or a week.
// The columns come from the trend buffer (the last 30 minutes, decimated at
// each picture) or are supplied by the owner (a query of the history on disk,
// see setColumns()).
//
// The wheel zooms around the pointer, dragging moves the window back in time,
// and a cursor line under the pointer reads the time and value there. With the
// keyboard: + and - zoom around the middle, the arrows move the window by a
// tenth, End brings it back to the live edge. While the window's right edge is
// at the live edge, new samples move it along; once it has been moved back, it
// stays where it was put.
//
// The picture is made again only when one of its keys takes a sample, the
// window is changed or the widget is resized; any other paint (the cursor
// included) shows the picture already made. UI thread only.

#include "model/trend_buffer.h"

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <limits>
#include <optional>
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

// Columns of the window [from, to] redrawn as `count` columns of the window
// [t0, t1]: each lands in the column that holds its middle, and columns that
// land together are merged. Columns outside [t0, t1] are left out.
std::vector<TrendColumn> remapColumns(const std::vector<TrendColumn>& columns, qint64 from,
                                      qint64 to, qint64 t0, qint64 t1, int count);

class TrendChart : public QWidget {
    Q_OBJECT
public:
    struct Series {
        int key; // the trend buffer's index of the key (memory source)
        QColor colour;
        QString name = {}; // before its value in the cursor's readout, when there are several
    };
    enum class Source {
        Memory,   // the trend buffer, decimated at each picture
        Supplied, // columns handed in with setColumns()
    };
    static constexpr int kDefaultSpanMinutes = 15;
    static constexpr qint64 kMinSpanMs = 60'000;
    static constexpr qint64 kMaxSuppliedSpanMs = qint64(7) * 86'400'000;
    // How far back a supplied window may be moved: the history's default retention.
    static constexpr qint64 kSuppliedReachMs = qint64(90) * 86'400'000;
    // One notch of the wheel narrows or widens the window by this factor.
    static constexpr double kZoomStep = 1.25;

    explicit TrendChart(const TrendBuffer* buffer, QWidget* parent = nullptr);

    // What to draw: keys with their colours, values multiplied by `scale`
    // (volts to kilovolts), labelled in `unit` and read out with `decimals`.
    void setSeries(std::vector<Series> series, double scale, const QString& unit);
    void setDecimals(int decimals);
    // The last `ms` of the trend buffer, at the live edge.
    void setSpan(qint64 ms);
    // A window of `ms` at the live edge whose columns the owner supplies; the
    // columns held so far are dropped.
    void showSupplied(qint64 ms);
    Source source() const { return source_; }
    // The columns of `series` (in setSeries' order) over [from, to], as a
    // query of the history answers; they are drawn wherever the window is now.
    void setColumns(qint64 from, qint64 to, std::vector<std::vector<TrendColumn>> columns);

    qint64 span() const { return span_; }
    qint64 windowEnd() const { return end_; }
    qint64 windowStart() const { return end_ - span_; }
    // Whether the window's right edge is at the live edge (it then moves along).
    bool following() const { return following_; }
    // Wall clock, UTC milliseconds; tests and benchmarks set their own.
    void setClock(std::function<qint64()> clock);
    qint64 now() const { return clock_(); }
    // Whether any series has a finite sample in the window.
    bool hasData() const;
    // A note drawn in the plot's corner (the local preview's mark).
    void setNote(const QString& note);

    // The plot's pixel columns at the widget's size: what a query should ask for.
    int columnCount() const;
    // The time at x (widget coordinates) within the window.
    qint64 timeAt(double x) const;
    // Narrows (factor < 1) or widens the window, keeping the time at x where it is.
    void zoomAt(double x, double factor);
    // Puts the window's right edge at `end`, within what there is to see.
    void moveTo(qint64 end);
    // The cursor line at x, or none.
    void setCursorAt(std::optional<double> x);
    // The time and values under the cursor ("14:32:05   46.5 °C"), "" without one.
    QString cursorText() const;
    // What a picture of `size` draws per series, column by column.
    std::vector<std::vector<TrendColumn>> viewColumns(const QSizeF& size) const;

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
    // The operator moved or zoomed the window, or the plot changed its width:
    // supplied columns no longer fit it.
    void viewMoved();
    // The window followed the live edge: supplied columns lack the newest samples.
    void edgeAdvanced();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void bufferChanged();
    void invalidate();
    // Keeps the window within what there is to see; notes whether it is at the live edge.
    void clampWindow(qint64 end);
    qint64 maxSpan() const;
    void paintCursor(QPainter& painter) const;

    QPointer<const TrendBuffer> buffer_;
    std::vector<Series> series_;
    std::vector<quint64> revisions_;
    double scale_ = 1;
    int decimals_ = 1;
    QString unit_;
    QString note_;
    Source source_ = Source::Memory;
    qint64 span_ = kDefaultSpanMinutes * 60'000;
    qint64 end_ = 0;
    bool following_ = true;
    struct Supplied {
        qint64 from = 0;
        qint64 to = 0;
        std::vector<std::vector<TrendColumn>> columns;
    } supplied_;
    std::function<qint64()> clock_;
    std::optional<double> cursorX_;
    std::optional<double> dragX_; // where a drag started
    qint64 dragEnd_ = 0;
    QPixmap picture_;
    bool dirty_ = true;
    quint64 renders_ = 0;
};

} // namespace talvero
