/*
 * Stores alarm events in a table of the history file, reads them back by time range and key, and
 * exports them as CSV. Each access is a lambda handed to the store's onFile(), which passes it the
 * file or null. record() does not wait for it, while find() and exportCsv() await it and then
 * return what it left in shared memory. Both reads go through selectAlarms(), and the table is
 * created by record() alone, so the reads check for it first.
 */
#include "services/alarm_history.h"

#include "common/failures.h"
#include "services/history_csv.h"
#include "services/history_file.h"
#include "services/history_store.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <string>

namespace talvero {

namespace {

constexpr qint64 kAlarmDayMs = 24 * 60 * 60 * 1000;

constexpr const char* kCreateAlarmEvents =
    "CREATE TABLE IF NOT EXISTS alarm_events(ms INTEGER NOT NULL, key TEXT NOT NULL,"
    " state TEXT NOT NULL, condition TEXT NOT NULL, value TEXT NOT NULL, limit_value TEXT NOT NULL,"
    " shelved_until INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS alarm_events_by_time ON alarm_events(ms);";

// Values are kept as their shortest exact text ("" for none): the wrapper binds
// integers and text, and the CSV writes the same text.
std::string alarmNumberText(double value) {
    char buffer[history::kCellBytes];
    return std::string(buffer, history::writeNumber(value, buffer));
}

double alarmTextNumber(std::string_view text) {
    if (text.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // from_chars leaves the value untouched when it cannot parse the text, so unreadable text also
    // comes back as NaN.
    double value = std::numeric_limits<double>::quiet_NaN();
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// A file in which no alarm was ever recorded has no such table, and preparing a SELECT on it would
// fail.
bool hasAlarmTable(sqlite::Database& db) {
    return db.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = "
                      "'alarm_events'") == 1;
}

// Runs `visit` on every record of `query`, newest first or oldest first.
template <typename Visit>
void selectAlarms(HistoryFile& file, const AlarmQuery& query, bool newestFirst, qint64 limit,
                  Visit&& visit) {
    sqlite::Database& db = file.database();
    if (!hasAlarmTable(db))
        return;
    std::string sql = "SELECT ms, key, state, condition, value, limit_value, shelved_until FROM "
                      "alarm_events WHERE ms >= ?1 AND ms <= ?2";
    if (!query.key.isEmpty())
        sql += " AND key = ?3";
    // Events of one batch can share a millisecond; rowid then keeps them in the order they were
    // inserted, or its exact reverse.
    sql += newestFirst ? " ORDER BY ms DESC, rowid DESC" : " ORDER BY ms, rowid";
    sql += " LIMIT ?4";
    sqlite::Statement statement = db.prepare(sql);
    statement.bind(1, query.from).bind(2, query.to).bind(4, limit);
    // A named local that lives until the rows are read, so the bound text stays valid while the
    // statement steps. Parameter 3 is bound only when the SQL contains it.
    const std::string key = query.key.toStdString();
    if (!query.key.isEmpty())
        statement.bind(3, key);
    while (statement.step()) {
        AlarmRecord record;
        record.ms = statement.integer(0);
        record.key =
            QString::fromUtf8(statement.text(1).data(), qsizetype(statement.text(1).size()));
        alarmStateFromName(statement.text(2), record.state);
        alarmConditionFromName(statement.text(3), record.condition);
        record.value = alarmTextNumber(statement.text(4));
        record.limit = alarmTextNumber(statement.text(5));
        record.shelvedUntil = statement.integer(6);
        visit(record);
    }
}

} // namespace

// At least one day is kept: with 0 days the cutoff would be the present moment, and record() would
// delete nearly everything it had stored.
AlarmHistory::AlarmHistory(HistoryStore& store, int retentionDays)
    : store_(store), retentionDays_(std::max(retentionDays, 1)) {}

void AlarmHistory::record(const std::vector<AlarmEvent>& events) {
    if (events.empty())
        return;
    const qint64 cutoff =
        QDateTime::currentMSecsSinceEpoch() - qint64(retentionDays_) * kAlarmDayMs;
    // The events are captured by value because the caller's vector may be gone by the time the
    // worker runs. The result is the number of events written, 0 when there is no file or it may
    // not be written.
    store_.onFile([events, cutoff](HistoryFile* file, bool writable) {
        if (!file || !writable)
            return 0;
        sqlite::Database& db = file->database();
        // The table's creation, the inserts and the expiry are committed together at the end.
        sqlite::Transaction transaction(db);
        db.exec(kCreateAlarmEvents);
        sqlite::Statement insert =
            db.prepare("INSERT INTO alarm_events(ms, key, state, condition, value, limit_value,"
                       " shelved_until) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        for (const AlarmEvent& event : events) {
            insert.bind(1, event.ms)
                .bind(2, std::string_view(alarmKeyName(event.key)))
                .bind(3, std::string_view(alarmStateName(event.state)))
                .bind(4, std::string_view(alarmConditionName(event.condition)))
                .bind(5, alarmNumberText(event.value))
                .bind(6, alarmNumberText(event.limit))
                .bind(7, event.shelvedUntil);
            insert.step();
            insert.reset();
        }
        // Runs after the inserts, so an event already older than the cutoff does not survive its
        // own batch. A record exactly at the cutoff stays.
        sqlite::Statement expire = db.prepare("DELETE FROM alarm_events WHERE ms < ?1");
        expire.bind(1, cutoff);
        expire.step();
        transaction.commit();
        return int(events.size());
    });
}

QCoro::Task<std::vector<AlarmRecord>> AlarmHistory::find(AlarmQuery query) {
    // Shared with the lambda, so the worker still has a valid vector to fill if the coroutine is
    // destroyed while it waits.
    auto found = std::make_shared<std::vector<AlarmRecord>>();
    QFuture<int> done = store_.onFile([query, found](HistoryFile* file, bool) {
        // SQLite takes a negative LIMIT as no limit at all, so a negative query.limit is raised to
        // 0 and finds nothing. Without a file the result is empty.
        if (file)
            selectAlarms(*file, query, true, std::max(query.limit, 0),
                         [&](const AlarmRecord& record) { found->push_back(record); });
        return 0;
    });
    co_await done;
    co_return std::move(*found);
}

QCoro::Task<qint64> AlarmHistory::exportCsv(AlarmQuery query, QString path) {
    auto rows = std::make_shared<qint64>(0);
    QFuture<int> done = store_.onFile([query, path, rows](HistoryFile* file, bool) {
        // QSaveFile writes to a temporary file and replaces the target only in commit(). A throw
        // before that leaves an existing file at the path as it was.
        QSaveFile out(path);
        auto fail = [&] {
            throw Failure(QStringLiteral("Не удалось записать файл «%1»: %2")
                              .arg(QDir::toNativeSeparators(path), out.errorString()));
        };
        if (!out.open(QIODevice::WriteOnly))
            fail();
        std::string text = std::string(kCsvHeader) + "\n";
        history::LocalTimeFormat time;
        char cell[history::kCellBytes];
        // Stays false after the first short write: later writes are skipped, though the rows are
        // still read, and the export fails at the end.
        bool written = true;
        auto cells = [&](const AlarmRecord& record) {
            text.append(cell, time.write(record.ms, cell));
            text += ',';
            history::appendField(text, record.key.toStdString());
            text += ',';
            text += alarmStateName(record.state);
            text += ',';
            text += alarmConditionName(record.condition);
            text += ',';
            text.append(cell, history::writeNumber(record.value, cell));
            text += ',';
            text.append(cell, history::writeNumber(record.limit, cell));
            text += ',';
            // 0 stands for no shelving and gives an empty cell rather than a date in 1970.
            if (record.shelvedUntil != 0)
                text.append(cell, time.write(record.shelvedUntil, cell));
            text += '\n';
            ++*rows;
            // Text is written out in pieces of a little over 64 KB and cleared even after a failed
            // write, so memory stays bounded for an export without a row limit.
            if (text.size() > 64 * 1024) {
                written =
                    written && out.write(text.data(), qint64(text.size())) == qint64(text.size());
                text.clear();
            }
        };
        // query.limit is not used here. Without a file or a table the CSV holds just its header
        // and the count is 0.
        if (file)
            selectAlarms(*file, query, false, std::numeric_limits<qint64>::max(), cells);
        written = written && out.write(text.data(), qint64(text.size())) == qint64(text.size());
        if (!written || !out.commit())
            fail();
        return 0;
    });
    co_await done;
    co_return *rows;
}

} // namespace talvero
