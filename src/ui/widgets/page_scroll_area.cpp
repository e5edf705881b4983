#include "ui/widgets/page_scroll_area.h"

#include <QResizeEvent>
#include <QScrollBar>

namespace talvero {

PageScrollArea::PageScrollArea(QWidget* parent) : QScrollArea(parent) {
    // The area's own bar never shows, so it never takes width from the viewport;
    // it still holds the range, takes the wheel and the scrolling keys.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bar_ = new QScrollBar(Qt::Vertical, this);
    bar_->setObjectName(QStringLiteral("page-scroll-bar"));
    bar_->hide();
    QScrollBar* own = verticalScrollBar();
    connect(own, &QScrollBar::rangeChanged, this, &PageScrollArea::follow);
    connect(own, &QScrollBar::valueChanged, bar_, &QScrollBar::setValue);
    connect(bar_, &QScrollBar::valueChanged, own, &QScrollBar::setValue);
    follow();
}

void PageScrollArea::follow() {
    const QScrollBar* own = verticalScrollBar();
    bar_->setRange(own->minimum(), own->maximum());
    bar_->setSingleStep(own->singleStep());
    // The area sets its page step to the viewport's height, after the range.
    bar_->setPageStep(viewport()->height());
    bar_->setValue(own->value());
    bar_->setVisible(own->maximum() > own->minimum());
    place();
}

void PageScrollArea::place() {
    const QRect area = viewport()->geometry();
    const int width = bar_->sizeHint().width();
    bar_->setGeometry(area.right() + 1 - width, area.top(), width, area.height());
    bar_->raise();
}

void PageScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    follow();
}

} // namespace talvero
