#pragma once
// A one-line label whose digits take cells of one width (tabular figures), so
// a changing reading keeps its width and its decimal point in place. The
// OpenType switch for tabular figures needs Qt 6.7 (QFont::setFeature); here
// each digit is drawn centred in a cell as wide as the widest digit, and the
// rest of the text as it is.
//
// A reading set through this class's setText() holds the label at its size
// hint: a new reading of as many characters repaints the label alone, where
// QLabel::setText would have every layout up to the window computed anew
// (once a second, for nothing). When the length changes the hint, the new size
// is held and the layout follows. QLabel::setText called through a QLabel
// pointer keeps the size held before.

#include <QLabel>

namespace talvero {

class TabularLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // Hides QLabel::setText (not virtual) so that the size follows the hint.
    void setText(const QString& text);

    // The width of one digit cell in the label's font.
    double digitCell() const;
    // The width the text takes with its digits in cells.
    double textWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void holdSize();

    bool held_ = false;
};

} // namespace talvero
