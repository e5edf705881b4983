#pragma once
// The parts of the navigation bar: a destination (icon over label, the label
// wrapped between words), the fitting of all labels to the widths they get,
// and the bar's shadow. UI thread only.

#include <QFont>
#include <QImage>
#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <span>

namespace talvero {

// A destination of the bar: its icon over its label. A label that does not fit
// the width on one line wraps between words, and the bar takes a smaller size
// for all its labels before it would ever cut a word (see fitLabels). The
// button's text stays the whole label, for assistive technology.
class NavigationDestination : public QToolButton {
    Q_OBJECT
public:
    using QToolButton::QToolButton;

    void setLabelLayout(const QFont& font, const QStringList& lines);
    const QFont& labelFont() const { return labelFont_; }
    const QStringList& labelLines() const { return labelLines_; }
    // Where the label may go: the button less its padding, below the icon.
    QRect labelRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont_;
    QStringList labelLines_;
};

// Gives all labels one size, the largest at which each fits its destination
// whole, wrapped between words where needed; only below the smallest size
// (far narrower than the client is meant for) a label is elided.
void fitLabels(std::span<NavigationDestination* const> destinations);

// The shadow of the floating bar: a soft, slightly lowered copy of its outline
// behind it. It takes no pointer input and no focus.
class NavigationShadow : public QWidget {
public:
    // How far the shadow reaches past the bar on every side.
    static constexpr int kSpread = 18;

    explicit NavigationShadow(QWidget* parent);
    // Follows the bar's fade.
    void setOpacity(double opacity);

    // The shadow as painted for a widget of `size` at the device pixel `ratio`.
    static QImage render(QSize size, double ratio);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double opacity_ = 1.0;
    QImage image_;
};

} // namespace talvero
