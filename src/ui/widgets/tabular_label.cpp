/*
 * Draws and measures label text piece by piece: each digit advances by a shared cell width, other
 * runs by their natural width. The size hint and the painting both go through pieces(), cellOf()
 * and widthOf(), so the space reserved matches what is drawn. Setting text fixes the widget to its
 * hint, and later font or style changes renew that size.
 */
#include "ui/widgets/tabular_label.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <cmath>

namespace talvero {

namespace {

// Only ASCII digits count; digits of other scripts stay inside the runs and get no cell.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The text cut into digits and the runs between them (kept whole, so their
// own kerning stays).
QStringList pieces(const QString& text) {
    // "12.5 bar" gives "1", "2", ".", "5", " bar"; empty text gives no pieces and so a width of 0.
    QStringList result;
    QString run;
    for (const QChar c : text) {
        if (isDigit(c)) {
            if (!run.isEmpty())
                result << run;
            run.clear();
            result << QString(c);
        } else {
            run += c;
        }
    }
    if (!run.isEmpty())
        result << run;
    return result;
}

double cellOf(const QFontMetricsF& metrics) {
    double cell = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
        cell = std::max(cell, metrics.horizontalAdvance(QLatin1Char(digit)));
    return cell;
}

double widthOf(const QString& piece, const QFontMetricsF& metrics, double cell) {
    // The size test alone would not do: a lone "." is also one character long but keeps its own
    // advance.
    return piece.size() == 1 && isDigit(piece.front()) ? cell : metrics.horizontalAdvance(piece);
}

} // namespace

void TabularLabel::setText(const QString& text) {
    // Held at its former size, the label notifies no layout of the change.
    QLabel::setText(text);
    holdSize();
}

void TabularLabel::holdSize() {
    held_ = true;
    // The same limits again change nothing, and notify nothing.
    setFixedSize(sizeHint());
}

void TabularLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Until the first setText() of this class the size is left to the layout, so a font change
    // must not fix it.
    if (held_ && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
        holdSize();
}

double TabularLabel::digitCell() const {
    return cellOf(QFontMetricsF(font()));
}

double TabularLabel::textWidth() const {
    const QFontMetricsF metrics(font());
    const double cell = cellOf(metrics);
    double width = 0;
    for (const QString& piece : pieces(text()))
        width += widthOf(piece, metrics, cell);
    return width;
}

QSize TabularLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Rounded up, so a fractional width such as 30.2 reserves 31 pixels and the last glyph is not
    // cut.
    return QSize(static_cast<int>(std::ceil(textWidth())) + margins.left() + margins.right(),
                 static_cast<int>(std::ceil(QFontMetricsF(font()).height())) + margins.top() +
                     margins.bottom());
}

QSize TabularLabel::minimumSizeHint() const {
    return sizeHint();
}

// QLabel's own painting is not called, so markup appears literally and nothing wraps.
void TabularLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QFontMetricsF metrics(font());
    const double cell = cellOf(metrics);
    const QRectF area = contentsRect();
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    const double width = textWidth();
    double x = area.left();
    if (align & Qt::AlignRight)
        x = area.right() + 1 - width;
    else if (align & Qt::AlignHCenter)
        x = area.left() + (area.width() - width) / 2;
    double top = area.top();
    if (align & Qt::AlignVCenter)
        top = area.top() + (area.height() - metrics.height()) / 2;
    else if (align & Qt::AlignBottom)
        top = area.bottom() + 1 - metrics.height();
    const double baseline = top + metrics.ascent();
    for (const QString& piece : pieces(text())) {
        const double pieceWidth = widthOf(piece, metrics, cell);
        // A digit sits in the middle of its cell.
        const double inset = (pieceWidth - metrics.horizontalAdvance(piece)) / 2;
        // With a cell of 8 and a "1" that is 5 wide, the inset is 1.5; for a run it is 0.
        painter.drawText(QPointF(x + inset, baseline), piece);
        x += pieceWidth;
    }
}

} // namespace talvero
