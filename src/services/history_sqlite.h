#pragma once
// A thin RAII wrapper of our own over libsqlite3, for the history file.
//
// Why not SQLiteCpp (Debian's libsqlitecpp-dev): the history needs a dozen
// calls (open, exec, prepare, bind, step, column, a transaction) and the
// primary and extended result codes of every failure, because a full disk, a
// read-only folder and a damaged file each end differently. About 150 lines
// here do exactly that, with no second library to build against, ship and keep
// in step with the system's libsqlite3.
//
// A Database belongs to the thread that opened it: every object here is used
// on that thread only (the connection is opened without SQLite's own mutex).

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace talvero::sqlite {

// A failed call: SQLite's message and its result codes.
class Error : public std::runtime_error {
public:
    Error(const std::string& message, int code, int extendedCode)
        : std::runtime_error(message), code_(code), extendedCode_(extendedCode) {}
    // The primary result code (SQLITE_FULL, SQLITE_CORRUPT ...).
    int code() const { return code_; }
    int extendedCode() const { return extendedCode_; }

private:
    int code_;
    int extendedCode_;
};

class Statement;

class Database {
public:
    enum class Access { ReadOnly, ReadWrite, Create };

    // Throws Error when the file cannot be opened (SQLITE_CANTOPEN ...); a file
    // that is no database is noticed only by the first statement (SQLITE_NOTADB).
    Database(const QString& path, Access access);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without results.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    // The first column of the first row of a query, as an integer (0 when no row).
    qint64 integer(std::string_view sql);
    qint64 lastInsertId() const;
    int changes() const;
    sqlite3* handle() const { return db_; }

    [[noreturn]] void fail(int code) const;

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Parameters count from 1, as in SQL.
    Statement& bind(int index, qint64 value);
    Statement& bind(int index, std::string_view text);
    Statement& bindBlob(int index, const void* data, int size);
    // True while there is a row to read; false once the statement is done.
    bool step();
    // Makes the statement ready to run again; bindings stay.
    void reset();

    qint64 integer(int column) const;
    // The column's bytes, valid until the next step() or reset().
    std::string_view blob(int column) const;
    std::string_view text(int column) const;

private:
    Database* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE now, ROLLBACK when left without commit().
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

} // namespace talvero::sqlite
