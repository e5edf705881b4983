#pragma once
// Every change of an alarm's state, kept in the history file beside the
// samples (table alarm_events), searchable by time range and key and exported
// as CSV like the samples. The table is made on first use; a copy of the
// client that only reads the file (another copy records) writes nothing.
//
// UI thread: the calls hand their work to the history's worker and resume on
// the caller's thread; a caller that lives shorter than the store checks that
// it still exists after each co_await.

#include "model/alarm_model.h"

#include <QString>
#include <QtGlobal>
#include <limits>
#include <qcoro/qcorotask.h>
#include <vector>

namespace talvero {

class HistoryStore;

struct AlarmRecord {
    qint64 ms = 0; // UTC
    QString key;
    AlarmState state = AlarmState::Normal;
    AlarmCondition condition = AlarmCondition::None;
    double value = std::numeric_limits<double>::quiet_NaN();
    double limit = std::numeric_limits<double>::quiet_NaN();
    qint64 shelvedUntil = 0;

    bool operator==(const AlarmRecord& other) const = default;
};

struct AlarmQuery {
    qint64 from = std::numeric_limits<qint64>::min(); // inclusive, UTC ms
    qint64 to = std::numeric_limits<qint64>::max();   // inclusive
    QString key;                                      // empty: every key
    int limit = 1000;                                 // newest first, at most this many
};

class AlarmHistory {
public:
    static constexpr const char* kCsvHeader = "time,key,state,condition,value,limit,shelved_until";

    // `retentionDays`: records older than this go when new ones are written.
    // The store must outlive this object's pending calls' answers, not the object.
    AlarmHistory(HistoryStore& store, int retentionDays);

    // Writes the events in one transaction (in the background; a fault of the
    // file is the store's to report).
    void record(const std::vector<AlarmEvent>& events);
    // Newest first.
    QCoro::Task<std::vector<AlarmRecord>> find(AlarmQuery query);
    // Writes the CSV of `query` (oldest first, no row limit) to `path`, whole
    // or not at all; returns the rows written.
    QCoro::Task<qint64> exportCsv(AlarmQuery query, QString path);

private:
    HistoryStore& store_;
    int retentionDays_;
};

} // namespace talvero
