/*
 * Shows a drawing supplied as a function and keeps it moving with the motion clock. Each tick
 * samples a new phase and schedules an update of what changed; paintEvent() later draws at that
 * stored phase, so repaints between ticks agree with each other.
 */
#include "ui/pages/dashboard_page.h"

#include "ui/widgets/page_layout.h"
#include "ui/style/theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace talvero {

DrawingWidget::DrawingWidget(const PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    // Qt no longer clears the background, so paintEvent() must fill the whole area, even with no
    // paint function set.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName(QStringLiteral("drawing"));
    if (context_.motion)
        connect(context_.motion, &MotionTicks::ticked, this, &DrawingWidget::motionTick);
}

void DrawingWidget::setPaint(Paint paint, Damage damage) {
    paint_ = std::move(paint);
    damage_ = std::move(damage);
    update();
}

double DrawingWidget::phase() {
    if (!phase_)
        phase_ = context_.phase ? context_.phase() : 0.0;
    return *phase_;
}

void DrawingWidget::motionTick() {
    // Read before the phase is overwritten, since the damage function needs the old position as
    // well as the new.
    const double from = phase();
    phase_ = context_.phase ? context_.phase() : 0.0;
    if (!paint_)
        return;
    if (!damage_) {
        update();
    } else {
        // Parts outside the visible area are dropped by update() itself.
        const QRegion changed = damage_(QSizeF(size()), from, *phase_);
        if (changed.isEmpty())
            return;
        update(changed);
    }
    if (isVisible())
        context_.motion->drawing();
}

void DrawingWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), theme::kPanel);
    if (!paint_)
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    paint_(painter, QSizeF(size()), phase());
}

} // namespace talvero
