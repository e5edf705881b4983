#pragma once
// A list of alarms as rows of a table: time, state, condition, the key with
// its reading's label, value and limit. The alarms view of the journal uses
// one for the alarms now and one for their history. Item views show their
// texts as plain text; nothing here is markup. UI thread only.

#include "model/alarm_model.h"

#include <QTableView>
#include <vector>

namespace talvero {

struct AlarmRow {
    qint64 ms = 0; // UTC
    int key = -1;
    AlarmState state = AlarmState::Normal;
    AlarmCondition condition = AlarmCondition::None;
    double value = 0;
    double limit = 0;
    qint64 shelvedUntil = 0;
};

class AlarmRowsModel;

class AlarmList : public QTableView {
    Q_OBJECT
public:
    enum Column { Time, State, Condition, Key, Value, Limit, ColumnCount };

    explicit AlarmList(QWidget* parent = nullptr);

    // Replaces the rows; the selection stays on the same key where it can.
    void setRows(std::vector<AlarmRow> rows);
    const std::vector<AlarmRow>& rows() const;
    // The key of the selected row, -1 when none is.
    int selectedKey() const;
    // The text a cell shows.
    QString cell(int row, Column column) const;
    // Sizes the list to show `rows` rows without scrolling.
    void fitRows(int rows);

private:
    AlarmRowsModel* model_;
};

// The rows of the alarms now: every key in a state other than normal.
std::vector<AlarmRow> currentAlarmRows(const AlarmModel& model);

} // namespace talvero
