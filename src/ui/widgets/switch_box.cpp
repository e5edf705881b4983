/*
 * Paints a check box as a sliding switch with its caption beside it, where sizeHint reserves the
 * room that paintEvent fills, so both work from the same track and gap constants.
 */
#include "ui/widgets/switch_box.h"

#include "ui/style/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace talvero {

SwitchBox::SwitchBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setCursor(Qt::PointingHandCursor);
}

QSize SwitchBox::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return QSize(kTrackWidth + kGap + metrics.horizontalAdvance(text()) + 4,
                 std::max(kTrackHeight + 4, metrics.height() + 4));
}

bool SwitchBox::hitButton(const QPoint& point) const {
    // The whole widget, caption and gaps included, takes the click, since the style's own
    // check-box area need not match the track drawn here.
    return rect().contains(point);
}

void SwitchBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const QRectF track(1, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
    const qreal radius = kTrackHeight / 2.0;
    painter.setPen(QPen(on ? theme::kLive : theme::kMuted, 1.5));
    painter.setBrush(on ? theme::kLive : QColor(Qt::transparent));
    // Inset by half the 1.5 pen, so the outline stays inside the track.
    painter.drawRoundedRect(track.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
    // The knob is 14 wide when on and 10 when off. On, it spans 20 to 34 of a track ending at 37;
    // off, 6 to 16 of a track starting at 1. The margins of 3 and 5 match those above and below
    // it.
    const qreal knob = on ? kTrackHeight - 6 : kTrackHeight - 10;
    const qreal x = on ? track.right() - 3 - knob : track.left() + 5;
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? QColor(0x00, 0x38, 0x2E) : theme::kMuted);
    painter.drawEllipse(QRectF(x, track.center().y() - knob / 2, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(theme::kLive, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    }
    painter.setPen(isEnabled() ? theme::kOnSurface : theme::kMuted);
    painter.setFont(font());
    painter.drawText(QRectF(track.right() + kGap, 0, width() - track.right() - kGap, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace talvero
