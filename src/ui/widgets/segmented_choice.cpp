/*
 * Shows a row of joined buttons, at most one of them checked, and reports a new pick by the user
 * with chosen(). The group reports a press as idPressed, then idToggled if the check moved, then
 * idClicked; selectedByPress_ carries the newly checked id from the second to the third.
 * setValue() changes the selection without a chosen().
 */
#include "ui/widgets/segmented_choice.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <utility>

namespace talvero {

SegmentedChoice::SegmentedChoice(const QList<QPair<QString, QString>>& segments, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    setObjectName(QStringLiteral("segmented-choice"));
    group_->setExclusive(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        auto* button = new QPushButton(segments[i].first);
        button->setObjectName(QStringLiteral("segment"));
        button->setCheckable(true);
        // Otherwise a dialog could make a segment its default button and press it on Enter.
        button->setAutoDefault(false);
        button->setMinimumWidth(96);
        // Joined segments: only the outer ends are rounded, inner borders are shared.
        const QString corners = i == 0 ? QStringLiteral("border-top-right-radius: 0; border-bottom-right-radius: 0;")
                                : i == segments.size() - 1
                                    ? QStringLiteral("border-top-left-radius: 0; border-bottom-left-radius: 0; border-left: none;")
                                    : QStringLiteral("border-radius: 0; border-left: none;");
        button->setStyleSheet(QStringLiteral("QPushButton { %1 }"
                                             "QPushButton:checked { background: #1E4540; color: #C6F3E8; }"
                                             "QPushButton:checked:disabled { background: #1A2834; color: #5C6E80; }")
                                  .arg(corners));
        button->setAccessibleName(segments[i].first);
        // The id is the index in segments_, so the append below must stay in step with it; the
        // click handler looks the value up by id.
        group_->addButton(button, int(i));
        row->addWidget(button);
        segments_.append({segments[i].second, button});
    }
    row->addStretch(1);
    // A click on the selected segment toggles nothing (the group keeps one
    // segment checked); only a press that checked its segment is a choice.
    connect(group_, &QButtonGroup::idPressed, this, [this](int) { selectedByPress_ = -1; });
    // The segment that loses its check reports here too, with false, and must not be noted.
    connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            selectedByPress_ = id;
    });
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        // Reads and clears the note in one step. With segment 1 checked, a click on 2 notes 2 and
        // emits; a second click on 2 toggles nothing, finds -1 and stays silent.
        if (std::exchange(selectedByPress_, -1) == id && id >= 0 && id < segments_.size())
            emit chosen(segments_[id].first);
    });
}

// Gives a null string while no segment is checked, as before the first choice.
QString SegmentedChoice::value() const {
    for (const auto& [value, button] : segments_)
        if (button->isChecked())
            return value;
    return QString();
}

void SegmentedChoice::setValue(const QString& value) {
    // Quietly: a value shown during a press must not count as that press's choice.
    const QSignalBlocker quiet(group_);
    // An unknown value leaves the selection as it was. Only the group's signals are blocked; its
    // exclusivity still unchecks the previous segment.
    for (const auto& [segmentValue, button] : segments_)
        if (segmentValue == value && !button->isChecked())
            button->setChecked(true);
}

// Null when no segment has this value; with duplicates the first one is returned.
QPushButton* SegmentedChoice::segment(const QString& value) const {
    for (const auto& [segmentValue, button] : segments_)
        if (segmentValue == value)
            return button;
    return nullptr;
}

} // namespace talvero
