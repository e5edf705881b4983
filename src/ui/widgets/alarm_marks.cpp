/*
 * Outlines the readings that are in alarm on the attached page without changing the page's own
 * widgets. refresh() turns the alarm model into two colour tables, by card label and by tag key,
 * and asks the watched widgets to repaint when a table changed. scan() finds the cards and
 * drawings of the page and installs this object as their event filter. eventFilter() then lets a
 * widget paint itself and draws the outlines on top.
 */
#include "ui/widgets/alarm_marks.h"

#include "services/alarm_monitor.h"
#include "ui/widgets/alarm_text.h"
#include "ui/widgets/drawing_readings.h"
#include "ui/widgets/reading_frame.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>

namespace talvero {

namespace {

constexpr qreal kMarkOutline = 2.5;

// A pen is centred on its path, so the rectangle is drawn in by half the pen, 1.25, to keep the
// whole stroke inside `rect`; a widget would clip the outer half otherwise.
void drawMark(QPainter& painter, const QRectF& rect, const QColor& colour) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, kMarkOutline));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(
        rect.adjusted(kMarkOutline / 2, kMarkOutline / 2, -kMarkOutline / 2, -kMarkOutline / 2), 6,
        6);
}

} // namespace

AlarmMarks::AlarmMarks(AlarmMonitor* alarms, QObject* parent) : QObject(parent), alarms_(alarms) {
    connect(alarms_, &AlarmMonitor::changed, this, &AlarmMarks::refresh);
    refresh();
}

// Passing null stops the watch: scan() then just empties both lists.
void AlarmMarks::attach(QWidget* page) {
    if (page_)
        page_->removeEventFilter(this);
    page_ = page;
    if (page_)
        page_->installEventFilter(this);
    scan();
}

void AlarmMarks::scan() {
    cards_.clear();
    drawings_.clear();
    if (!page_)
        return;
    // Installing again moves a filter to the front; it is never doubled.
    for (ReadingFrame* card : page_->findChildren<ReadingFrame*>()) {
        card->installEventFilter(this);
        cards_.emplace_back(card);
    }
    // The filter goes on the widget that is painted, not on the DrawingReadings object, which is
    // kept for its rectangles and keys.
    for (DrawingReadings* readings : page_->findChildren<DrawingReadings*>()) {
        readings->drawing()->installEventFilter(this);
        drawings_.emplace_back(readings);
    }
}

QColor AlarmMarks::colourOf(const char* key) const {
    return byKey_.value(QLatin1String(key));
}

QColor AlarmMarks::cardColour(const QString& label) const {
    return byLabel_.value(opensTrend(label));
}

// Both tables are built afresh and compared with the old ones, so a change that moves no colour,
// such as an acknowledgement, costs no repaint.
void AlarmMarks::refresh() {
    QHash<QString, QColor> byLabel;
    QHash<QString, QColor> byKey;
    const AlarmModel& model = alarms_->model();
    for (int key = 0; key < kAlarmKeyCount; ++key) {
        const AlarmSlot& slot = model.slot(key);
        // Marked while the value is past a limit (or missing), whatever its acknowledgement.
        if (slot.state == AlarmState::Shelved || slot.present == AlarmCondition::None)
            continue;
        const QColor colour = alarmColour(slot.present);
        byKey.insert(QLatin1String(alarmKeyName(key)), colour);
        // Labels go through opensTrend() because eventFilter() looks them up by a card's
        // accessible name as it stands; cardColour() wraps its label the same way.
        byLabel.insert(opensTrend(alarmReading(key).label), colour);
    }
    if (byLabel == byLabel_ && byKey == byKey_)
        return;
    // Readings created since the last scan need the filter before the updates below, or their next
    // paint would pass unmarked.
    scan();
    byLabel_ = std::move(byLabel);
    byKey_ = std::move(byKey);
    for (const auto& card : cards_)
        if (card)
            card->update();
    for (const auto& readings : drawings_)
        if (readings)
            readings->drawing()->update();
}

bool AlarmMarks::eventFilter(QObject* watched, QEvent* event) {
    // A page that rebuilt its body lays itself out again: its new readings are found then.
    if (watched == page_ && event->type() == QEvent::LayoutRequest) {
        // Returning false lets the page handle the layout request itself.
        scan();
        return false;
    }
    if (event->type() != QEvent::Paint || (byKey_.isEmpty() && byLabel_.isEmpty()))
        return QObject::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    if (auto* card = qobject_cast<ReadingFrame*>(widget)) {
        const QColor colour = byLabel_.value(card->accessibleName());
        if (!colour.isValid())
            return false;
        // The card paints itself first; the outline goes over its border only.
        watched->event(event);
        QPainter painter(widget);
        drawMark(painter, QRectF(widget->rect()), colour);
        return true;
    }
    for (const auto& readings : drawings_) {
        if (!readings || readings->drawing() != widget)
            continue;
        std::vector<std::pair<QRectF, QColor>> marks;
        // A reading may carry several series. Each one in alarm adds an outline on the same
        // rectangle, so the last one drawn is on top.
        for (const DrawnReading& drawn : readings->readings())
            for (const TrendReading::Series& series : drawn.reading.series)
                if (const QColor colour = byKey_.value(QLatin1String(series.key)); colour.isValid())
                    marks.emplace_back(drawn.rect, colour);
        if (marks.empty())
            return false;
        // Calling event() directly bypasses the event filters, so this does not come back here.
        // The true returned below keeps Qt from delivering the paint again, which would cover the
        // outlines.
        watched->event(event);
        QPainter painter(widget);
        // Widened by 3, the 2.5 wide stroke lies from 0.5 to 3 outside the callout and leaves its
        // text clear.
        for (const auto& [rect, colour] : marks)
            drawMark(painter, rect.adjusted(-3, -3, 3, 3), colour);
        return true;
    }
    return false;
}

} // namespace talvero
