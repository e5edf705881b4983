#pragma once
// Shared controls of the administration page and its cards: Material-style
// buttons, the titled card, a switch with title and subtitle, and a collapsed
// group that opens on demand. Every control is built once and updated in
// place: setters that receive the value already shown do nothing.

#include "ui/widgets/icons.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <initializer_list>
#include <optional>

class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace talvero {

enum class ButtonKind { Filled, Tonal, Outlined, Text };

// A button of the given kind, with a Material icon when one is given.
QPushButton* makeButton(const QString& label, ButtonKind kind,
                        std::optional<Glyph> glyph = std::nullopt);

// A label for changing text: selectable or not, word-wrapped, in a colour.
QLabel* lineLabel(const QColor& colour, int pixelSize = 14, int weight = QFont::Normal,
                  bool selectable = false);

// A row of widgets (usually buttons) that wraps onto further lines when narrow.
QWidget* flowRow(std::initializer_list<QWidget*> widgets, int topMargin = 0);

// The indeterminate progress bar shown while something runs; starts hidden.
QProgressBar* busyBar();

// Shows `text` in `label` and hides the label when the text is empty.
void showText(QLabel* label, const QString& text);

// A card of the administration page: the title (20, bold) above a
// left-aligned column of children. A card without a title shows none.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(const QString& title = QString(), QWidget* parent = nullptr);
    QString title() const { return title_; }
    QVBoxLayout* body() const { return body_; }
    void add(QWidget* child);

private:
    QString title_;
    QVBoxLayout* body_;
};

// The toggle of a switch, painted as a Material switch; checkable, with the
// accessible name of its title.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(46, 26); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A switch line: title and subtitle at the left, the toggle at the right.
// `toggled` comes only from the operator; setChecked() shows a value quietly.
class SwitchTile : public QWidget {
    Q_OBJECT
public:
    SwitchTile(const QString& title, const QString& subtitle = QString(),
               QWidget* parent = nullptr);
    bool isChecked() const;
    void setChecked(bool on);
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;
    SwitchButton* toggle() const { return toggle_; }

signals:
    void toggled(bool on);

private:
    QLabel* title_;
    QLabel* subtitle_;
    SwitchButton* toggle_;
};

// A group that starts collapsed: a header line that opens and closes it, and
// the content below, shown only while open. The state stays with the widget.
class ExpandableGroup : public QWidget {
    Q_OBJECT
public:
    explicit ExpandableGroup(const QString& title, QWidget* parent = nullptr);
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    QVBoxLayout* body() const { return body_; }
    QPushButton* header() const { return header_; }

private:
    QPushButton* header_;
    QWidget* content_;
    QVBoxLayout* body_;
    bool expanded_ = false;
};

} // namespace talvero
