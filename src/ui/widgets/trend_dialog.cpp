#include "ui/widgets/trend_dialog.h"

#include "common/text.h"
#include "model/trend_buffer.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/trend_chart.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace talvero {

namespace {

// The simulation's lines are amber, like the status strip that names it, so
// that they are never taken for live data.
const QColor kLiveColours[2] = {theme::kLive, theme::kNote};
const QColor kSimulatedColours[2] = {theme::kAmber, theme::kSalmon};

QString modeText(std::optional<SourceMode> mode) {
    if (!mode)
        return QString();
    switch (*mode) {
    case SourceMode::LocalPreview:
        return QStringLiteral("СИМУЛЯЦИЯ • локальный просмотр, не данные оборудования • "
                              "местное время");
    case SourceMode::NetworkDemo:
        return QStringLiteral("LINUX DEMO / MQTT • местное время");
    case SourceMode::PlainMqtt:
        break;
    }
    return QStringLiteral("ДАННЫЕ MQTT • местное время");
}

} // namespace

TrendDialog::TrendDialog(const TrendReading& reading, const TrendBuffer* buffer, QWidget* parent)
    : OverlayDialog(parent, reading.title, true), reading_(reading), buffer_(buffer) {
    setObjectName(QStringLiteral("trend-dialog"));
    setAccessibleName(QStringLiteral("Тренд: ") + reading_.title);
    setCardWidth(kTrendCardWidth);
    setCardHeight(kTrendCardHeight);
    // The chosen period stands out from the other two.
    setStyleSheet(QStringLiteral("QPushButton:checked { background: rgba(71, 222, 189, 0.28);"
                                 " border-color: %1; color: #FFFFFF; }")
                      .arg(theme::kLive.name()));

    periods_ = new QButtonGroup(this);
    periods_->setExclusive(true);
    for (int minutes : kMinutes) {
        auto* button = new QPushButton(QStringLiteral("%1 мин").arg(minutes));
        button->setObjectName(QStringLiteral("trend-period-%1").arg(minutes));
        button->setCheckable(true);
        button->setChecked(minutes == minutes_);
        button->setAccessibleName(QStringLiteral("Последние %1 минут").arg(minutes));
        periods_->addButton(button, minutes);
        header()->addWidget(button, 0, Qt::AlignTop);
    }
    connect(periods_, &QButtonGroup::idClicked, this, &TrendDialog::setMinutes);

    mode_ = textLabel(QString(), 12, theme::kMuted);
    mode_->setObjectName(QStringLiteral("trend-mode"));
    content()->addWidget(mode_);

    chart_ = new TrendChart(buffer, this);
    chart_->setSpan(qint64(minutes_) * 60'000);
    content()->addWidget(chart_, 1);

    for (std::size_t i = 0; i < reading_.series.size(); ++i) {
        auto* figures = textLabel(QString(), 14, theme::kOnSurface, QFont::Medium);
        figures->setObjectName(QStringLiteral("trend-figures"));
        // Several series carry a coloured mark before their (escaped) name.
        figures->setTextFormat(reading_.series.size() > 1 ? Qt::RichText : Qt::PlainText);
        figures->setTextInteractionFlags(Qt::TextSelectableByMouse);
        figures_.push_back(figures);
        content()->addWidget(figures);
    }

    QPushButton* close = addCancelAction(QStringLiteral("Закрыть"));
    close->setObjectName(QStringLiteral("trend-close"));
    // Outlined, as the trend has always shown it: it has no primary action
    // for a filled button to stand out from.
    close->setProperty("kind", "outlined");

    connect(chart_, &TrendChart::refreshed, this, &TrendDialog::refreshFigures);
    refreshFigures();
}

QWidget* TrendDialog::firstFocus() const {
    return periods_->button(minutes_);
}

void TrendDialog::setMinutes(int minutes) {
    if (std::find(std::begin(kMinutes), std::end(kMinutes), minutes) == std::end(kMinutes))
        return;
    minutes_ = minutes;
    if (QAbstractButton* button = periods_->button(minutes); button && !button->isChecked())
        button->setChecked(true);
    chart_->setSpan(qint64(minutes) * 60'000);
}

void TrendDialog::refreshFigures() {
    const std::optional<SourceMode> mode = buffer_ ? buffer_->mode() : std::optional<SourceMode>();
    const bool simulated = mode == SourceMode::LocalPreview;
    mode_->setText(modeText(mode));

    std::vector<TrendChart::Series> series;
    for (std::size_t i = 0; i < reading_.series.size(); ++i)
        series.push_back({buffer_ ? buffer_->indexOf(reading_.series[i].key) : -1,
                          (simulated ? kSimulatedColours : kLiveColours)[i % 2]});
    if (simulated_ != simulated) {
        // Both refresh the chart, which calls back here with the colours in place.
        simulated_ = simulated;
        chart_->setNote(simulated ? QStringLiteral("СИМУЛЯЦИЯ") : QString());
        chart_->setSeries(std::move(series), reading_.scale, reading_.unit);
        return;
    }

    const qint64 t1 = chart_->windowEnd();
    const qint64 t0 = t1 - chart_->span();
    const QString unit = QStringLiteral(" ") + reading_.unit;
    for (std::size_t i = 0; i < reading_.series.size(); ++i) {
        const int key = buffer_ ? buffer_->indexOf(reading_.series[i].key) : -1;
        const TrendStats stats = buffer_ ? trendStats(*buffer_, key, t0, t1) : TrendStats{};
        const auto shown = [&](double v) {
            return number(reading_.decimals, v * reading_.scale) + unit;
        };
        QString text = QStringLiteral("Сейчас %1   Мин %2   Макс %3")
                           .arg(shown(stats.current), shown(stats.min), shown(stats.max));
        if (reading_.series.size() > 1) {
            const QColor colour = (simulated ? kSimulatedColours : kLiveColours)[i % 2];
            text = QStringLiteral("<span style=\"color:%1\">●</span> %2:   %3")
                       .arg(colour.name(), reading_.series[i].name.toHtmlEscaped(), text);
        }
        figures_[i]->setText(text);
    }
}

QStringList TrendDialog::figures() const {
    QStringList result;
    for (const QLabel* label : figures_)
        result << label->text();
    return result;
}

QCoro::Task<> showTrend(QWidget* parent, TrendReading reading, const TrendBuffer* buffer) {
    try {
        QPointer<TrendDialog> dialog = new TrendDialog(reading, buffer, parent);
        dialog->open();
        co_await awaitDialog(dialog);
        if (dialog)
            dialog->deleteLater();
    } catch (const std::exception& error) {
        qWarning("Trend: %s", error.what());
    }
}

} // namespace talvero
