#pragma once
// A one-line label whose digits take cells of one width (tabular figures), so
// a changing reading keeps its width and its decimal point in place. The
// OpenType switch for tabular figures needs Qt 6.7 (QFont::setFeature); here
// each digit is drawn centred in a cell as wide as the widest digit, and the
// rest of the text as it is.

#include <QLabel>

namespace talvero {

class TabularLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // The width of one digit cell in the label's font.
    double digitCell() const;
    // The width the text takes with its digits in cells.
    double textWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace talvero
