/*
 * Builds the rows of the administration cards and updates them in place. The setters compare
 * before they write, so repeating a rebuild with the same data leaves the widgets alone. RowList
 * asks its factory for rows by index and keeps the existing ones, so the caller fills in the texts
 * after setCount().
 */
#include "ui/admin/admin_rows.h"

#include "ui/style/theme.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/page_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace talvero {

QWidget* buttonRow(std::initializer_list<QWidget*> buttons) {
    auto* line = new QWidget;
    auto* flow = new FlowLayout(line, 8);
    flow->setContentsMargins(0, 4, 0, 0);
    for (QWidget* button : buttons)
        flow->addWidget(button);
    return line;
}

void showWidget(QWidget* widget, bool shown) {
    // Asked relative to the parent, because isVisible() is also false when just an ancestor is
    // hidden.
    if (widget->isVisibleTo(widget->parentWidget()) != shown)
        widget->setVisible(shown);
}

void setLabelText(QLabel* label, const QString& text) {
    if (label->text() != text)
        label->setText(text);
}

ListRow::ListRow(bool withSwitch, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("list-row"));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    // Without a switch toggle_ stays nullptr, which setTitle() tests and callers of toggle() must
    // expect.
    if (withSwitch) {
        toggle_ = new SwitchButton;
        line->addWidget(toggle_, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = lineLabel(theme::kOnSurface, 14, QFont::Medium);
    title_->setObjectName(QStringLiteral("row-title"));
    subtitle_ = lineLabel(theme::kMuted, 12, QFont::Normal, true);
    subtitle_->setObjectName(QStringLiteral("row-subtitle"));
    subtitle_->hide();
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    line->addLayout(texts, 1);
}

void ListRow::setTitle(const QString& title) {
    setLabelText(title_, title);
    // The title also names the switch for screen readers, so both change together.
    if (toggle_ && toggle_->accessibleName() != title)
        toggle_->setAccessibleName(title);
}

void ListRow::setSubtitle(const QString& subtitle) {
    if (subtitle_->text() != subtitle)
        showText(subtitle_, subtitle);
}

QString ListRow::title() const {
    return title_->text();
}

QString ListRow::subtitle() const {
    return subtitle_->text();
}

QToolButton* ListRow::addIcon(Glyph glyph, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setIcon(glyphIcon(glyph, theme::kLive, 20));
    button->setIconSize(QSize(20, 20));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    // The cast relies on the constructor having installed a QHBoxLayout. Buttons are appended to
    // icons_ in the same order, so icon(0) is the first one added.
    static_cast<QHBoxLayout*>(layout())->addWidget(button, 0, Qt::AlignVCenter);
    icons_.append(button);
    return button;
}

RowList::RowList(Make make, QWidget* parent) : QWidget(parent), make_(std::move(make)) {
    setObjectName(QStringLiteral("row-list"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

// Needs a count of zero or more. Going from 5 to 3 drops rows 4 and 3; going back to 5 calls
// make_(3) and make_(4), while rows 0 to 2 stay the same widgets.
void RowList::setCount(int count) {
    while (int(rows_.size()) > count) {
        ListRow* last = rows_.back();
        rows_.pop_back();
        column_->removeWidget(last);
        // Later: a click on this row may still be on its way.
        last->hide();
        last->deleteLater();
    }
    while (int(rows_.size()) < count) {
        ListRow* row = make_(int(rows_.size()));
        rows_.push_back(row);
        column_->addWidget(row);
    }
    // An empty list is hidden as a whole, so it takes no place in the card's layout.
    showWidget(this, count > 0);
}

} // namespace talvero
