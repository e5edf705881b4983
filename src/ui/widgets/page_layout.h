#pragma once
// Layout pieces shared by the plant pages: the page heading, the framed panel,
// the sideways-scrolling drawing area and a wrapping row of cards.

#include <QLayout>
#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QScrollArea;

namespace talvero {

// Below this width the drawing area explains that it scrolls sideways.
inline constexpr int kScrollHintWidth = 760;
inline constexpr int kDiagramMinWidth = 900;

// The page heading: the eyebrow (small, teal, spaced) and the title (22, bold)
// on one line that wraps when narrow, the subtitle (12, muted) below.
QWidget* heading(const QString& eyebrow, const QString& title, const QString& subtitle);

// A full-width panel (#112233, one-unit border, radius 12) around `child`,
// which it takes over.
QWidget* box(QWidget* child);

// A drawing area of fixed height that holds `child` at max(minWidth, W) for the
// available width W and scrolls sideways when W is smaller; below 760 a hint
// says so. Takes `child` over.
class DiagramArea : public QWidget {
    Q_OBJECT
public:
    DiagramArea(QWidget* child, int height, int minWidth, QWidget* parent = nullptr);

    bool hintShown() const;
    int childWidth() const;
    QScrollArea* scrollArea() const { return scroll_; }
    void setDrawingHeight(int height);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit(int width);

    QLabel* hint_;
    QScrollArea* scroll_;
    QWidget* child_;
    int height_;
    int minWidth_;
};

DiagramArea* diagram(QWidget* child, int height, int minWidth = kDiagramMinWidth);

// Lays items out left to right, wrapping onto further lines as the width
// needs, with `spacing` between items and between lines.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
};

// A label in the Inter family with the given pixel size, weight and colour.
// It shows its text as it is (Qt::PlainText), never as markup.
QLabel* textLabel(const QString& text, int pixelSize, const QColor& colour, int weight = 400,
                  bool wrap = false);

// Shows the tooltip of `widget` as the text it is. QToolTip takes a text that
// looks like markup for markup; a tooltip that repeats what a station or a
// broker sent needs this. The tooltip property keeps the text itself (it is
// also the accessible description).
void showToolTipAsText(QWidget* widget);

} // namespace talvero
