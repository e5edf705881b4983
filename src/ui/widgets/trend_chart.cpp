#include "ui/widgets/trend_chart.h"

#include "common/text.h"
#include "ui/style/theme.h"

#include <QDateTime>
#include <QPainter>
#include <QPolygonF>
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
// The second stroke of a line, below the first (see paintChart).
constexpr double kLineDoubling = 0.5;

qint64 wallClock() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Floor division for times that may lie before the epoch.
qint64 floorDiv(qint64 a, qint64 b) {
    return a >= 0 ? a / b : -((-a - 1) / b) - 1;
}

} // namespace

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
            previousFinite = false;
            continue;
        }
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
        stats.current = sample.value;
        if (std::isfinite(sample.value)) {
            stats.min = std::isfinite(stats.min) ? std::min(stats.min, sample.value) : sample.value;
            stats.max = std::isfinite(stats.max) ? std::max(stats.max, sample.value) : sample.value;
        }
    }
    return stats;
}

ValueTicks valueTicks(double min, double max, int wanted) {
    if (!(max > min)) {
        // A flat line sits in the middle of a small range around it.
        const double pad = std::max(std::abs(min) * 0.05, 0.1);
        min -= pad;
        max += pad;
    }
    wanted = std::max(wanted, 1);
    const double raw = (max - min) / wanted;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double factor = norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 2.5 ? 2.5 : norm <= 5 ? 5 : 10;
    const double step = factor * magnitude;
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
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(320, 200);
    end_ = clock_();
    if (buffer_)
        connect(buffer_, &TrendBuffer::changed, this, &TrendChart::bufferChanged);
}

void TrendChart::setSeries(std::vector<Series> series, double scale, const QString& unit) {
    series_ = std::move(series);
    scale_ = scale;
    unit_ = unit;
    invalidate();
}

void TrendChart::setSpan(qint64 ms) {
    span_ = std::clamp<qint64>(ms, 60'000, TrendBuffer::kSpanMs);
    invalidate();
}

void TrendChart::setClock(std::function<qint64()> clock) {
    clock_ = clock ? std::move(clock) : std::function<qint64()>(wallClock);
    invalidate();
}

void TrendChart::setNote(const QString& note) {
    note_ = note;
    invalidate();
}

void TrendChart::invalidate() {
    end_ = clock_();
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
            invalidate();
            return;
        }
    }
}

bool TrendChart::hasData() const {
    if (!buffer_)
        return false;
    for (const Series& series : series_)
        if (std::isfinite(trendStats(*buffer_, series.key, end_ - span_, end_).max))
            return true;
    return false;
}

QRectF TrendChart::plotRect(const QSizeF& size) {
    return QRectF(kLeft, kTop, std::max(1.0, size.width() - kLeft - kRight),
                  std::max(1.0, size.height() - kTop - kBottom));
}

void TrendChart::paintChart(QPainter& painter, const QSizeF& size) const {
    painter.fillRect(QRectF(QPointF(0, 0), size), theme::kPanel);
    const QRectF plot = plotRect(size);
    const qint64 t1 = end_;
    const qint64 t0 = end_ - span_;
    const int columns = std::max(1, int(std::floor(plot.width())));

    std::vector<std::vector<TrendColumn>> decimated;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const Series& series : series_) {
        decimated.push_back(buffer_ ? decimate(*buffer_, series.key, t0, t1, columns)
                                    : std::vector<TrendColumn>(std::size_t(columns)));
        for (const TrendColumn& column : decimated.back())
            if (column.any) {
                low = std::min(low, column.min * scale_);
                high = std::max(high, column.max * scale_);
            }
    }
    if (scale_ < 0)
        std::swap(low, high);
    const bool any = low <= high;

    const QFont labelFont = theme::font(11);
    painter.setFont(labelFont);
    const QFontMetricsF metrics(labelFont);
    const double textHeight = metrics.height();

    // Time axis in local wall-clock time, at whole minutes of the local clock.
    static constexpr std::array<qint64, 6> kIntervals{60'000,  120'000, 300'000,
                                                      600'000, 900'000, 1'800'000};
    qint64 interval = kIntervals.back();
    for (qint64 candidate : kIntervals)
        if (double(span_) / double(candidate) <= plot.width() / kTimeLabelPitch) {
            interval = candidate;
            break;
        }
    const qint64 offset = qint64(QDateTime::fromMSecsSinceEpoch(t1).offsetFromUtc()) * 1000;
    const auto xOf = [&](qint64 ms) {
        return plot.left() + double(ms - t0) * plot.width() / double(span_);
    };
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (qint64 tick = (floorDiv(t0 + offset, interval) + 1) * interval - offset; tick <= t1;
         tick += interval) {
        const double x = std::round(xOf(tick)) + 0.5;
        painter.setPen(kGrid);
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        const QString label =
            QDateTime::fromMSecsSinceEpoch(tick).toString(QStringLiteral("HH:mm"));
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
    const auto yOf = [&](double raw) {
        return plot.bottom() - (raw * scale_ - ticks.low) * plot.height() / range;
    };
    for (int i = 0;; ++i) {
        const double v = ticks.low + i * ticks.step;
        if (v > ticks.high + ticks.step / 2)
            break;
        const double y = std::round(plot.bottom() - (v - ticks.low) * plot.height() / range) + 0.5;
        painter.setPen(kGrid);
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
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
            if (!column.any)
                continue;
            if (!column.joined)
                flush();
            const double x = plot.left() + c + 0.5;
            if (column.min == column.max) {
                line << QPointF(x, yOf(column.first));
            } else if (column.first <= column.last) {
                line << QPointF(x, yOf(column.min)) << QPointF(x, yOf(column.max));
            } else {
                line << QPointF(x, yOf(column.max)) << QPointF(x, yOf(column.min));
            }
        }
        flush();
    }
}

void TrendChart::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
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
}

void TrendChart::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    dirty_ = true;
}

} // namespace talvero
