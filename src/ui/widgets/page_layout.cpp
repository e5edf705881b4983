/*
 * Builds the common pieces of a page: labels that show raw text, the heading, the framed panel,
 * the drawing area that scrolls sideways and the wrapping layout. heading() is put together from
 * textLabel() and FlowLayout, and DiagramArea uses textLabel() for its hint. Each resize of a
 * DiagramArea goes through fit(), which sets the child's size and the hint together. FlowLayout
 * measures and places with the same walk, arrange(), so the height it reports is the height it
 * fills.
 */
#include "ui/widgets/page_layout.h"

#include "ui/style/theme.h"

#include <QHelpEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

namespace talvero {

namespace {

// Lives as a child of its widget and shows that widget's tooltips.
class PlainToolTip : public QObject {
public:
    // The widget is also the parent, so the filter lives exactly as long as the widget and nobody
    // has to keep the pointer.
    explicit PlainToolTip(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The parent test also makes the cast below valid: the parent was passed in as a QWidget.
        if (event->type() != QEvent::ToolTip || watched != parent())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const QString tip = widget->toolTip();
        if (tip.isEmpty())
            return false;
        // Escaped and wrapped as a paragraph, so that the tooltip takes it for
        // markup that says exactly this text, line breaks included.
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                           Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal), widget, QRect(),
                           widget->toolTipDuration());
        // Consumed here; passed on, the widget would show its tip itself and guess markup from the
        // raw text.
        return true;
    }
};

} // namespace

void showToolTipAsText(QWidget* widget) {
    // A second call for the same widget still shows one tip: the filter installed last runs first
    // and consumes the event.
    new PlainToolTip(widget);
}

// The label comes back without a parent; the layout it is added to takes it over.
QLabel* textLabel(const QString& text, int pixelSize, const QColor& colour, int weight, bool wrap) {
    auto* label = new QLabel;
    // Set before the text: many of these show what a station, a file or the
    // operator wrote, and a label guesses markup from any text with tags.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(theme::font(pixelSize, static_cast<QFont::Weight>(weight)));
    label->setStyleSheet(theme::colourStyle(colour));
    label->setWordWrap(wrap);
    return label;
}

QWidget* heading(const QString& eyebrow, const QString& title, const QString& subtitle) {
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* line = new QWidget;
    auto* flow = new FlowLayout(line, 10);
    flow->setContentsMargins(0, 0, 0, 0);
    auto* eyebrowLabel = textLabel(eyebrow, 11, theme::kLive, QFont::DemiBold);
    // A changed copy of the label's font, so that the size and weight set by textLabel() stay.
    QFont spaced = eyebrowLabel->font();
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    eyebrowLabel->setFont(spaced);
    eyebrowLabel->setObjectName(QStringLiteral("heading-eyebrow"));
    auto* titleLabel = textLabel(title, 22, theme::kOnSurface, QFont::Bold);
    titleLabel->setObjectName(QStringLiteral("heading-title"));
    // Baselines roughly aligned: the eyebrow sits low next to the large title.
    eyebrowLabel->setContentsMargins(0, 9, 0, 0);
    flow->addWidget(eyebrowLabel);
    flow->addWidget(titleLabel);
    column->addWidget(line);

    auto* subtitleLabel = textLabel(subtitle, 12, theme::kMuted, QFont::Normal, true);
    subtitleLabel->setObjectName(QStringLiteral("heading-subtitle"));
    column->addWidget(subtitleLabel);
    return widget;
}

QWidget* box(QWidget* child) {
    auto* frame = new QFrame;
    // The name ties the style rule to this frame. A plain QFrame selector would also put a border
    // on the labels inside, since QLabel is a QFrame.
    frame->setObjectName(QStringLiteral("box"));
    frame->setStyleSheet(QStringLiteral("QFrame#box { background: %1; border: 1px solid %2;"
                                        " border-radius: 12px; }")
                             .arg(theme::kPanel.name(), theme::kPanelBorder.name()));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(child);
    return frame;
}

// The scroll area owns the child once setWidget() has run; child_ only refers to it.
DiagramArea::DiagramArea(QWidget* child, int height, int minWidth, QWidget* parent)
    : QWidget(parent), child_(child), height_(height), minWidth_(minWidth) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    hint_ =
        textLabel(QStringLiteral("↔ Схему можно прокручивать по горизонтали"), 11, theme::kMuted);
    hint_->setObjectName(QStringLiteral("diagram-scroll-hint"));
    hint_->setVisible(false);
    column->addWidget(hint_);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    // No vertical bar is needed, because setDrawingHeight() makes the area high enough for the
    // whole drawing.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The child's size is set by fit(); a resizable widget would be sized by the scroll area
    // instead.
    scroll_->setWidgetResizable(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_->setWidget(child_);
    column->addWidget(scroll_);
    // Comes last, because it reaches scroll_, hint_ and child_ through fit().
    setDrawingHeight(height);
}

void DiagramArea::setDrawingHeight(int height) {
    height_ = height;
    // Room for the horizontal scroll bar below the drawing.
    scroll_->setFixedHeight(height_ + scroll_->horizontalScrollBar()->sizeHint().height());
    // Gives the child its new height at once, even when the width does not change.
    fit(width());
}

// isHidden() reads the hint's own flag, so the answer also holds before the window is shown, when
// isVisible() would be false.
bool DiagramArea::hintShown() const {
    return !hint_->isHidden();
}

int DiagramArea::childWidth() const {
    return child_->width();
}

void DiagramArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit(event->size().width());
}

// With minWidth 900, a width of 700 shows the hint and keeps the child at 900, 800 hides the hint
// with the child still at 900, and 1000 gives a child of 1000 with nothing to scroll.
void DiagramArea::fit(int width) {
    hint_->setVisible(width < kScrollHintWidth);
    child_->resize(std::max(minWidth_, width), height_);
}

DiagramArea* diagram(QWidget* child, int height, int minWidth) {
    return new DiagramArea(child, height, minWidth);
}

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
    setSpacing(spacing);
}

// QLayout leaves its items to the subclass. Deleting an item drops only the layout's wrapper; a
// widget in it belongs to its parent widget.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

// addWidget() ends here too, with the item it made. The layout owns the item until takeAt() hands
// it out.
void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int FlowLayout::count() const {
    return static_cast<int>(items_.size());
}

// Null outside the range is what Qt expects: it walks a layout by index until it gets null.
// takeAt() keeps the same rule, and the destructor's loop ends by it.
QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

// A dry run: the height of 0 does no harm, since arrange() never reads the height of its
// rectangle.
int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

// The largest single item, not the sum, so the layout may shrink until each item has its own line.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One line of everything: the preferred shape when there is room.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        const QSize hint = item->sizeHint();
        // The gap goes in front of an item once there is some width: 100 and 80 with spacing 10
        // give 190.
        width += hint.width() + (width > 0 ? spacing() : 0);
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    // The base class stores the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Walks the items once and returns the height used, margins included; items move only when `apply`
// is set. With width 200, spacing 8, no margins and items of 90, 90 and 60, all 30 high, the first
// two start at 0 and 98. The third would reach from 196 to 256, so it goes to x 0, y 38, and the
// result is 68.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
        // The item of a hidden widget is empty and takes neither room nor a gap.
        if (item->isEmpty())
            continue;
        QSize hint = item->sizeHint();
        // A wrapped label's size hint guesses a narrower width and so too many
        // lines; at the width it is given, the item knows its real height.
        if (item->hasHeightForWidth())
            hint.setHeight(item->heightForWidth(hint.width()));
        // The first item of a line stays there even when it is too wide, or it would leave an
        // empty line above it. The + 1 is there because QRect::right() is the last column inside,
        // not the edge after it.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += lineHeight + spacing();
            lineHeight = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + spacing();
        lineHeight = std::max(lineHeight, hint.height());
    }
    // y already contains the top margin, as the walk began inside the margins; only the bottom one
    // is missing.
    return y + lineHeight - rect.y() + contentsMargins().bottom();
}

} // namespace talvero
