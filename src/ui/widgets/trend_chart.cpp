/*
 * Draws time series as a chart that can be dragged, zoomed and read under a cursor line. The
 * samples come either from a TrendBuffer or as columns handed in through setColumns; viewColumns
 * brings both to one column per pixel. Changes of the window pass through clampWindow and then
 * invalidate, which marks the picture stale; paintEvent renders picture_ again when needed and
 * lays the cursor over it. viewMoved and edgeAdvanced report window changes to the outside.
 * revisions_ must keep one entry per series, which invalidate restores.
 */
#include "ui/widgets/trend_chart.h"

#include "common/text.h"
#include "ui/style/theme.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace talvero {

namespace {

const QColor kGrid{0x24, 0x3A, 0x50};
// Room around the plot: value labels on the left, the unit and a note on top,
// time labels below.
constexpr double kLeft = 62, kTop = 24, kRight = 14, kBottom = 26;
// Time labels need about this many pixels each.
constexpr double kTimeLabelPitch = 84;
// Grid lines of the time axis fall on these intervals of the local clock.
constexpr std::array<qint64, 14> kTimeIntervals{
    10'000,    30'000,    60'000,    120'000,    300'000,    600'000,    900'000,
    1'800'000, 3'600'000, 7'200'000, 10'800'000, 21'600'000, 43'200'000, 86'400'000};
// More than this many hours in a window: times carry their date.
constexpr qint64 kDatedSpanMs = 2 * 3'600'000;
// The second stroke of a line, below the first (see paintChart).
constexpr double kLineDoubling = 0.5;

qint64 wallClock() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Floor division for times that may lie before the epoch.
qint64 floorDiv(qint64 a, qint64 b) {
    // Plain division rounds towards zero; with b = 10, -1 and -10 give -1 here and -11 gives -2.
    return a >= 0 ? a / b : -((-a - 1) / b) - 1;
}

} // namespace

// Reduces the samples of one key between t0 and t1 to one column per pixel, each with its first,
// last, lowest and highest value, so a short spike survives however many samples share a column.
// The result holds max(columns, 0) entries even for an unknown key or an empty window; columns
// without a finite sample keep `any` unset.
std::vector<TrendColumn> decimate(const TrendBuffer& buffer, int key, qint64 t0, qint64 t1,
                                  int columns) {
    std::vector<TrendColumn> result(std::size_t(std::max(columns, 0)));
    if (columns <= 0 || t1 <= t0 || key < 0 || key >= buffer.keyCount())
        return result;
    const double columnsPerMs = double(columns) / double(t1 - t0);
    const int count = buffer.size(key);
    bool previousFinite = false;
    qint64 previousMs = 0;
    for (int i = buffer.lowerBound(key, t0); i < count; ++i) {
        const TrendBuffer::Sample& sample = buffer.at(key, i);
        if (sample.ms > t1)
            break;
        if (!std::isfinite(sample.value)) {
            // A non-finite sample marks a gap: if the next finite one opens a new column, that
            // column is not joined to the line.
            previousFinite = false;
            continue;
        }
        // A sample exactly at t1 would land one past the end: over 0 to 1000 ms in 10 columns, 250
        // falls in column 2 and 1000 in column 10, which becomes 9.
        const int c = std::min(columns - 1, int(double(sample.ms - t0) * columnsPerMs));
        TrendColumn& column = result[std::size_t(c)];
        if (!column.any) {
            column.any = true;
            column.min = column.max = column.first = sample.value;
            // The previous finite sample lies in an earlier column.
            column.joined = previousFinite && sample.ms - previousMs <= TrendBuffer::kJoinLimitMs;
        } else {
            column.min = std::min(column.min, sample.value);
            column.max = std::max(column.max, sample.value);
        }
        column.last = sample.value;
        previousFinite = true;
        previousMs = sample.ms;
    }
    return result;
}

TrendStats trendStats(const TrendBuffer& buffer, int key, qint64 t0, qint64 t1) {
    TrendStats stats;
    if (key < 0 || key >= buffer.keyCount())
        return stats;
    const int count = buffer.size(key);
    for (int i = buffer.lowerBound(key, t0); i < count; ++i) {
        const TrendBuffer::Sample& sample = buffer.at(key, i);
        if (sample.ms > t1)
            break;
        // current follows each sample, finite or not, so a window that ends in a gap reports a
        // non-finite current value while min and max cover the finite ones.
        stats.current = sample.value;
        if (std::isfinite(sample.value)) {
            stats.min = std::isfinite(stats.min) ? std::min(stats.min, sample.value) : sample.value;
            stats.max = std::isfinite(stats.max) ? std::max(stats.max, sample.value) : sample.value;
        }
    }
    return stats;
}

// Moves columns supplied for `from` to `to` onto `count` columns of the window t0 to t1, so
// columns already delivered can follow a drag or a zoom. Each source column is placed by its
// middle: 4 columns over 0 to 1000 have middles 125, 375, 625 and 875; for a window of 500 to 1500
// in 4 columns the last two go to columns 0 and 1 and the others drop out.
std::vector<TrendColumn> remapColumns(const std::vector<TrendColumn>& columns, qint64 from,
                                      qint64 to, qint64 t0, qint64 t1, int count) {
    std::vector<TrendColumn> result(std::size_t(std::max(count, 0)));
    if (count <= 0 || t1 <= t0 || to <= from || columns.empty())
        return result;
    const double msPerColumn = double(to - from) / double(columns.size());
    const double columnsPerMs = double(count) / double(t1 - t0);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const TrendColumn& column = columns[i];
        if (!column.any)
            continue;
        const double middle = double(from) + (double(i) + 0.5) * msPerColumn;
        if (middle < double(t0) || middle > double(t1))
            continue;
        const int c = std::min(count - 1, int((middle - double(t0)) * columnsPerMs));
        TrendColumn& target = result[std::size_t(c)];
        if (!target.any) {
            // Sources come in time order, so the first one brings `first` and `joined`, and later
            // ones widen the range and replace `last`.
            target = column;
        } else {
            target.min = std::min(target.min, column.min);
            target.max = std::max(target.max, column.max);
            target.last = column.last;
        }
    }
    return result;
}

// Picks a round step of 1, 2, 2.5 or 5 times a power of ten and widens the range to whole steps.
// For 0 to 7 with 4 wanted, raw is 1.75, the step is 2 and the axis runs from 0 to 8 with no
// decimals.
ValueTicks valueTicks(double min, double max, int wanted) {
    if (!(max > min)) {
        // A flat line sits in the middle of a small range around it.
        const double pad = std::max(std::abs(min) * 0.05, 0.1);
        min -= pad;
        max += pad;
    }
    wanted = std::max(wanted, 1);
    // The padding above keeps raw positive for a flat line, which log10 needs.
    const double raw = (max - min) / wanted;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double factor = norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 2.5 ? 2.5 : norm <= 5 ? 5 : 10;
    const double step = factor * magnitude;
    // Counts the decimals the step needs: 0.25 becomes 2.5, then 25, so two. The tolerance absorbs
    // rounding in the product, and six is the limit.
    int decimals = 0;
    while (decimals < 6) {
        const double scaled = step * std::pow(10.0, decimals);
        if (std::abs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled))
            break;
        ++decimals;
    }
    return {std::floor(min / step) * step, std::ceil(max / step) * step, step, decimals};
}

TrendChart::TrendChart(const TrendBuffer* buffer, QWidget* parent)
    : QWidget(parent), buffer_(buffer), clock_(wallClock) {
    setObjectName(QStringLiteral("trend-chart"));
    // Qt does not clear the background under this attribute, so paintEvent() has to cover the
    // whole widget; paintChart() starts by filling it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(320, 200);
    // The cursor line follows the pointer without a button held.
    setMouseTracking(true);
    // The keyboard zooms and moves the window as the wheel and a drag do.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("График тренда"));
    end_ = clock_();
    if (buffer_)
        connect(buffer_, &TrendBuffer::changed, this, &TrendChart::bufferChanged);
}

void TrendChart::setSeries(std::vector<Series> series, double scale, const QString& unit) {
    series_ = std::move(series);
    scale_ = scale;
    unit_ = unit;
    // invalidate() also rebuilds revisions_ for the new series; bufferChanged() indexes it by
    // series.
    invalidate();
}

void TrendChart::setDecimals(int decimals) {
    // For the cursor text; the axis labels take their decimals from valueTicks().
    decimals_ = std::clamp(decimals, 0, 6);
}

void TrendChart::setSpan(qint64 ms) {
    source_ = Source::Memory;
    supplied_ = {};
    span_ = std::clamp<qint64>(ms, kMinSpanMs, TrendBuffer::kSpanMs);
    following_ = true;
    invalidate();
}

void TrendChart::showSupplied(qint64 ms) {
    source_ = Source::Supplied;
    // Drops columns supplied for an earlier view, so the chart is empty until setColumns()
    // delivers new ones.
    supplied_ = {};
    span_ = std::clamp<qint64>(ms, kMinSpanMs, kMaxSuppliedSpanMs);
    following_ = true;
    invalidate();
}

void TrendChart::setColumns(qint64 from, qint64 to, std::vector<std::vector<TrendColumn>> columns) {
    // Columns that arrive after setSpan() has switched back to the buffer are dropped.
    if (source_ != Source::Supplied)
        return;
    supplied_ = {from, to, std::move(columns)};
    dirty_ = true;
    update();
    emit refreshed();
}

qint64 TrendChart::maxSpan() const {
    return source_ == Source::Memory ? TrendBuffer::kSpanMs : kMaxSuppliedSpanMs;
}

void TrendChart::setClock(std::function<qint64()> clock) {
    clock_ = clock ? std::move(clock) : std::function<qint64()>(wallClock);
    invalidate();
}

void TrendChart::setNote(const QString& note) {
    note_ = note;
    invalidate();
}

// Brings span_ and end_ into the range the source can show, with the end no later than the clock
// and the window's start within reach of it. With live at 1000, a reach of 600 and a span of 100,
// the end may lie from 500 to 1000. following_ is derived here from whether the end has reached
// live.
void TrendChart::clampWindow(qint64 end) {
    const qint64 live = clock_();
    const qint64 reach = source_ == Source::Memory ? TrendBuffer::kSpanMs : kSuppliedReachMs;
    // Comes before end_, whose lower bound depends on the span.
    span_ = std::clamp<qint64>(span_, kMinSpanMs, maxSpan());
    // min() keeps the lower bound from passing live when the span exceeds the reach, as std::clamp
    // needs ordered bounds.
    end_ = std::clamp(end, std::min(live, live - reach + span_), live);
    following_ = end_ >= live;
}

// Refits the window, records the revisions now shown and asks for a repaint. A window that is not
// following is clamped too, so one left standing is pushed forward once its start falls out of
// reach.
void TrendChart::invalidate() {
    clampWindow(following_ ? clock_() : end_);
    revisions_.clear();
    for (const Series& series : series_)
        revisions_.push_back(buffer_ && series.key >= 0 && series.key < buffer_->keyCount()
                                 ? buffer_->revision(series.key)
                                 : 0);
    dirty_ = true;
    update();
    emit refreshed();
}

void TrendChart::bufferChanged() {
    if (!buffer_)
        return;
    // Only a sample of one of our keys moves the picture; other keys' do not.
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const int key = series_[i].key;
        if (key >= 0 && key < buffer_->keyCount() && buffer_->revision(key) != revisions_[i]) {
            // Read first, since invalidate() sets following_ anew through clampWindow().
            const bool advanced = following_;
            invalidate();
            if (advanced && source_ == Source::Supplied)
                emit edgeAdvanced();
            // One changed key is enough: invalidate() has recorded the revisions of all series.
            return;
        }
    }
}

void TrendChart::moveTo(qint64 end) {
    const qint64 before = end_;
    const bool wasFollowing = following_;
    clampWindow(end);
    // A move that the limits cancel leaves the window as it was, so it causes no repaint and no
    // signal.
    if (end_ == before && following_ == wasFollowing)
        return;
    invalidate();
    emit viewMoved();
}

// Scales the span by `factor` while the time under x keeps its place, as far as clampWindow()
// allows. With span 1000, end 5000 and x a quarter across, the pinned time is 4250; factor 2 gives
// span 2000 and end 4250 + 1500 = 5750, which is then limited to live.
void TrendChart::zoomAt(double x, double factor) {
    if (!(factor > 0))
        return;
    const QRectF plot = plotRect(QSizeF(size()));
    const double share = std::clamp((x - plot.left()) / plot.width(), 0.0, 1.0);
    // Taken before span_ changes, because timeAt() reads it.
    const qint64 pinned = timeAt(x);
    const qint64 span =
        std::clamp<qint64>(std::llround(double(span_) * factor), kMinSpanMs, maxSpan());
    if (span == span_)
        return;
    span_ = span;
    clampWindow(pinned + std::llround((1 - share) * double(span)));
    invalidate();
    emit viewMoved();
}

qint64 TrendChart::timeAt(double x) const {
    const QRectF plot = plotRect(QSizeF(size()));
    const double share = std::clamp((x - plot.left()) / plot.width(), 0.0, 1.0);
    return end_ - span_ + std::llround(share * double(span_));
}

int TrendChart::columnCount() const {
    return std::max(1, int(std::floor(plotRect(QSizeF(size())).width())));
}

bool TrendChart::hasData() const {
    if (source_ == Source::Supplied) {
        for (const auto& columns : supplied_.columns)
            for (const TrendColumn& column : columns)
                if (column.any)
                    return true;
        return false;
    }
    if (!buffer_)
        return false;
    for (const Series& series : series_)
        if (std::isfinite(trendStats(*buffer_, series.key, end_ - span_, end_).max))
            return true;
    return false;
}

// The plot is at least one unit wide and high, so the divisions by its width and height elsewhere
// never meet a zero.
QRectF TrendChart::plotRect(const QSizeF& size) {
    return QRectF(kLeft, kTop, std::max(1.0, size.width() - kLeft - kRight),
                  std::max(1.0, size.height() - kTop - kBottom));
}

// Gives one vector per series, in series order, each with one entry per whole pixel of plot width.
// paintChart() and cursorText() index the columns without testing the vector's size and rely on
// that; a series with no supplied columns or no buffer gets blank ones.
std::vector<std::vector<TrendColumn>> TrendChart::viewColumns(const QSizeF& size) const {
    const int columns = std::max(1, int(std::floor(plotRect(size).width())));
    const qint64 t1 = end_;
    const qint64 t0 = end_ - span_;
    std::vector<std::vector<TrendColumn>> result;
    for (std::size_t s = 0; s < series_.size(); ++s) {
        if (source_ == Source::Supplied)
            result.push_back(s < supplied_.columns.size()
                                 ? remapColumns(supplied_.columns[s], supplied_.from, supplied_.to,
                                                t0, t1, columns)
                                 : std::vector<TrendColumn>(std::size_t(columns)));
        else
            result.push_back(buffer_ ? decimate(*buffer_, series_[s].key, t0, t1, columns)
                                     : std::vector<TrendColumn>(std::size_t(columns)));
    }
    return result;
}

void TrendChart::paintChart(QPainter& painter, const QSizeF& size) const {
    painter.fillRect(QRectF(QPointF(0, 0), size), theme::kPanel);
    const QRectF plot = plotRect(size);
    const qint64 t1 = end_;
    const qint64 t0 = end_ - span_;
    const int columns = std::max(1, int(std::floor(plot.width())));

    const std::vector<std::vector<TrendColumn>> decimated = viewColumns(size);
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const auto& series : decimated)
        for (const TrendColumn& column : series)
            if (column.any) {
                low = std::min(low, column.min * scale_);
                high = std::max(high, column.max * scale_);
            }
    if (scale_ < 0)
        std::swap(low, high);
    const bool any = low <= high;

    const QFont labelFont = theme::font(11);
    painter.setFont(labelFont);
    const QFontMetricsF metrics(labelFont);
    const double textHeight = metrics.height();

    // Time axis in local wall-clock time, at whole intervals of the local clock.
    qint64 interval = kTimeIntervals.back();
    // Takes the shortest interval that leaves each label its pitch: a plot 840 wide has room for
    // 10, so an hour is cut every 10 minutes (6 labels) rather than every 5 (12). If none fits, a
    // day remains.
    for (qint64 candidate : kTimeIntervals)
        if (double(span_) / double(candidate) <= plot.width() / kTimeLabelPitch) {
            interval = candidate;
            break;
        }
    const qint64 offset = qint64(QDateTime::fromMSecsSinceEpoch(t1).offsetFromUtc()) * 1000;
    const auto xOf = [&](qint64 ms) {
        return plot.left() + double(ms - t0) * plot.width() / double(span_);
    };
    const QString timeFormat =
        interval < 60'000 ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm");
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The first whole interval of local time after t0, turned back into UTC. At UTC+3 with 6-hour
    // steps and t0 = 0, local time is 3 h, the next boundary is 6 h, and the tick lies at 3 h UTC.
    qint64 tick = (floorDiv(t0 + offset, interval) + 1) * interval - offset;
    // A window holds at most a few dozen ticks; the bound only guards the loop.
    for (int n = 0; tick <= t1 && n < 1000; tick += interval, ++n) {
        // The half puts a one-pixel line on the pixel's centre.
        const double x = std::round(xOf(tick)) + 0.5;
        painter.setPen(kGrid);
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(tick);
        // Midnight names its day.
        const bool midnight =
            interval >= 3'600'000 && local.time().hour() == 0 && local.time().minute() == 0;
        const QString label = local.toString(midnight ? QStringLiteral("dd.MM") : timeFormat);
        const double width = metrics.horizontalAdvance(label);
        painter.setPen(theme::kMuted);
        painter.drawText(QPointF(std::clamp(x - width / 2, plot.left(), size.width() - width),
                                 plot.bottom() + 6 + metrics.ascent()),
                         label);
    }
    painter.setPen(kGrid);
    painter.drawLine(plot.bottomLeft(), plot.bottomRight());

    if (!note_.isEmpty()) {
        painter.setPen(theme::kAmber);
        painter.drawText(QPointF(plot.right() - metrics.horizontalAdvance(note_),
                                 (kTop - textHeight) / 2 + metrics.ascent()),
                         note_);
    }
    if (!unit_.isEmpty()) {
        painter.setPen(theme::kMuted);
        painter.drawText(QPointF(6, (kTop - textHeight) / 2 + metrics.ascent()), unit_);
    }

    if (!any) {
        QFont emptyFont = theme::font(14, QFont::Medium);
        painter.setFont(emptyFont);
        painter.setPen(theme::kMuted);
        painter.drawText(plot, Qt::AlignCenter, emptyText());
        return;
    }
    const int wanted = std::clamp(int(plot.height() / 60), 2, 8);
    const ValueTicks ticks = valueTicks(low, high, wanted);
    const double range = ticks.high - ticks.low;
    // Takes an unscaled column value; the ticks are already scaled.
    const auto yOf = [&](double raw) {
        return plot.bottom() - (raw * scale_ - ticks.low) * plot.height() / range;
    };
    for (int i = 0;; ++i) {
        // Computed from the index so that rounding does not add up; the half step of slack below
        // keeps the top line from being lost to it.
        const double v = ticks.low + i * ticks.step;
        if (v > ticks.high + ticks.step / 2)
            break;
        const double y = std::round(plot.bottom() - (v - ticks.low) * plot.height() / range) + 0.5;
        painter.setPen(kGrid);
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        // A tick meant to be zero can come out as a tiny value, possibly negative, and could then
        // print with a minus sign.
        const QString label = number(ticks.decimals, std::abs(v) < ticks.step / 1e6 ? 0.0 : v);
        painter.setPen(theme::kMuted);
        painter.drawText(QRectF(0, y - textHeight / 2, plot.left() - 8, textHeight),
                         Qt::AlignRight | Qt::AlignVCenter, label);
    }

    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setClipRect(plot.adjusted(-2, -2, 2, 2));
    QPolygonF line;
    line.reserve(columns * 2);
    for (std::size_t s = 0; s < series_.size(); ++s) {
        const QColor colour = series_[s].colour;
        // A cosmetic one-pixel pen takes the rasterizer's fast path (a wide
        // pen's stroker costs ten times more over 1 800 points); drawn twice,
        // half a pixel apart, it reads as a line of about two pixels.
        QPen pen(colour, 1.0);
        pen.setCosmetic(true);
        const auto flush = [&] {
            if (line.size() == 1) {
                // A lone sample between gaps still shows, as a dot.
                painter.setPen(Qt::NoPen);
                painter.setBrush(colour);
                painter.drawEllipse(line.front(), 1.8, 1.8);
            } else if (line.size() > 1) {
                painter.setPen(pen);
                painter.setBrush(Qt::NoBrush);
                painter.drawPolyline(line);
                painter.drawPolyline(line.translated(0, kLineDoubling));
            }
            line.clear();
        };
        const std::vector<TrendColumn>& columnsOf = decimated[s];
        for (int c = 0; c < columns; ++c) {
            const TrendColumn& column = columnsOf[std::size_t(c)];
            // An empty column does not break the line; a column with `joined` unset does, so
            // sparse samples stay connected.
            if (!column.any)
                continue;
            if (!column.joined)
                flush();
            const double x = plot.left() + c + 0.5;
            if (column.min == column.max) {
                line << QPointF(x, yOf(column.first));
            } else if (column.first <= column.last) {
                // Low and high are added in the order of the movement: a column going from 2 to 5
                // within a range of 1 to 6 adds 1, then 6.
                line << QPointF(x, yOf(column.min)) << QPointF(x, yOf(column.max));
            } else {
                line << QPointF(x, yOf(column.max)) << QPointF(x, yOf(column.min));
            }
        }
        // The last stretch has no following gap to end it.
        flush();
    }
}

void TrendChart::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // The picture is rendered at device pixels: 400 by 200 at ratio 1.5 gives 600 by 300. Cursor
    // moves and focus changes leave dirty_ alone and so reuse it.
    if (dirty_ || picture_.size() != pixels || picture_.devicePixelRatio() != ratio) {
        picture_ = QPixmap(pixels);
        picture_.setDevicePixelRatio(ratio);
        QPainter painter(&picture_);
        paintChart(painter, QSizeF(size()));
        ++renders_;
        dirty_ = false;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture_);
    paintCursor(painter);
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(theme::kLive, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

void TrendChart::setCursorAt(std::optional<double> x) {
    const QRectF plot = plotRect(QSizeF(size()));
    if (x && (*x < plot.left() || *x >= plot.right()))
        x.reset();
    if (x == cursorX_)
        return;
    cursorX_ = x;
    update();
}

QString TrendChart::cursorText() const {
    if (!cursorX_)
        return QString();
    const QSizeF area(size());
    const QRectF plot = plotRect(area);
    const auto columns = viewColumns(area);
    const int count = std::max(1, int(std::floor(plot.width())));
    // With the plot starting at 62, a pointer at 72.3 reads column 10, the same one that
    // paintChart() draws there.
    const int c = std::clamp(int(std::floor(*cursorX_ - plot.left())), 0, count - 1);
    // The middle of the column under the pointer, to the second.
    const qint64 ms = end_ - span_ + qint64((double(c) + 0.5) * double(span_) / double(count));
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    QString text = local.toString(span_ > kDatedSpanMs ? QStringLiteral("dd.MM HH:mm:ss")
                                                       : QStringLiteral("HH:mm:ss"));
    const QString unit = unit_.isEmpty() ? QString() : QStringLiteral(" ") + unit_;
    for (std::size_t s = 0; s < series_.size() && s < columns.size(); ++s) {
        const TrendColumn& column = columns[s][std::size_t(c)];
        QString value;
        if (!column.any)
            value = number(decimals_, std::numeric_limits<double>::quiet_NaN());
        else if (column.min == column.max)
            value = number(decimals_, column.min * scale_);
        else
            // Several samples share the column: their range.
            value = number(decimals_, std::min(column.min, column.max) * scale_) +
                    QStringLiteral("…") +
                    number(decimals_, std::max(column.min, column.max) * scale_);
        text += QStringLiteral("   ");
        if (series_.size() > 1 && !series_[s].name.isEmpty())
            text += series_[s].name + QStringLiteral(" ");
        text += value + unit;
    }
    return text;
}

void TrendChart::paintCursor(QPainter& painter) const {
    if (!cursorX_)
        return;
    const QRectF plot = plotRect(QSizeF(size()));
    const double x = std::floor(*cursorX_) + 0.5;
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(theme::kOnSurface, 1, Qt::DashLine));
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));

    const QString text = cursorText();
    const QFont font = theme::font(12, QFont::Medium);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const QSizeF box(metrics.horizontalAdvance(text) + 16, metrics.height() + 8);
    // Beside the line, on the side with room; never past the plot's edges.
    double left = x + 8;
    if (left + box.width() > plot.right())
        left = x - 8 - box.width();
    left = std::max(plot.left(), left);
    const QRectF frame(QPointF(left, plot.top() + 4), box);
    painter.setPen(kGrid);
    painter.setBrush(theme::kPanel);
    painter.drawRect(frame);
    painter.setPen(theme::kOnSurface);
    painter.drawText(frame, Qt::AlignCenter, text);
}

void TrendChart::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    dirty_ = true;
    // The width decides the column count, so supplied columns may no longer fit it; the buffer is
    // read afresh at each render.
    if (event->oldSize().width() != event->size().width() && source_ == Source::Supplied)
        emit viewMoved();
}

void TrendChart::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton ||
        !plotRect(QSizeF(size())).contains(event->position())) {
        QWidget::mousePressEvent(event);
        return;
    }
    dragX_ = event->position().x();
    // The drag is measured from this end, so rounding in single moves does not add up.
    dragEnd_ = end_;
    setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void TrendChart::mouseMoveEvent(QMouseEvent* event) {
    const double x = event->position().x();
    if (dragX_ && (event->buttons() & Qt::LeftButton)) {
        // The paper moves with the pointer: to the right is back in time.
        const double msPerPixel = double(span_) / plotRect(QSizeF(size())).width();
        // 600 s across 600 pixels is 1000 ms per pixel, so 30 pixels to the right end the window
        // 30 s earlier.
        moveTo(dragEnd_ - std::llround((x - *dragX_) * msPerPixel));
    }
    setCursorAt(x);
    event->accept();
}

void TrendChart::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragX_) {
        dragX_.reset();
        unsetCursor();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void TrendChart::wheelEvent(QWheelEvent* event) {
    // angleDelta() counts 120 per notch of a common wheel; finer devices give fractions, which
    // pow() below takes as they are. A purely horizontal scroll is left to the parent.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches == 0) {
        event->ignore();
        return;
    }
    // Away from the operator (up) narrows the window, as maps do.
    zoomAt(event->position().x(), std::pow(kZoomStep, -notches));
    event->accept();
}

void TrendChart::keyPressEvent(QKeyEvent* event) {
    const double middle = plotRect(QSizeF(size())).center().x();
    switch (event->key()) {
    case Qt::Key_Plus:
    // The plus sign shares this key on many keyboards, so zooming in works without Shift.
    case Qt::Key_Equal:
        zoomAt(middle, 1 / kZoomStep);
        break;
    case Qt::Key_Minus:
        zoomAt(middle, kZoomStep);
        break;
    case Qt::Key_Left:
        moveTo(end_ - span_ / 10);
        break;
    case Qt::Key_Right:
        moveTo(end_ + span_ / 10);
        break;
    case Qt::Key_End:
        moveTo(clock_());
        break;
    default:
        // Escape, Tab and Enter belong to the dialog.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TrendChart::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The focus frame is drawn over the picture, so an update without dirty_ is enough.
    update();
}

void TrendChart::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void TrendChart::leaveEvent(QEvent* event) {
    // No hover moves arrive once the pointer is outside, so the cursor line has to be cleared
    // here.
    setCursorAt(std::nullopt);
    QWidget::leaveEvent(event);
}

} // namespace talvero
