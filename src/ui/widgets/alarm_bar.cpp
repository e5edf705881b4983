/*
 * Shows the first alarm of the model as a single painted line with a count and an acknowledge
 * button. present() is the entry point: it caches the texts and colours, elide() cuts the line to
 * the width available, and paintEvent() draws only from that cache. Anything that changes the
 * text, the count or the width must therefore run elide() before the next paint. User actions
 * leave as signals; the bar itself does not alter the model.
 */
#include "ui/widgets/alarm_bar.h"

#include "ui/style/theme.h"
#include "ui/widgets/alarm_text.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <algorithm>

namespace talvero {

namespace {

// Dark grounds under the theme's alarm colours, as the status strip has under amber.
const QColor kAlarmGround{0x3A, 0x12, 0x12};
constexpr int kBarSideMargin = 14;
constexpr int kBarGap = 12;

} // namespace

AlarmBar::AlarmBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("alarm-bar"));
    setFont(theme::font(12, QFont::DemiBold));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Ignored horizontally, so a long alarm text cannot widen the window; the height is held to
    // the size hint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Qt skips erasing the background for this widget, which holds only as long as paintEvent()
    // fills the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Тревоги"));
    setAccessibleDescription(QStringLiteral("Enter открывает список тревог"));

    acknowledge_ = new QPushButton(QStringLiteral("Квитировать"), this);
    acknowledge_->setObjectName(QStringLiteral("alarm-bar-acknowledge"));
    acknowledge_->setFont(theme::font(12, QFont::Medium));
    acknowledge_->setCursor(Qt::PointingHandCursor);
    acknowledge_->setFixedHeight(fontMetrics().height() + 6);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kBarSideMargin, 3, kBarSideMargin, 3);
    row->addStretch(1);
    row->addWidget(acknowledge_);
    connect(acknowledge_, &QPushButton::clicked, this, [this] {
        // The key is read at the moment of the click, so the signal names the alarm then on show,
        // and nothing is sent when there is none.
        if (key_ >= 0)
            emit acknowledgeRequested(key_);
    });
    hide();
}

QSize AlarmBar::sizeHint() const {
    // The 6 matches the layout's margins of 3 above and below the button.
    return QSize(400, std::max(fontMetrics().height(), acknowledge_->height()) + 6);
}

QSize AlarmBar::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void AlarmBar::present(const AlarmModel& model) {
    const std::vector<int> keys = model.shownKeys();
    if (keys.empty()) {
        // Resetting the key also makes the next alarm count as a change, even if it is the same
        // one returning.
        key_ = -1;
        text_.clear();
        count_.clear();
        hide();
        return;
    }
    const int key = keys.front();
    const AlarmSlot& slot = model.slot(key);
    const QString text = alarmLine(key, slot) + QStringLiteral(" • ") +
                         alarmStateText(slot.state, slot.shelvedUntil);
    const QString count = QStringLiteral("Тревог: %1").arg(keys.size());
    const QColor colour = alarmColour(slot.condition);
    // The button is disabled only for an alarm that is active and already acknowledged; every
    // other state shown leaves it enabled.
    const bool waiting = slot.state != AlarmState::ActiveAcknowledged;
    acknowledge_->setEnabled(waiting);
    // Repeated calls with the same alarm skip the eliding and repainting. The state is part of the
    // text, so a change that alters its wording gets through.
    if (key != key_ || text != text_ || count != count_ || colour != colour_) {
        key_ = key;
        text_ = text;
        count_ = count;
        colour_ = colour;
        background_ = alarmPriority(slot.condition) >= 2 ? kAlarmGround : theme::kAmberBackground;
        setToolTip(text_);
        elide();
        update();
    }
    show();
}

void AlarmBar::elide() {
    // Room is reckoned from the right edge. With a width of 800, a button of 100 and a count of
    // 70, textRight_ is 800 - 14 - 100 - 12 - 70 - 12 = 592: the text runs from 14 to 592, the
    // count from 604 to 674 and the button from 686. On a very narrow bar textRight_ can turn
    // negative, hence the clamp to 0 where it is used.
    const int countWidth = fontMetrics().horizontalAdvance(count_);
    // The button's place follows from its size hint, whether or not the layout has run yet.
    textRight_ = width() - kBarSideMargin - acknowledge_->sizeHint().width() - kBarGap -
                 countWidth - kBarGap;
    shownText_ =
        fontMetrics().elidedText(text_, Qt::ElideRight, std::max(textRight_ - kBarSideMargin, 0));
}

void AlarmBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

void AlarmBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    painter.setPen(colour_);
    const QRect line(kBarSideMargin, 0, std::max(textRight_ - kBarSideMargin, 0), height());
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, shownText_);
    // The rectangle is wider than needed and reaches past the widget, which does no harm as the
    // count is left-aligned and measured to end before the button.
    painter.drawText(QRect(textRight_ + kBarGap, 0, width(), height()),
                     Qt::AlignLeft | Qt::AlignVCenter, count_);
    if (hasFocus()) {
        painter.setPen(QPen(theme::kLive, 1));
        // A one-pixel outline extends a pixel beyond its rectangle at the right and bottom, so it
        // is drawn one smaller to stay visible.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void AlarmBar::mouseReleaseEvent(QMouseEvent* event) {
    // Dragging off the bar before releasing cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit opened();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void AlarmBar::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        emit opened();
        return;
    // Other keys go to the base class, so they can still reach the parent widget.
    default:
        QWidget::keyPressEvent(event);
    }
}

} // namespace talvero
