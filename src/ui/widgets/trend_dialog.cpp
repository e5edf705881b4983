/*
 * Shows the trend of one reading in an overlay dialog: period buttons, a chart, a line of current,
 * minimum and maximum per series, and a CSV export of the window on view. fromHistory() picks
 * between two data paths. On one the chart draws from the trend buffer and refreshFigures() works
 * out the figures from that same buffer; on the other query() fetches columns and figures together
 * from the history store. ask() keeps queries from overlapping, and generation_ tells an answer
 * for the present window from an outdated one. The coroutines can outlive the dialog, so they test
 * a QPointer after an await before they touch a member.
 */
#include "ui/widgets/trend_dialog.h"

#include "common/failures.h"
#include "common/text.h"
#include "model/trend_buffer.h"
#include "services/history_store.h"
#include "ui/style/theme.h"
#include "ui/widgets/file_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/trend_chart.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <limits>

namespace talvero {

namespace {

// The simulation's lines are amber, like the status strip that names it, so
// that they are never taken for live data.
const QColor kLiveColours[2] = {theme::kLive, theme::kNote};
const QColor kSimulatedColours[2] = {theme::kAmber, theme::kSalmon};

// No mode gives an empty line. PlainMqtt leaves the switch and takes the final return, as would a
// value the switch doesn't list.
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

QString periodText(int minutes) {
    switch (minutes) {
    case 120:
        return QStringLiteral("2 ч");
    case 480:
        return QStringLiteral("8 ч");
    case 1440:
        return QStringLiteral("24 ч");
    case 10080:
        return QStringLiteral("7 дней");
    }
    return QStringLiteral("%1 мин").arg(minutes);
}

QString periodName(int minutes) {
    switch (minutes) {
    case 120:
        return QStringLiteral("Последние 2 часа");
    case 480:
        return QStringLiteral("Последние 8 часов");
    case 1440:
        return QStringLiteral("Последние 24 часа");
    case 10080:
        return QStringLiteral("Последние 7 дней");
    }
    return QStringLiteral("Последние %1 минут").arg(minutes);
}

// The fields are filled by position, so the order here must follow TrendColumn's declaration. The
// first four are all doubles: swapping two of them would still compile and draw wrong lines.
TrendColumn chartColumn(const HistoryColumn& column) {
    return {column.min, column.max, column.first, column.last, column.any, column.joined};
}

} // namespace

// The chart's signals are connected only after the labels their handlers write to exist, and the
// closing refreshFigures() fills those labels for the first time. The history may be null; the
// dialog then still works from the trend buffer.
TrendDialog::TrendDialog(const TrendReading& reading, const TrendBuffer* buffer, QWidget* parent,
                         HistoryStore* history)
    : OverlayDialog(parent, reading.title, true), reading_(reading), buffer_(buffer),
      history_(history) {
    setObjectName(QStringLiteral("trend-dialog"));
    setAccessibleName(QStringLiteral("Тренд: ") + reading_.title);
    setCardWidth(kTrendCardWidth);
    setCardHeight(kTrendCardHeight);
    // The chosen period stands out from the others.
    setStyleSheet(QStringLiteral("QPushButton:checked { background: rgba(71, 222, 189, 0.28);"
                                 " border-color: %1; color: #FFFFFF; }")
                      .arg(theme::kLive.name()));

    periods_ = new QButtonGroup(this);
    periods_->setExclusive(true);
    for (int minutes : kMinutes) {
        auto* button = new QPushButton(periodText(minutes));
        button->setObjectName(QStringLiteral("trend-period-%1").arg(minutes));
        button->setCheckable(true);
        button->setChecked(minutes == minutes_);
        button->setAccessibleName(periodName(minutes));
        // The button's id is its period in minutes, so idClicked hands setMinutes() the value
        // directly and periods_->button(minutes) finds the button again.
        periods_->addButton(button, minutes);
        header()->addWidget(button, 0, Qt::AlignTop);
    }
    connect(periods_, &QButtonGroup::idClicked, this, &TrendDialog::setMinutes);

    mode_ = textLabel(QString(), 12, theme::kMuted);
    mode_->setObjectName(QStringLiteral("trend-mode"));
    content()->addWidget(mode_);

    // The store's own words, which may name a folder: plain text.
    notice_ = textLabel(QString(), 12, theme::kAmber, QFont::Normal, true);
    notice_->setObjectName(QStringLiteral("trend-history-notice"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->hide();
    content()->addWidget(notice_);

    chart_ = new TrendChart(buffer, this);
    chart_->setDecimals(reading_.decimals);
    chart_->setSpan(qint64(minutes_) * 60'000);
    content()->addWidget(chart_, 1);

    // One label per series, in the order of reading_.series. The rest of the code relies on
    // figures_[i] belonging to series i.
    for (std::size_t i = 0; i < reading_.series.size(); ++i) {
        auto* figures = textLabel(QString(), 14, theme::kOnSurface, QFont::Medium);
        figures->setObjectName(QStringLiteral("trend-figures"));
        // Several series carry a coloured mark before their (escaped) name.
        figures->setTextFormat(reading_.series.size() > 1 ? Qt::RichText : Qt::PlainText);
        figures->setTextInteractionFlags(Qt::TextSelectableByMouse);
        figures_.push_back(figures);
        content()->addWidget(figures);
    }

    // A path and the system's reason: plain text.
    message_ = textLabel(QString(), 12, theme::kMuted, QFont::Normal, true);
    message_->setObjectName(QStringLiteral("trend-export-message"));
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_->hide();
    content()->addWidget(message_);

    export_ = addAction(QStringLiteral("Экспорт CSV…"));
    export_->setObjectName(QStringLiteral("trend-export"));
    export_->setProperty("kind", "outlined");
    // The returned task is dropped: the export runs on by itself and reports its outcome in
    // message_.
    connect(export_, &QPushButton::clicked, this, [this] { exportShown(); });

    QPushButton* close = addCancelAction(QStringLiteral("Закрыть"));
    close->setObjectName(QStringLiteral("trend-close"));
    // Outlined, as the trend has always shown it: it has no primary action
    // for a filled button to stand out from.
    close->setProperty("kind", "outlined");

    connect(chart_, &TrendChart::refreshed, this, &TrendDialog::refreshFigures);
    connect(chart_, &TrendChart::viewMoved, this, &TrendDialog::windowMoved);
    connect(chart_, &TrendChart::edgeAdvanced, this, &TrendDialog::ask);
    if (history_)
        connect(history_, &HistoryStore::stateChanged, this, &TrendDialog::refreshNotice);
    refreshFigures();
}

QWidget* TrendDialog::firstFocus() const {
    return periods_->button(minutes_);
}

// Without a buffer, or before it has a mode, queries and exports ask for the plain MQTT lines.
SourceMode TrendDialog::shownMode() const {
    if (buffer_ && buffer_->mode())
        return *buffer_->mode();
    return SourceMode::PlainMqtt;
}

// Minutes that are not in kMinutes are ignored. A call from code also checks the matching button;
// this doesn't come back here, because idClicked reports clicks and not setChecked().
void TrendDialog::setMinutes(int minutes) {
    if (std::find(std::begin(kMinutes), std::end(kMinutes), minutes) == std::end(kMinutes))
        return;
    minutes_ = minutes;
    if (QAbstractButton* button = periods_->button(minutes); button && !button->isChecked())
        button->setChecked(true);
    // Whatever was asked for the range before no longer counts.
    ++generation_;
    refreshNotice();
    if (fromHistory()) {
        chart_->showSupplied(qint64(minutes) * 60'000);
        if (!history_) {
            // Nothing will answer: the figures of the range left behind go.
            const double none = std::numeric_limits<double>::quiet_NaN();
            for (std::size_t i = 0; i < figures_.size(); ++i)
                figures_[i]->setText(
                    figureText(i, none, none, none, shownMode() == SourceMode::LocalPreview));
        }
        ask();
    } else {
        chart_->setSpan(qint64(minutes) * 60'000);
    }
}

// True when nothing is pending for the chosen window. After a failed query shownGeneration_ stays
// behind generation_, so this remains false until a later answer is accepted.
bool TrendDialog::settled() const {
    return !fromHistory() || !history_ ||
           (!asking_ && !askAgain_ && shownGeneration_ == generation_);
}

// Raising the generation makes an answer still under way count as outdated. edgeAdvanced is
// connected to ask() directly instead: the window has only followed the live edge, so an answer
// under way is still worth showing while a newer one is fetched.
void TrendDialog::windowMoved() {
    ++generation_;
    ask();
}

void TrendDialog::ask() {
    if (!fromHistory())
        return;
    // Requests made during a query collapse into one. If the window moves five times while
    // generation 7 is being answered, that answer is dropped and a single query for generation 12
    // follows.
    if (asking_) {
        askAgain_ = true;
        return;
    }
    query();
}

QCoro::Task<> TrendDialog::query() {
    QPointer<TrendDialog> self(this);
    QPointer<HistoryStore> store = history_;
    // Leaves before asking_ is set; otherwise the flag would stay true and block every later
    // ask().
    if (!store)
        co_return;
    // The generation, mode and window are copied before the await, because all of them can change
    // while the store works. The answer is later compared with these copies.
    const quint64 asked = generation_;
    const SourceMode mode = shownMode();
    const qint64 from = chart_->windowStart();
    const qint64 to = chart_->windowEnd();
    const int columns = chart_->columnCount();
    std::vector<HistoryRange> ranges;
    for (const TrendReading::Series& series : reading_.series)
        ranges.push_back({series.key, mode, from, to, columns});
    asking_ = true;
    std::vector<HistoryColumns> answers;
    bool answered = false;
    // A failure is only logged here, so that the code below still clears asking_ and starts a
    // query that was waiting.
    try {
        answers = co_await store->columns(std::move(ranges));
        answered = true;
    } catch (const std::exception& error) {
        qWarning("Trend: the history did not answer: %s", error.what());
    }
    if (!self)
        co_return;
    // Both flags are cleared before ask() is called. With asking_ still true, ask() would only set
    // askAgain_ again and no query would start.
    asking_ = false;
    if (askAgain_) {
        askAgain_ = false;
        ask();
    }
    // Only an answer for the window still chosen counts.
    if (!answered || asked != generation_ || !fromHistory() || mode != shownMode() ||
        answers.size() != reading_.series.size())
        co_return;
    std::vector<std::vector<TrendColumn>> shown;
    for (const HistoryColumns& answer : answers) {
        std::vector<TrendColumn>& series = shown.emplace_back();
        series.reserve(answer.columns.size());
        for (const HistoryColumn& column : answer.columns)
            series.push_back(chartColumn(column));
    }
    ++answers_;
    shownGeneration_ = asked;
    // The columns go in with the window they were asked for, not the present one, which may have
    // followed the live edge since. The chart places them by time.
    chart_->setColumns(from, to, std::move(shown));
    const bool simulated = mode == SourceMode::LocalPreview;
    for (std::size_t i = 0; i < answers.size(); ++i)
        figures_[i]->setText(
            figureText(i, answers[i].current, answers[i].min, answers[i].max, simulated));
}

void TrendDialog::refreshFigures() {
    const std::optional<SourceMode> mode = buffer_ ? buffer_->mode() : std::optional<SourceMode>();
    const bool simulated = mode == SourceMode::LocalPreview;
    mode_->setText(modeText(mode));

    std::vector<TrendChart::Series> series;
    // A missing buffer gives key -1. The two colours alternate, so a third series would share the
    // colour of the first.
    for (std::size_t i = 0; i < reading_.series.size(); ++i)
        series.push_back({buffer_ ? buffer_->indexOf(reading_.series[i].key) : -1,
                          (simulated ? kSimulatedColours : kLiveColours)[i % 2],
                          reading_.series[i].name});
    // simulated_ must be updated before the chart is touched: the nested call then finds no
    // difference and goes on to the figures. Left until later, it would enter this branch again
    // and again. The return is right because that nested call has already done the rest.
    if (simulated_ != simulated) {
        // Both refresh the chart, which calls back here with the colours in place.
        simulated_ = simulated;
        chart_->setNote(simulated ? QStringLiteral("СИМУЛЯЦИЯ") : QString());
        chart_->setSeries(std::move(series), reading_.scale, reading_.unit);
        // Another source mode: the history's lines of that mode are another series.
        if (fromHistory())
            windowMoved();
        return;
    }
    // The history's figures come with its answers.
    if (fromHistory())
        return;

    // The figures cover exactly the window drawn, both ends included: at 15 minutes, t0 is 900 000
    // ms before t1. Without a buffer the stats stay NaN.
    const qint64 t1 = chart_->windowEnd();
    const qint64 t0 = t1 - chart_->span();
    for (std::size_t i = 0; i < reading_.series.size(); ++i) {
        const int key = buffer_ ? buffer_->indexOf(reading_.series[i].key) : -1;
        const TrendStats stats = buffer_ ? trendStats(*buffer_, key, t0, t1) : TrendStats{};
        figures_[i]->setText(figureText(i, stats.current, stats.min, stats.max, simulated));
    }
}

// Values arrive unscaled and are multiplied here: 10 500 with a scale of 0.001 reaches number() as
// 10.5. NaN stays NaN through the multiplication.
QString TrendDialog::figureText(std::size_t i, double current, double min, double max,
                                bool simulated) const {
    const QString unit = QStringLiteral(" ") + reading_.unit;
    const auto shown = [&](double v) {
        return number(reading_.decimals, v * reading_.scale) + unit;
    };
    QString text =
        QStringLiteral("Сейчас %1   Мин %2   Макс %3").arg(shown(current), shown(min), shown(max));
    // This must agree with the text format chosen in the constructor: markup is added only when
    // there are several series, and only those labels are rich text. The name is escaped so that a
    // "<" in it is shown and not parsed.
    if (reading_.series.size() > 1) {
        const QColor colour = (simulated ? kSimulatedColours : kLiveColours)[i % 2];
        text = QStringLiteral("<span style=\"color:%1\">●</span> %2:   %3")
                   .arg(colour.name(), reading_.series[i].name.toHtmlEscaped(), text);
    }
    return text;
}

// Runs when the period changes and when the store changes state. A period drawn from memory, or a
// store in any other state, leaves the text empty, which hides the label.
void TrendDialog::refreshNotice() {
    QString text;
    if (fromHistory()) {
        if (!history_)
            text = QStringLiteral("История на диске недоступна: здесь показываются только "
                                  "последние 30 минут");
        else if (history_->state() == HistoryStore::State::Stopped ||
                 history_->state() == HistoryStore::State::Reading)
            text = history_->notice();
    }
    notice_->setText(text);
    notice_->setVisible(!text.isEmpty());
}

QString TrendDialog::historyNotice() const {
    return notice_->text();
}

QString TrendDialog::exportMessage() const {
    return message_->text();
}

// Repeating the current state does nothing, so the failure path may call this even when the export
// never began. The focus is held before the buttons are disabled, since Qt takes it from a
// disabled widget, and given back only once they can accept it again.
void TrendDialog::setExporting(bool exporting) {
    if (exporting == exporting_)
        return;
    exporting_ = exporting;
    if (exporting)
        holdFocus();
    // Busy: nothing closes the dialog or starts another export meanwhile.
    cancelAction()->setEnabled(!exporting);
    export_->setEnabled(!exporting);
    for (QAbstractButton* button : periods_->buttons())
        button->setEnabled(!exporting);
    if (!exporting)
        returnFocus();
}

QCoro::Task<> TrendDialog::exportShown() {
    if (exporting_)
        co_return;
    QPointer<TrendDialog> self(this);
    QString failure;
    try {
        // The window and mode are read before the file dialog opens. The live edge may move on
        // while the operator picks a name, but the file holds what was on view at the click.
        const qint64 from = chart_->windowStart();
        const qint64 to = chart_->windowEnd();
        const SourceMode mode = shownMode();
        HistoryExport request;
        for (const TrendReading::Series& series : reading_.series)
            request.keys.emplace_back(series.key);
        request.mode = mode;
        request.from = from;
        request.to = to;
        // The name carries the first series' key and the window's start in local time.
        const QString suggested =
            QStringLiteral("talvero-%1-%2.csv")
                .arg(
                    QString::fromLatin1(reading_.series.empty() ? "trend"
                                                                : reading_.series.front().key),
                    QDateTime::fromMSecsSinceEpoch(from).toString(QStringLiteral("yyyyMMdd-HHmm")));
        SaveFileRequest save{
            QStringLiteral("Экспорт CSV"), suggested, {QStringLiteral("CSV (*.csv)")}};
        const std::optional<QString> path = co_await fileDialogs().saveFile(this, std::move(save));
        // No path means the operator cancelled: nothing is written and no message appears.
        if (!self || !path)
            co_return;
        // The store is looked up after the file dialog, as it may have gone while that was open.
        // The Failure lands in the catch below and is shown like any other export error.
        QPointer<HistoryStore> store = history_;
        if (!store)
            throw Failure(QStringLiteral("История на диске недоступна"));
        setExporting(true);
        const qint64 rows = co_await store->exportCsv(std::move(request), *path);
        if (!self)
            co_return;
        setExporting(false);
        message_->setStyleSheet(theme::colourStyle(theme::kMuted));
        message_->setText(QStringLiteral("CSV сохранён: %1 • строк: %2")
                              .arg(QDir::toNativeSeparators(*path))
                              .arg(rows));
        message_->show();
        co_return;
    } catch (const std::exception& error) {
        failure = textForm(error);
    }
    // The exception may arrive after the dialog was destroyed, so self is tested here too.
    if (!self)
        co_return;
    setExporting(false);
    message_->setStyleSheet(theme::colourStyle(theme::kSalmon));
    message_->setText(QStringLiteral("CSV не сохранён. ") + failure);
    message_->show();
}

// With several series these strings include the markup that figureText() adds.
QStringList TrendDialog::figures() const {
    QStringList result;
    for (const QLabel* label : figures_)
        result << label->text();
    return result;
}

// The reading is taken by value so that it lives in the coroutine and not with the caller. The
// parent may delete the dialog while it is awaited, hence the QPointer. deleteLater() leaves the
// deletion to the event loop, so that it doesn't happen under a handler of the dialog still
// running.
QCoro::Task<> showTrend(QWidget* parent, TrendReading reading, const TrendBuffer* buffer,
                        HistoryStore* history) {
    try {
        QPointer<TrendDialog> dialog = new TrendDialog(reading, buffer, parent, history);
        dialog->open();
        co_await awaitDialog(dialog);
        if (dialog)
            dialog->deleteLater();
    } catch (const std::exception& error) {
        qWarning("Trend: %s", error.what());
    }
}

} // namespace talvero
