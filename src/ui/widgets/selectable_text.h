#pragma once
// A block of plain text that wraps at its width, can be selected with the mouse
// and copied (Ctrl+C, or the context menu), like a selectable label. Unlike a
// label it also breaks a word that is longer than a line (a compact JSON
// payload has no spaces), so a long message never widens the page, and it
// lays its text out once per change of text or width. UI thread only.

#include <QColor>
#include <QTextLayout>
#include <QWidget>

namespace talvero {

class SelectableText : public QWidget {
    Q_OBJECT
public:
    explicit SelectableText(QWidget* parent = nullptr);

    // Replaces the text; the selection goes with the old one. Nothing happens
    // when the text is the same.
    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColour(const QColor& colour);

    QString selectedText() const;
    void selectAll();
    void clearSelection();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Breaks the text into lines at `width` unless it already is; returns the height.
    int layoutAt(int width) const;
    int positionAt(const QPoint& point) const;
    void copy() const;

    QString text_;
    QColor colour_;
    // Shaped once per text and font; broken into lines lazily, at the width last
    // asked for (normally the widget's own).
    mutable QTextLayout layout_;
    mutable int layoutWidth_ = -1;
    mutable int layoutHeight_ = 0;
    // Heights at the widths the layouts asked for; a list relayout asks for a few.
    mutable QList<QPair<int, int>> heights_;
    int anchor_ = 0;
    int position_ = 0;
};

} // namespace talvero
