#pragma once
// Small pieces the administration cards share: a wrapping row of buttons,
// showing a widget only when needed without touching it otherwise, and list
// rows (a leading switch, title, subtitle, trailing icon buttons) kept in a
// list that grows and shrinks at its end, so that a rebuild with the same
// entries touches no widget and focus stays where it was.

#include "ui/widgets/icons.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <vector>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace talvero {

class SwitchButton;

// Buttons left to right, wrapping onto further lines when narrow.
QWidget* buttonRow(std::initializer_list<QWidget*> buttons);
// Shows or hides `widget` only when that changes anything.
void showWidget(QWidget* widget, bool shown);
// Sets the text only when it differs (no relayout for an unchanged line).
void setLabelText(QLabel* label, const QString& text);

// One entry of a card's list.
class ListRow : public QWidget {
    Q_OBJECT
public:
    explicit ListRow(bool withSwitch, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;
    // The leading switch; nullptr for a row without one.
    SwitchButton* toggle() const { return toggle_; }
    // A trailing icon button with a tooltip (also its accessible name).
    QToolButton* addIcon(Glyph glyph, const QString& tooltip);
    QToolButton* icon(int index) const { return icons_.value(index); }

private:
    SwitchButton* toggle_ = nullptr;
    QLabel* title_;
    QLabel* subtitle_;
    QList<QToolButton*> icons_;
};

// Rows for a list of entries: made by `make` for an index when the list grows,
// removed from the end when it shrinks; the rows between stay.
class RowList : public QWidget {
    Q_OBJECT
public:
    using Make = std::function<ListRow*(int index)>;
    explicit RowList(Make make, QWidget* parent = nullptr);

    void setCount(int count);
    int count() const { return int(rows_.size()); }
    ListRow* row(int index) const { return rows_.at(std::size_t(index)); }

private:
    Make make_;
    QVBoxLayout* column_;
    std::vector<ListRow*> rows_;
};

} // namespace talvero
