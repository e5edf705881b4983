/*
 * Wraps the SQLite C API so that failures of opening, preparing, binding and stepping surface as
 * Error exceptions and handles are released by destructors. A Database owns the connection; a
 * Statement borrows it, so the Database has to stay in place while its statements are used. A
 * statement is bound, stepped row by row and reset before it is bound again. A Transaction rolls
 * back unless commit() succeeded.
 */
#include "services/history_sqlite.h"

#include <sqlite3.h>

namespace talvero::sqlite {

Database::Database(const QString& path, Access access) {
    // No mutex on the connection: two threads must never use it at the same time.
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (access) {
    case Access::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    case Access::ReadWrite:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case Access::Create:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    }
    const QByteArray name = path.toUtf8();
    const int code = sqlite3_open_v2(name.constData(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open still hands out a connection that carries the message.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        const int extended = db_ ? sqlite3_extended_errcode(db_) : code;
        // The destructor doesn't run when a constructor throws, so the connection is closed here,
        // after its message has been copied.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(message, code & 0xFF, extended);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
    sqlite3_close_v2(db_);
}

void Database::fail(int code) const {
    // The low byte of an extended code is its primary code: 266 (SQLITE_IOERR_READ) & 0xFF gives
    // 10 (SQLITE_IOERR).
    throw Error(sqlite3_errmsg(db_), code & 0xFF, sqlite3_extended_errcode(db_));
}

void Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view doesn't promise.
    const std::string text(sql);
    const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        fail(code);
}

Statement Database::prepare(std::string_view sql) {
    return Statement(*this, sql);
}

qint64 Database::integer(std::string_view sql) {
    Statement statement(*this, sql);
    // No row and a NULL value both give 0.
    return statement.step() ? statement.integer(0) : 0;
}

qint64 Database::lastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
    return sqlite3_changes(db_);
}

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
    const int code =
        sqlite3_prepare_v2(db.handle(), sql.data(), int(sql.size()), &statement_, nullptr);
    if (code != SQLITE_OK)
        db.fail(code);
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), statement_(other.statement_) {
    // Only one of the two may finalize the handle; finalizing null does nothing.
    other.statement_ = nullptr;
}

Statement& Statement::bind(int index, qint64 value) {
    if (const int code = sqlite3_bind_int64(statement_, index, value); code != SQLITE_OK)
        db_->fail(code);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    const int code =
        sqlite3_bind_text(statement_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    if (code != SQLITE_OK)
        db_->fail(code);
    return *this;
}

Statement& Statement::bindBlob(int index, const void* data, int size) {
    if (const int code = sqlite3_bind_blob(statement_, index, data, size, SQLITE_TRANSIENT);
        code != SQLITE_OK)
        db_->fail(code);
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // The statement is left as it failed; the next use resets it.
    sqlite3_reset(statement_);
    db_->fail(code);
}

void Statement::reset() {
    sqlite3_reset(statement_);
}

qint64 Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string_view Statement::blob(int column) const {
    // The view points into SQLite's memory and ends with the next step, reset or finalize. NULL
    // and a zero-length blob both come back empty.
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string_view(static_cast<const char*>(data), std::size_t(size))
                : std::string_view();
}

std::string_view Statement::text(int column) const {
    const unsigned char* data = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string_view(reinterpret_cast<const char*>(data), std::size_t(size))
                : std::string_view();
}

Transaction::Transaction(Database& db) : db_(db) {
    // Takes the write lock at once, so a competing writer is met here and not halfway through the
    // changes.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_)
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
    open_ = false;
}

} // namespace talvero::sqlite
