/*
 * Draws plain text wrapped to the widget's width and lets the mouse, the keyboard and a context
 * menu select and copy it. Painting, hit testing and height queries share one layout_ through
 * layoutAt, which breaks the lines again when the width asked for differs from the last, so code
 * that reads lines must call layoutAt(width()) first. The selection is the pair anchor_ and
 * position_, equal when nothing is selected, and it indexes text_ and the layout alike.
 */
#include "ui/widgets/selectable_text.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

namespace talvero {

namespace {

// The layout breaks lines at U+2028 only; it stands one for one for "\n", so
// positions in the layout are positions in the text.
QString layoutText(const QString& text) {
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return shown;
}

} // namespace

SelectableText::SelectableText(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Key events reach the widget once a click has given it focus, which the copy and select-all
    // keys need.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    {
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout_.setTextOption(option);
    }
    layout_.setCacheEnabled(true);
    colour_ = palette().color(QPalette::WindowText);
}

void SelectableText::setText(const QString& text) {
    if (text == text_)
        return;
    text_ = text;
    anchor_ = position_ = 0;
    layout_.setText(layoutText(text_));
    layout_.setFont(font());
    // The lines and heights belong to the old text: -1 makes layoutAt() break lines again, and the
    // cached heights must go with it.
    layoutWidth_ = -1;
    heights_.clear();
    setAccessibleName(text_);
    updateGeometry();
    update();
}

void SelectableText::setColour(const QColor& colour) {
    if (colour == colour_)
        return;
    colour_ = colour;
    update();
}

QString SelectableText::selectedText() const {
    // position_ lies before anchor_ after a leftward drag: anchor 5 and position 2 give the 3
    // characters from 2. Taking them from text_ yields newlines rather than the layout's line
    // separators.
    const int from = std::min(anchor_, position_);
    return text_.mid(from, std::abs(position_ - anchor_));
}

void SelectableText::selectAll() {
    anchor_ = 0;
    position_ = int(text_.size());
    update();
}

void SelectableText::clearSelection() {
    anchor_ = position_ = 0;
    update();
}

int SelectableText::layoutAt(int width) const {
    // At least one pixel, so a negative width cannot match the -1 that marks the lines as stale.
    width = std::max(width, 1);
    if (width == layoutWidth_)
        return layoutHeight_;
    qreal y = 0;
    layout_.beginLayout();
    for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout_.endLayout();
    layoutWidth_ = width;
    // Rounded up, so a fractional last line is not cut: 2 lines of 15.3 give 31.
    layoutHeight_ = int(std::ceil(y));
    return layoutHeight_;
}

int SelectableText::heightForWidth(int width) const {
    width = std::max(width, 1);
    for (const auto& [known, height] : heights_)
        if (known == width)
            return height;
    // This leaves layout_ broken at the width asked for, which may not be the widget's own;
    // paintEvent() and positionAt() lay it out again at width().
    const int height = layoutAt(width);
    if (heights_.size() >= 4)
        heights_.removeFirst();
    heights_.append({width, height});
    return height;
}

QSize SelectableText::sizeHint() const {
    // Laying the text out costs a shaping pass; layouts ask for the hint often
    // and take the height from heightForWidth anyway.
    const int lines = layoutWidth_ > 0 ? 0 : int(text_.count(QLatin1Char('\n'))) + 1;
    // lines is 0 once the text is laid out, and the real height is used; before that, a text with
    // one newline is estimated at 2 lines of font spacing.
    return QSize(fontMetrics().averageCharWidth() * 40,
                 lines ? lines * fontMetrics().lineSpacing() : layoutHeight_);
}

QSize SelectableText::minimumSizeHint() const {
    return QSize(fontMetrics().averageCharWidth() * 4, fontMetrics().height());
}

void SelectableText::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        layout_.setFont(font());
        // Another font moves the line breaks, so the lines and heights found with the old one are
        // dropped.
        layoutWidth_ = -1;
        heights_.clear();
        updateGeometry();
    }
}

void SelectableText::paintEvent(QPaintEvent*) {
    layoutAt(width());
    QPainter painter(this);
    painter.setPen(colour_);
    QList<QTextLayout::FormatRange> selections;
    if (anchor_ != position_) {
        QTextLayout::FormatRange selection;
        selection.start = std::min(anchor_, position_);
        selection.length = std::abs(position_ - anchor_);
        selection.format.setBackground(palette().highlight());
        selection.format.setForeground(palette().highlightedText());
        selections.append(selection);
    }
    layout_.draw(&painter, QPointF(0, 0), selections);
}

int SelectableText::positionAt(const QPoint& point) const {
    layoutAt(width());
    const int lines = layout_.lineCount();
    for (int i = 0; i < lines; ++i) {
        const QTextLine line = layout_.lineAt(i);
        // The first line whose bottom lies below the point wins, so a point above the text hits
        // the first line; the last line takes everything beneath it.
        if (point.y() < line.y() + line.height() || i == lines - 1)
            return line.xToCursor(point.x());
    }
    return 0;
}

void SelectableText::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    position_ = positionAt(event->position().toPoint());
    // With Shift the anchor stays and the click extends the selection; otherwise both ends meet
    // and the old selection is gone.
    if (!(event->modifiers() & Qt::ShiftModifier))
        anchor_ = position_;
    update();
}

void SelectableText::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    position_ = positionAt(event->position().toPoint());
    update();
}

void SelectableText::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    const int at = positionAt(event->position().toPoint());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text_);
    words.setPosition(at);
    const bool atStart = words.boundaryReasons() & QTextBoundaryFinder::StartOfItem;
    // At a word's start toPreviousBoundary() would jump to the boundary before it, so the position
    // itself is the start. In "ab cd" a hit at 1 selects 0 to 2 and a hit at 3 selects 3 to 5.
    const int start = atStart ? at : int(words.toPreviousBoundary());
    words.setPosition(at);
    const int end = int(words.toNextBoundary());
    anchor_ = std::max(start, 0);
    // -1 means that no boundary follows, as at the end of the text.
    position_ = end < 0 ? int(text_.size()) : end;
    update();
}

void SelectableText::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy))
        copy();
    else if (event->matches(QKeySequence::SelectAll))
        selectAll();
    else
        QWidget::keyPressEvent(event);
}

void SelectableText::contextMenuEvent(QContextMenuEvent* event) {
    // Not exec(): a rebuild may remove this text while the menu is open; the
    // menu is its child and goes with it.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copying = menu->addAction(QStringLiteral("Копировать"), this, [this] { copy(); });
    copying->setEnabled(anchor_ != position_);
    menu->addAction(QStringLiteral("Выделить всё"), this, [this] { selectAll(); });
    menu->popup(event->globalPos());
}

void SelectableText::copy() const {
    if (anchor_ != position_)
        QApplication::clipboard()->setText(selectedText());
}

} // namespace talvero
