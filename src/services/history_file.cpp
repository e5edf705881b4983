/*
 * Keeps sample history in an SQLite database: a row per series, which is a key in one source mode,
 * and an encoded blob per series and block of kBlockMs. Opening for writing creates or checks the
 * schema and moves the blocks of `recent` into `blocks`; opening for reading checks it and then
 * refuses writes. Range reads go through forEachBlock, which merges both tables with the caller's
 * blocks in memory in time order, and columns, samples and writeCsv cut what it visits to their
 * range. storeBlock runs several statements without a transaction of its own, so a caller that
 * needs them to succeed or fail together opens one, as removeBefore does.
 */
#include "services/history_file.h"

#include "common/failures.h"
#include "model/trend_buffer.h"
#include "services/history_csv.h"

#include <algorithm>
#include <cmath>
#include <sqlite3.h>

namespace talvero {

namespace {

constexpr qint64 kApplicationId = 0x54414C56; // "TALV"
// check() accepts this number alone: a higher one in the file is refused as newer and a lower one
// as damaged. Raising it therefore shuts out existing files unless check() learns to take them.
constexpr qint64 kSchemaVersion = 1;
// An export reads this many blocks of each key at a time, so its memory stays
// bounded whatever the range.
constexpr qint64 kExportChunkBlocks = 60;
// Tested after a finished row, so the text passed to the sink ends at a row boundary and can be
// somewhat longer than this.
constexpr std::size_t kExportFlushBytes = 128 * 1024;
// Pages given back per shrink(): a few megabytes, so one call stays short.
constexpr int kShrinkPages = 2048;

// The sample count at the head of an encoded block, without decoding it.
qint64 storedCount(std::string_view data) {
    // Reads the varint that follows the format byte. For 3600 samples the bytes are 0x90 0x1C: 16
    // + 28 * 128 = 3600. Nine groups of seven bits are the most it takes, which keeps the result
    // from turning negative; a count that is cut short yields 0.
    qint64 count = 0;
    int shift = 0;
    for (std::size_t at = 1; at < data.size() && shift < 63; ++at, shift += 7) {
        const auto byte = std::uint8_t(data[at]);
        count |= qint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return count;
    }
    return 0;
}

} // namespace

// These names are stored in the `source` column and printed in the CSV. Renaming one would leave
// the stored series unmatched, as findSeries looks for the exact text.
const char* sourceName(SourceMode mode) {
    switch (mode) {
    case SourceMode::LocalPreview:
        return "local_preview";
    case SourceMode::NetworkDemo:
        return "network_demo";
    case SourceMode::PlainMqtt:
        break;
    }
    return "mqtt";
}

// Compares against sourceName itself, so the two directions cannot drift apart. A new mode has to
// be added to this list, or its rows would be skipped by allSeries.
std::optional<SourceMode> sourceFromName(std::string_view name) {
    for (SourceMode mode :
         {SourceMode::LocalPreview, SourceMode::NetworkDemo, SourceMode::PlainMqtt})
        if (name == sourceName(mode))
            return mode;
    return std::nullopt;
}

// No tables and no application id mean a fresh file, which a writer sets up and a reader refuses.
// Anything else has to pass check() before it is changed, so a foreign database is turned away
// before keepLog or settleRecent writes to it.
HistoryFile::HistoryFile(const QString& path, Access access)
    : db_(path, access == Access::Write ? sqlite::Database::Access::Create
                                        : sqlite::Database::Access::ReadWrite) {
    // Waits up to 2 seconds for a lock held by another connection before a statement fails as
    // busy.
    db_.exec("PRAGMA busy_timeout = 2000");
    // The first statement that reads the file: a file that is no database fails here.
    const qint64 tables = db_.integer("SELECT count(*) FROM sqlite_schema");
    const qint64 application = db_.integer("PRAGMA application_id");
    if (tables == 0 && application == 0) {
        if (access == Access::Read)
            throw DamagedFile("the history file is empty");
        create();
    } else {
        check();
        if (access == Access::Write) {
            keepLog();
            settleRecent();
        }
    }
    if (access == Access::Write) {
        // Durable against a killed process at every commit; fsync only at checkpoints.
        db_.exec("PRAGMA synchronous = NORMAL");
    } else {
        // The connection was opened as ReadWrite, so this is what makes SQLite reject changes
        // through it.
        db_.exec("PRAGMA query_only = 1");
    }
    // A negative size counts KiB, so this is 8 MiB of page cache.
    db_.exec("PRAGMA cache_size = -8192");
}

void HistoryFile::create() {
    // Before the first table, or the file keeps every page deletions free.
    db_.exec("PRAGMA auto_vacuum = INCREMENTAL");
    // Comes before the transaction, because SQLite does not switch to the write-ahead log inside
    // one.
    keepLog();
    // The tables, the application id and the version appear together or not at all. A process
    // killed before the commit leaves a file without tables and with id 0, which the next opening
    // for writing sets up afresh.
    sqlite::Transaction transaction(db_);
    db_.exec(
        "CREATE TABLE series(id INTEGER PRIMARY KEY, key TEXT NOT NULL, source TEXT NOT NULL,"
        " UNIQUE(key, source));"
        "CREATE TABLE blocks(series INTEGER NOT NULL,"
        " start INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(series, start)) WITHOUT ROWID;"
        "CREATE TABLE recent(series INTEGER NOT NULL,"
        " start INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(series, start)) WITHOUT ROWID;");
    db_.exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    transaction.commit();
}

void HistoryFile::keepLog() {
    // Writers append to the log and readers (an export) go on reading meanwhile.
    sqlite::Statement mode(db_, "PRAGMA journal_mode = WAL");
    if (!mode.step() || mode.text(0) != "wal")
        throw sqlite::Error("the history file cannot keep a write-ahead log", SQLITE_READONLY,
                            SQLITE_READONLY);
}

void HistoryFile::check() {
    // Asked first, since the version and the table names mean nothing in another program's
    // database.
    if (db_.integer("PRAGMA application_id") != kApplicationId)
        throw DamagedFile("the file is not a history file");
    const qint64 version = db_.integer("PRAGMA user_version");
    // Comes before the check of the tables, so that a later layout is reported as newer and not as
    // damaged.
    if (version > kSchemaVersion)
        throw NewerFile("the history file was written by a later version");
    if (version != kSchemaVersion ||
        db_.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                    "('series', 'blocks', 'recent')") != 3)
        throw DamagedFile("the history file lacks its tables");
}

void HistoryFile::settleRecent() {
    sqlite::Transaction transaction(db_);
    // A block found in both tables ends with the data from `recent`, the same preference loadBlock
    // has. The transaction keeps a crash between the two statements from losing or repeating
    // blocks.
    db_.exec("INSERT OR REPLACE INTO blocks SELECT series, start, data FROM recent;"
             "DELETE FROM recent;");
    transaction.commit();
}

qint64 HistoryFile::blockStart(qint64 ms) {
    // Keeps absurd times from callers within the range that the block arithmetic here and in
    // decodeBlock is meant for.
    ms = std::clamp(ms, -kTimeLimit, kTimeLimit);
    // Division rounds towards zero, so a negative time with a remainder needs one block less: -1
    // ms belongs to the block that starts at -kBlockMs, not at 0.
    const qint64 block = ms / kBlockMs - (ms % kBlockMs < 0 ? 1 : 0);
    return block * kBlockMs;
}

// Looks up without creating, which lets the reading methods use it on a connection that refuses
// writes; series() is the variant that adds a missing row.
std::optional<qint64> HistoryFile::findSeries(std::string_view key, SourceMode mode) {
    sqlite::Statement find(db_, "SELECT id FROM series WHERE key = ? AND source = ?");
    find.bind(1, key).bind(2, std::string_view(sourceName(mode)));
    if (find.step())
        return find.integer(0);
    return std::nullopt;
}

qint64 HistoryFile::series(std::string_view key, SourceMode mode) {
    if (const auto id = findSeries(key, mode))
        return *id;
    // Reached when the lookup found nothing. The UNIQUE(key, source) constraint makes the insert
    // fail if another connection added the same pair in between.
    sqlite::Statement add(db_, "INSERT INTO series(key, source) VALUES(?, ?)");
    add.bind(1, key).bind(2, std::string_view(sourceName(mode)));
    add.step();
    return db_.lastInsertId();
}

std::vector<HistoryFile::Series> HistoryFile::allSeries() {
    std::vector<Series> all;
    sqlite::Statement list(db_, "SELECT id, key, source FROM series ORDER BY id");
    // A foreign or damaged file could hold anything: only keys we could have written count.
    constexpr int kMaxSeries = 4096;
    // The limit counts accepted series, so skipped rows do not use it up. Ordering by id lists
    // series in the order of their ids, which also sets the column order of a CSV without chosen
    // keys.
    while (list.step() && int(all.size()) < kMaxSeries) {
        const std::string_view key = list.text(1);
        const auto mode = sourceFromName(list.text(2));
        if (!mode || key.empty() || key.size() > std::size_t(kMaxKeyBytes))
            continue;
        all.push_back({list.integer(0), std::string(key), *mode});
    }
    return all;
}

// Asks each table for its latest block at or before `start` and keeps the later answer. The
// primary key (series, start) lets SQLite find it without reading other blocks. Nothing comes back
// when neither table has one.
std::optional<qint64> HistoryFile::lastBlockStart(qint64 series, qint64 start) {
    std::optional<qint64> newest;
    for (const char* sql : {"SELECT start FROM blocks WHERE series = ? AND start <= ? "
                            "ORDER BY start DESC LIMIT 1",
                            "SELECT start FROM recent WHERE series = ? AND start <= ? "
                            "ORDER BY start DESC LIMIT 1"}) {
        sqlite::Statement last(db_, sql);
        last.bind(1, series).bind(2, start);
        if (last.step())
            newest = std::max(newest.value_or(last.integer(0)), last.integer(0));
    }
    return newest;
}

std::optional<HistoryBlock> HistoryFile::loadBlock(qint64 series, qint64 start) {
    // `recent` is asked first, so its copy wins when both tables hold the block. The flag in the
    // result tells storeBlock where the block came from.
    for (const bool recent : {true, false}) {
        sqlite::Statement load(db_, recent
                                        ? "SELECT data FROM recent WHERE series = ? AND start = ?"
                                        : "SELECT data FROM blocks WHERE series = ? AND start = ?");
        load.bind(1, series).bind(2, start);
        if (!load.step())
            continue;
        HistoryBlock block;
        block.recent = recent;
        // An unreadable block is replaced by what is written next: its samples are lost already.
        if (!history::decodeBlock(load.blob(0), start, kBlockMs, block.samples))
            block.samples.clear();
        // An undecodable block comes back present but empty, which differs from the nullopt for a
        // block that is not stored.
        return block;
    }
    return std::nullopt;
}

void HistoryFile::storeBlock(qint64 series, qint64 start, const HistoryBlock& block) {
    // A block lives in one table: the other loses its copy, if it has one.
    const bool both = block.samples.empty();
    if (both || block.recent) {
        sqlite::Statement remove(db_, "DELETE FROM blocks WHERE series = ? AND start = ?");
        remove.bind(1, series).bind(2, start);
        remove.step();
    }
    if (both || !block.recent) {
        sqlite::Statement remove(db_, "DELETE FROM recent WHERE series = ? AND start = ?");
        remove.bind(1, series).bind(2, start);
        remove.step();
    }
    if (both)
        return;
    const std::string data = history::encodeBlock(start, block.samples);
    // The conflict clause overwrites the data of a block already in this table, so the same call
    // serves for a first write and for a later, fuller version.
    sqlite::Statement store(db_, block.recent
                                     ? "INSERT INTO recent(series, start, data) VALUES(?, ?, ?) "
                                       "ON CONFLICT(series, start) DO UPDATE SET data = "
                                       "excluded.data"
                                     : "INSERT INTO blocks(series, start, data) VALUES(?, ?, ?) "
                                       "ON CONFLICT(series, start) DO UPDATE SET data = "
                                       "excluded.data");
    // `data` has to stay alive until step() has run, which its scope here guarantees.
    store.bind(1, series).bind(2, start).bindBlob(3, data.data(), int(data.size()));
    store.step();
}

// Works in two parts: blocks that end at or before the cutoff are deleted whole, and the block the
// cutoff falls into is rewritten without its older samples. Returns the number of samples removed;
// the rows in `series` stay.
qint64 HistoryFile::removeBefore(qint64 cutoff) {
    qint64 removed = 0;
    const qint64 straddling = blockStart(cutoff);
    for (const Series& one : allSeries()) {
        // One transaction per series, so the write lock is released between them and other writers
        // get a turn.
        sqlite::Transaction transaction(db_);
        for (const char* table : {"blocks", "recent"}) {
            const std::string where =
                std::string(" FROM ") + table + " WHERE series = ? AND start <= ?";
            sqlite::Statement old(db_, "SELECT data" + where);
            // A block covers start up to, not including, start + kBlockMs, so it is wholly old
            // when start + kBlockMs <= cutoff. The count and the deletion use the same bound and
            // the same condition.
            old.bind(1, one.id).bind(2, cutoff - kBlockMs);
            while (old.step())
                removed += storedCount(old.blob(0));
            sqlite::Statement remove(db_, "DELETE" + where);
            remove.bind(1, one.id).bind(2, cutoff - kBlockMs);
            remove.step();
        }
        // A cutoff exactly on a block boundary splits nothing. With a cutoff 10 ms into a block,
        // that block loses the samples of its first 10 ms.
        if (straddling < cutoff) {
            if (auto block = loadBlock(one.id, straddling)) {
                // Relies on samples in increasing time, which decodeBlock enforces. An unreadable
                // block arrives empty, so nothing is cut and its row stays as it is.
                const auto kept = std::partition_point(
                    block->samples.begin(), block->samples.end(),
                    [cutoff](const HistorySample& sample) { return sample.ms < cutoff; });
                removed += kept - block->samples.begin();
                if (kept != block->samples.begin()) {
                    block->samples.erase(block->samples.begin(), kept);
                    // If nothing was kept, storeBlock deletes the row; otherwise the block returns
                    // to the table it was loaded from.
                    storeBlock(one.id, straddling, *block);
                }
            }
        }
        transaction.commit();
    }
    return removed;
}

void HistoryFile::shrink() {
    // Has an effect because create() set auto_vacuum to INCREMENTAL. Pages freed by deletions
    // otherwise stay in the file for reuse.
    db_.exec("PRAGMA incremental_vacuum(" + std::to_string(kShrinkPages) + ")");
}

void HistoryFile::checkpoint() {
    // Copies the log into the database file and cuts the log to zero length. This mode waits for
    // readers within the busy timeout, so the call can take a while during an export.
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Visits the blocks from fromStart to toStart, both included, in time order and once per start.
// Memory beats `recent`, and `recent` beats `blocks`. The span passed to `visit` is valid during
// that call only, and `visit` must not call forEachBlock again, because both would use decoded_.
void HistoryFile::forEachBlock(qint64 series, qint64 fromStart, qint64 toStart,
                               const HistoryBlocks* memory,
                               const std::function<void(std::span<const HistorySample>)>& visit) {
    // The blocks not read in order from `blocks`: the few being written, and
    // the copies in memory, newer than either table's.
    std::map<qint64, std::vector<HistorySample>> recent;
    {
        sqlite::Statement rows(db_, "SELECT start, data FROM recent WHERE series = ? AND "
                                    "start >= ? AND start <= ?");
        rows.bind(1, series).bind(2, fromStart).bind(3, toStart);
        while (rows.step()) {
            std::vector<HistorySample> samples;
            // A copy that does not decode is left out, so the row in `blocks` with the same start,
            // if there is one, is used instead.
            if (history::decodeBlock(rows.blob(1), rows.integer(0), kBlockMs, samples))
                recent[rows.integer(0)] = std::move(samples);
        }
    }
    // Points into `recent` and into the caller's map; neither may change until the loop ends.
    // Entries from memory are assigned last and so replace those of the table.
    std::map<qint64, const std::vector<HistorySample>*> overlay;
    for (const auto& [start, samples] : recent)
        overlay[start] = &samples;
    if (memory)
        for (auto it = memory->lower_bound({series, fromStart});
             it != memory->end() && it->first.first == series && it->first.second <= toStart; ++it)
            overlay[it->first.second] = &it->second.samples;

    sqlite::Statement range(db_, "SELECT start, data FROM blocks WHERE series = ? AND start >= ? "
                                 "AND start <= ? ORDER BY start");
    range.bind(1, series).bind(2, fromStart).bind(3, toStart);
    auto next = overlay.begin();
    bool row = range.step();
    while (row || next != overlay.end()) {
        // A merge of two sorted sequences. With stored starts 0, 1, 2 and an overlay at 1 and 3
        // (in blocks), the visits are stored 0, overlay 1, stored 2, overlay 3.
        if (next != overlay.end() && (!row || next->first <= range.integer(0))) {
            // The stored row with the same start is stepped over undecoded. An empty overlay entry
            // thus hides the stored block and visits nothing, which is how a block emptied in
            // memory disappears from reads.
            if (row && next->first == range.integer(0))
                row = range.step();
            if (!next->second->empty())
                visit(*next->second);
            ++next;
            continue;
        }
        decoded_.clear();
        if (history::decodeBlock(range.blob(1), range.integer(0), kBlockMs, decoded_))
            visit(decoded_);
        row = range.step();
    }
}

// Reduces a range to a fixed number of columns, each with the first, last, lowest and highest
// value in it, in one pass. An unknown series or an empty range gives the requested number of
// blank columns.
HistoryColumns HistoryFile::columns(const HistoryRange& asked, const HistoryBlocks* memory) {
    HistoryRange range = asked;
    range.from = std::clamp(range.from, -kTimeLimit, kTimeLimit);
    range.to = std::clamp(range.to, -kTimeLimit, kTimeLimit);
    HistoryColumns result;
    const int count = std::max(range.columns, 0);
    result.columns.resize(std::size_t(count));
    if (count == 0 || range.to <= range.from)
        return result;
    const auto series = findSeries(range.key, range.mode);
    if (!series)
        return result;
    const double columnsPerMs = double(count) / double(range.to - range.from);
    bool previousFinite = false;
    qint64 previousMs = 0;
    forEachBlock(*series, blockStart(range.from), blockStart(range.to), memory,
                 [&](std::span<const HistorySample> samples) {
                     for (const HistorySample& sample : samples) {
                         if (sample.ms < range.from || sample.ms > range.to)
                             continue;
                         ++result.samples;
                         // Taken before the gap test, so a series that ends in a gap reports the
                         // gap as its current value.
                         result.current = sample.value;
                         if (!std::isfinite(sample.value)) {
                             // Breaks the line: the next column that starts after this gap will
                             // not be joined to the one before.
                             previousFinite = false;
                             continue;
                         }
                         // The end of the range is included and would land one past the last
                         // column. For 0 to 1000 ms in 10 columns, 250 ms falls into column 2, and
                         // 1000 ms computes to 10 and is held at 9.
                         const int c = std::min(count - 1,
                                                int(double(sample.ms - range.from) * columnsPerMs));
                         HistoryColumn& column = result.columns[std::size_t(c)];
                         if (!column.any) {
                             column.any = true;
                             column.min = column.max = column.first = sample.value;
                             // Decided once, by the first finite sample of the column: it joins
                             // the preceding finite sample if no gap lies between them and the
                             // distance is within the limit.
                             column.joined = previousFinite &&
                                             sample.ms - previousMs <= TrendBuffer::kJoinLimitMs;
                         } else {
                             column.min = std::min(column.min, sample.value);
                             column.max = std::max(column.max, sample.value);
                         }
                         column.last = sample.value;
                         // While the total is not finite yet, the first finite sample replaces it;
                         // std::min with a NaN would not do that reliably.
                         result.min = std::isfinite(result.min) ? std::min(result.min, sample.value)
                                                                : sample.value;
                         result.max = std::isfinite(result.max) ? std::max(result.max, sample.value)
                                                                : sample.value;
                         previousFinite = true;
                         previousMs = sample.ms;
                     }
                 });
    return result;
}

std::vector<HistorySample> HistoryFile::samples(std::string_view key, SourceMode mode, qint64 from,
                                                qint64 to, const HistoryBlocks* memory) {
    std::vector<HistorySample> all;
    from = std::clamp(from, -kTimeLimit, kTimeLimit);
    to = std::clamp(to, -kTimeLimit, kTimeLimit);
    const auto series = findSeries(key, mode);
    // Both ends are included, so from == to is a valid request for a single instant, unlike in
    // columns().
    if (!series || to < from)
        return all;
    forEachBlock(*series, blockStart(from), blockStart(to), memory,
                 [&](std::span<const HistorySample> block) {
                     for (const HistorySample& sample : block)
                         if (sample.ms >= from && sample.ms <= to)
                             all.push_back(sample);
                 });
    return all;
}

// Writes a header and then one row per time and source mode, with a column per key. Works through
// the range in chunks of blocks: load the chunk for each selected series, merge the series row by
// row, then jump to the next stored block. Returns the number of rows without the header.
qint64 HistoryFile::writeCsv(const HistoryExport& whole, const CsvSink& sink,
                             const HistoryBlocks* memory) {
    HistoryExport request = whole;
    request.from = std::clamp(request.from, -kTimeLimit, kTimeLimit);
    request.to = std::clamp(request.to, -kTimeLimit, kTimeLimit);
    const std::vector<Series> all = allSeries();
    std::vector<std::string> keys = request.keys;
    if (keys.empty()) {
        for (const Series& one : all)
            if (std::find(keys.begin(), keys.end(), one.key) == keys.end())
                keys.push_back(one.key);
    }
    struct Selected {
        qint64 id;
        int mode;
        int column;
    };
    std::vector<Selected> selected;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        bool known = false;
        for (const Series& one : all) {
            if (one.key != keys[k])
                continue;
            known = true;
            // A key that exists just under other modes counts as known and gets an empty column; a
            // key without a series in the list ends the export before the sink has received
            // anything.
            if (!request.mode || *request.mode == one.mode)
                selected.push_back({one.id, int(one.mode), int(k)});
        }
        if (!known)
            throw Failure(QStringLiteral("В истории нет ключа «%1»")
                              .arg(QString::fromUtf8(keys[k].data(), qsizetype(keys[k].size()))));
    }

    std::string out;
    out.reserve(kExportFlushBytes + 64 * 1024);
    out.append("time,source");
    for (const std::string& key : keys) {
        out.push_back(',');
        history::appendField(out, key);
    }
    out.push_back('\n');
    auto flush = [&] {
        // A refusal by the sink ends the export at once. Text it accepted earlier is not taken
        // back.
        if (!sink(out))
            throw Failure(QStringLiteral("Не удалось записать CSV"));
        out.clear();
    };

    // The first block at or after `start` of any selected series, or none.
    auto nextStart = [&](qint64 start) -> std::optional<qint64> {
        std::optional<qint64> next;
        sqlite::Statement stored(db_, "SELECT start FROM blocks WHERE series = ? AND start >= ? "
                                      "ORDER BY start LIMIT 1");
        sqlite::Statement recent(db_, "SELECT start FROM recent WHERE series = ? AND start >= ? "
                                      "ORDER BY start LIMIT 1");
        for (const Selected& one : selected) {
            for (sqlite::Statement* first : {&stored, &recent}) {
                // The two statements are reused for the selected series, so each has to be reset
                // before it is bound again.
                first->reset();
                first->bind(1, one.id).bind(2, start);
                if (first->step())
                    next = next ? std::min(*next, first->integer(0)) : first->integer(0);
            }
            if (memory)
                for (auto it = memory->lower_bound({one.id, start});
                     it != memory->end() && it->first.first == one.id; ++it)
                    if (!it->second.samples.empty()) {
                        next = next ? std::min(*next, it->first.second) : it->first.second;
                        break;
                    }
        }
        return next;
    };

    // Each series' samples of the chunk, oldest first; rows are merged from
    // their heads, so no sort is needed however many keys there are.
    std::vector<std::vector<HistorySample>> chunks(selected.size());
    // The position of the next unused sample in the chunk with the same index.
    std::vector<std::size_t> heads(selected.size());
    std::vector<double> cells(keys.size());
    std::vector<char> seen(keys.size());
    history::LocalTimeFormat time;
    char cell[history::kCellBytes];
    qint64 rows = 0;
    const qint64 lastStart = blockStart(request.to);
    std::optional<qint64> cursor =
        request.to >= request.from ? nextStart(blockStart(request.from)) : std::nullopt;
    while (cursor && *cursor <= lastStart) {
        const qint64 chunkEnd = *cursor + kExportChunkBlocks * kBlockMs;
        for (std::size_t i = 0; i < selected.size(); ++i) {
            chunks[i].clear();
            heads[i] = 0;
            // The upper bound is included, hence one block less than chunkEnd: kExportChunkBlocks
            // blocks in total, or fewer at the end of the range.
            forEachBlock(selected[i].id, *cursor, std::min(chunkEnd - kBlockMs, lastStart), memory,
                         [&](std::span<const HistorySample> block) {
                             for (const HistorySample& sample : block)
                                 if (sample.ms >= request.from && sample.ms <= request.to)
                                     chunks[i].push_back(sample);
                         });
        }
        for (;;) {
            // The next row: the earliest time among the heads, the first mode at that time.
            int best = -1;
            qint64 ms = 0;
            for (std::size_t i = 0; i < selected.size(); ++i) {
                if (heads[i] == chunks[i].size())
                    continue;
                const qint64 at = chunks[i][heads[i]].ms;
                // Equal times go to the lower mode value first. Two keys of one mode at the same
                // instant share a row; a sample of another mode at that instant gets the next row.
                if (best < 0 || at < ms || (at == ms && selected[i].mode < selected[best].mode)) {
                    best = int(i);
                    ms = at;
                }
            }
            if (best < 0)
                break;
            const int mode = selected[std::size_t(best)].mode;
            std::fill(seen.begin(), seen.end(), 0);
            for (std::size_t i = 0; i < selected.size(); ++i) {
                // Takes the heads that match the row in both time and mode and moves just those
                // forward. The one chosen above is among them, so the loop advances with each row.
                if (heads[i] == chunks[i].size() || chunks[i][heads[i]].ms != ms ||
                    selected[i].mode != mode)
                    continue;
                cells[std::size_t(selected[i].column)] = chunks[i][heads[i]++].value;
                seen[std::size_t(selected[i].column)] = 1;
            }
            out.append(cell, time.write(ms, cell));
            out.push_back(',');
            out.append(sourceName(SourceMode(mode)));
            for (std::size_t k = 0; k < keys.size(); ++k) {
                out.push_back(',');
                // `cells` may still hold a value from an earlier row, so `seen` decides. A gap is
                // seen but written as nothing, which looks the same as a key without a sample.
                if (seen[k])
                    out.append(cell, history::writeNumber(cells[k], cell));
            }
            out.push_back('\n');
            ++rows;
            if (out.size() >= kExportFlushBytes)
                flush();
        }
        // Jumps straight to the next stored block, so long stretches without data cost no empty
        // chunks. chunkEnd lies beyond the current cursor, so the loop makes progress.
        cursor = nextStart(chunkEnd);
    }
    // Sends the remainder, and the header alone when there were no rows. The text can be empty if
    // the last row has just triggered a flush, so the sink has to accept that.
    flush();
    return rows;
}

} // namespace talvero
