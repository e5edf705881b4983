#pragma once
// The page host's vertically scrolling area. Its scroll bar floats over the
// right edge of the viewport instead of taking width from it, so the width
// a page gets never depends on whether that page is taller than the window:
// a page whose layout follows its width cannot make the bar appear by taking
// one layout and disappear by taking the other. The page host keeps a side
// margin at least as wide as the bar, so the bar covers no page content.

#include <QScrollArea>

class QScrollBar;

namespace talvero {

class PageScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit PageScrollArea(QWidget* parent = nullptr);

    // The bar shown over the viewport's right edge; verticalScrollBar() stays
    // the area's own (hidden) bar and holds the same range and value.
    QScrollBar* overlayBar() const { return bar_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void place();

    QScrollBar* bar_;
};

} // namespace talvero
