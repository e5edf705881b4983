#include "ui/pages/dashboard_page.h"

#include "ui/widgets/page_layout.h"
#include "ui/shell/theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace talvero {

DrawingWidget::DrawingWidget(const PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName(QStringLiteral("drawing"));
    if (context_.motion)
        connect(context_.motion, &MotionTicks::ticked, this, qOverload<>(&QWidget::update));
}

void DrawingWidget::setPaint(Paint paint) {
    paint_ = std::move(paint);
    update();
}

void DrawingWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), theme::kPanel);
    if (!paint_)
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    const double phase = context_.phase ? context_.phase() : 0.0;
    paint_(painter, QSizeF(size()), phase);
}

} // namespace talvero
