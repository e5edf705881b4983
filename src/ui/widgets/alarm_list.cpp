/*
 * Shows alarms as a read-only table. AlarmRowsModel holds a vector of AlarmRow and turns it into
 * cell text and colours on request, while AlarmList creates that model and sets up the look of the
 * table. New data comes in through setRows, which swaps the whole vector under a model reset and
 * then puts the selection back by key. currentAlarmRows builds such a vector from the live alarm
 * model.
 */
#include "ui/widgets/alarm_list.h"

#include "ui/style/theme.h"
#include "ui/widgets/alarm_text.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QHeaderView>
#include <cmath>

namespace talvero {

// A flat table over `rows`. The cell text is made in the static text(), so data() and
// AlarmList::cell() give the same words.
class AlarmRowsModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // A valid parent means a cell, and cells have no children in a table, so the count is then 0.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(rows.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : AlarmList::ColumnCount;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        // The section number is the index, so the titles must keep the order of AlarmList::Column.
        // A new column needs a title here, a case in text() and a width in the AlarmList
        // constructor.
        static const char* const kTitles[AlarmList::ColumnCount] = {"Время", "Состояние", "Условие",
                                                                    "Ключ",  "Значение",  "Предел"};
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= AlarmList::ColumnCount)
            return {};
        return QString::fromUtf8(kTitles[section]);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(rows.size()))
            return {};
        const AlarmRow& row = rows[std::size_t(index.row())];
        // Normal and shelved rows are muted. An alarm that returned to normal but is not
        // acknowledged is not quiet: it keeps the colour of its condition.
        if (role == Qt::ForegroundRole) {
            const bool quiet = row.state == AlarmState::Normal || row.state == AlarmState::Shelved;
            return quiet ? theme::kMuted : alarmColour(row.condition);
        }
        if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
            return {};
        return text(row, index.column());
    }
    static QString text(const AlarmRow& row, int column) {
        switch (column) {
        case AlarmList::Time:
            return QDateTime::fromMSecsSinceEpoch(row.ms, Qt::LocalTime)
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        case AlarmList::State:
            return alarmStateText(row.state, row.shelvedUntil);
        case AlarmList::Condition:
            return alarmConditionText(row.condition);
        case AlarmList::Key:
            return alarmReading(row.key).label + QStringLiteral(" (") +
                   QLatin1String(alarmKeyName(row.key)) + QLatin1Char(')');
        case AlarmList::Value:
            return row.condition == AlarmCondition::Stale && !std::isfinite(row.value)
                       ? QStringLiteral("—")
                       : alarmValueText(row.key, row.value);
        case AlarmList::Limit:
            return alarmValueText(row.key, row.limit);
        default:
            return {};
        }
    }

    std::vector<AlarmRow> rows;

    // A reset makes the view drop its selection, which is why setRows restores it afterwards.
    // `rows` has to change between the two calls so that the view re-reads the counts from the new
    // vector.
    void replace(std::vector<AlarmRow> next) {
        beginResetModel();
        rows = std::move(next);
        endResetModel();
    }
};

AlarmList::AlarmList(QWidget* parent) : QTableView(parent), model_(new AlarmRowsModel(this)) {
    setObjectName(QStringLiteral("alarm-list"));
    setModel(model_);
    setFont(theme::font(13));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setShowGrid(false);
    setAlternatingRowColors(false);
    setTabKeyNavigation(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Measured with the font set above, so setFont must come first. fitRows multiplies this
    // height.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 10);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // In the order of Column. The last section stretches, so its width follows the space left
    // over.
    const int widths[ColumnCount] = {160, 210, 170, 270, 120, 120};
    for (int column = 0; column < ColumnCount; ++column)
        setColumnWidth(column, widths[column]);
    setStyleSheet(
        QStringLiteral("QTableView { background: %1; color: %2; border: 1px solid %3;"
                       " border-radius: 8px; selection-background-color: %4; selection-color: %2; }"
                       "QTableView:focus { border-color: %5; }"
                       "QHeaderView::section { background: %1; color: %6; border: none;"
                       " padding: 4px 6px; }")
            .arg(theme::kPanel.name(), theme::kOnSurface.name(), theme::kPanelBorder.name(),
                 theme::kPanelBorder.lighter(140).name(), theme::kLive.name(),
                 theme::kMuted.name()));
}

// The selected key is read before the swap, since the reset clears the selection. The search goes
// by key, not by row: if key 4 moves from row 0 to row 2, row 2 is selected. Where a key occurs
// several times, as in a history, its first row is taken; where it is gone, nothing is selected.
void AlarmList::setRows(std::vector<AlarmRow> rows) {
    const int selected = selectedKey();
    model_->replace(std::move(rows));
    if (selected < 0)
        return;
    for (std::size_t i = 0; i < model_->rows.size(); ++i)
        if (model_->rows[i].key == selected) {
            selectRow(int(i));
            return;
        }
}

const std::vector<AlarmRow>& AlarmList::rows() const {
    return model_->rows;
}

int AlarmList::selectedKey() const {
    const QModelIndexList selected = selectionModel()->selectedRows();
    if (selected.isEmpty() || selected.front().row() >= int(model_->rows.size()))
        return -1;
    return model_->rows[std::size_t(selected.front().row())].key;
}

QString AlarmList::cell(int row, Column column) const {
    if (row < 0 || row >= int(model_->rows.size()))
        return {};
    return AlarmRowsModel::text(model_->rows[std::size_t(row)], column);
}

// At least one row's height is kept, even for 0. With a header of 26, rows of 27 and a frame of 1,
// fitRows(10) gives 26 + 270 + 2 + 4 = 302.
void AlarmList::fitRows(int rows) {
    setFixedHeight(horizontalHeader()->sizeHint().height() +
                   verticalHeader()->defaultSectionSize() * std::max(rows, 1) + 2 * frameWidth() +
                   4);
}

// Copies the slots in the order of listedKeys(). The time of a row is the slot's `since`.
std::vector<AlarmRow> currentAlarmRows(const AlarmModel& model) {
    std::vector<AlarmRow> rows;
    for (int key : model.listedKeys()) {
        const AlarmSlot& slot = model.slot(key);
        rows.push_back(AlarmRow{slot.since, key, slot.state, slot.condition, slot.value, slot.limit,
                                slot.shelvedUntil});
    }
    return rows;
}

} // namespace talvero
