#pragma once
// The history file, history.sqlite3: every sample the trend buffer took, kept
// on disk in blocks of one key, one source mode and one minute.
//
//   series(id, key, source)        source: "local_preview", "network_demo", "mqtt"
//   blocks(series, start, data)    start: UTC ms, a multiple of kBlockMs;
//                                  data: the samples, see history_codec.h
//   recent(series, start, data)    the blocks still being written, as blocks
//
// Blocks are kept in the order of their key (tables without row ids), so a
// week of one key is one run of pages to read, not one page per minute; a
// block of a minute stays far below a page, as such a table wants. The block
// each key is filling is rewritten every second: it waits in the small table
// `recent`, so that a write touches a page or two rather than one page per
// key, and moves to `blocks` once it is full. A block is in one table only.
//
// The file says it is ours with application_id 'TALV' and user_version 1; a
// file at that path that is not (another program's database, or no database
// at all) is refused with DamagedFile, never written.
//
// A HistoryFile is one connection: it belongs to the thread that made it (the
// history's worker, or the command-line export on the main thread). Every call
// may throw sqlite::Error; reading a file that is not ours throws DamagedFile.

#include "model/source_mode.h"
#include "services/history_codec.h"
#include "services/history_sqlite.h"

#include <QString>
#include <QtGlobal>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvero {

// The name a source mode has in the file and in exported CSV.
const char* sourceName(SourceMode mode);
std::optional<SourceMode> sourceFromName(std::string_view name);

// One pixel column of a history query: the extremes, the first and the last of
// the finite samples that fall into it, as the trend chart's own columns.
struct HistoryColumn {
    double min = 0;
    double max = 0;
    double first = 0;
    double last = 0;
    bool any = false;    // a finite sample falls into the column
    bool joined = false; // its first sample continues the line of an earlier column
};

// What a history query asks: one key in one source mode, samples from `from`
// to `to` (both inclusive, UTC ms) in `columns` equal columns.
struct HistoryRange {
    std::string key;
    SourceMode mode = SourceMode::LocalPreview;
    qint64 from = 0;
    qint64 to = 0;
    int columns = 0;
};

// The answer: one entry per column, and the figures of the range as the trend
// dialog shows them (NaN where there is none; `current` is the newest sample,
// a gap when the screen showed "—").
struct HistoryColumns {
    std::vector<HistoryColumn> columns;
    double current = std::numeric_limits<double>::quiet_NaN();
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
    qint64 samples = 0; // samples in the range, gaps included
};

// What a CSV export writes: the keys as columns (empty: every key the file
// holds, in the order they were first recorded), the modes (none: every mode,
// each row marked with its own), samples from `from` to `to` inclusive.
struct HistoryExport {
    std::vector<std::string> keys;
    std::optional<SourceMode> mode;
    qint64 from = std::numeric_limits<qint64>::min();
    qint64 to = std::numeric_limits<qint64>::max();
};

// Blocks held in memory, newer than their stored copies: the recorder's open
// blocks. Queries read these in place of the file's.
struct HistoryBlock {
    std::vector<HistorySample> samples;
    bool dirty = false;  // changed since it was last stored
    bool recent = false; // stored in (or bound for) the table of blocks being written
};
using HistoryBlocks = std::map<std::pair<qint64, qint64>, HistoryBlock>; // (series id, start)

// The bytes of an export, in pieces; false stops the export (a full disk, a closed pipe).
using CsvSink = std::function<bool(std::string_view)>;

class HistoryFile {
public:
    static constexpr const char* kFileName = "history.sqlite3";
    static constexpr qint64 kBlockMs = 60'000;
    static constexpr int kMaxKeyBytes = 64;

    // The file is not a history file (or not a database at all).
    class DamagedFile : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // The file was written by a later version of the client.
    class NewerFile : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    enum class Access {
        Read,  // never writes; the file must exist
        Write, // creates the file and its tables when there are none
    };

    HistoryFile(const QString& path, Access access);

    // Times are kept within ±kTimeLimit (some 36 million years), so that no
    // sum of two overflows.
    static constexpr qint64 kTimeLimit = qint64(1) << 60;
    // The start of the block that holds `ms` (clamped to ±kTimeLimit).
    static qint64 blockStart(qint64 ms);

    // The id of a series, nullopt when the file has none; series() adds it.
    std::optional<qint64> findSeries(std::string_view key, SourceMode mode);
    qint64 series(std::string_view key, SourceMode mode);

    // A stored block, nullopt when there is none (or it is malformed).
    std::optional<HistoryBlock> loadBlock(qint64 series, qint64 start);
    // The start of the newest block of `series` that starts at or before `start`.
    std::optional<qint64> lastBlockStart(qint64 series, qint64 start);
    // Stores a block in place of the one with its start, in `recent` or
    // `blocks` as block.recent says; an empty one is deleted.
    void storeBlock(qint64 series, qint64 start, const HistoryBlock& block);

    // Deletes every sample before `cutoff` (whole blocks, and the older part of
    // the block that holds the cutoff); returns how many samples went.
    qint64 removeBefore(qint64 cutoff);
    // Gives the pages that deletions freed back to the file system, a bounded
    // number at a time.
    void shrink();

    HistoryColumns columns(const HistoryRange& range, const HistoryBlocks* memory = nullptr);
    // All samples of a range, oldest first.
    std::vector<HistorySample> samples(std::string_view key, SourceMode mode, qint64 from,
                                       qint64 to, const HistoryBlocks* memory = nullptr);
    // Writes the CSV of `request` to `sink`; returns the rows written (the
    // header not counted). Throws Failure for a key the file has never held.
    qint64 writeCsv(const HistoryExport& request, const CsvSink& sink,
                    const HistoryBlocks* memory = nullptr);

    // Moves everything in the write-ahead log into the file itself.
    void checkpoint();
    sqlite::Database& database() { return db_; }

private:
    void create();
    void check();
    void keepLog();
    // A killed writer leaves its last blocks in `recent`: they are full now.
    void settleRecent();
    struct Series {
        qint64 id;
        std::string key;
        SourceMode mode;
    };
    std::vector<Series> allSeries();
    // Calls `visit` with the samples of every block of `series` whose start lies
    // in [fromStart, toStart], oldest first; blocks in `memory` replace stored ones.
    void forEachBlock(qint64 series, qint64 fromStart, qint64 toStart, const HistoryBlocks* memory,
                      const std::function<void(std::span<const HistorySample>)>& visit);

    sqlite::Database db_;
    std::vector<HistorySample> decoded_;
};

} // namespace talvero
