/*
 * Runs SQL text on a SQLite connection and gives the result back as text or NULL cells.
 * openDatabase restricts the file's mode and then opens it; queryDb compiles, binds, steps and
 * finalizes one statement under the connection's lock, and execDb and damageOf both go through it.
 * Failing SQLite calls surface as SqliteError carrying the result code, which damageOf uses to
 * tell a damaged file from other failures.
 */
#include "Core/Sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Core/Errors.h"
#include "Core/Printed.h"

namespace KoL::Sqlite {

// Owns the connection and closes it with the last shared_ptr. The lock is not recursive, so code
// holding it must not call queryDb on the same Database.
class Database {
public:
    explicit Database(sqlite3* handle) : handle_(handle) {}
    ~Database() { sqlite3_close_v2(handle_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return handle_; }
    std::mutex& lock() { return lock_; }

private:
    sqlite3* handle_;
    std::mutex lock_;
};

namespace {
// With a connection the text is its latest error, so call this before another call on that
// connection replaces it.
[[noreturn]] void sqliteFailure(sqlite3* db, const std::string& operation, int code) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw SqliteError("SQLite " + operation + " failed with result code " + std::to_string(code) + ": " + message,
                      code);
}

// A prepared statement, finalized on every path out.
class Statement {
public:
    // When prepare fails, the destructor does not run, but SQLite has then left stmt_ null, so
    // nothing leaks.
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        int code = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (code != SQLITE_OK) sqliteFailure(db, "prepare", code);
    }
    ~Statement() {
        if (stmt_) sqlite3_finalize(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    void finalize() {
        int code = sqlite3_finalize(stmt_);
        // Cleared before the throw, or the destructor would finalize the same statement twice.
        stmt_ = nullptr;
        if (code != SQLITE_OK) sqliteFailure(db_, "finalize", code);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

const char* columnTypeName(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_BLOB: return "blob";
    default: return "unknown";
    }
}
}  // namespace

namespace {
// The session database ties browser sessions to characters: the owner's
// alone, whatever the umask, also when an earlier run made it wider. SQLite
// gives its journal files the mode of the database file, so they follow.
void makePrivateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw IOError("openDb: cannot open " + path + ": " + std::strerror(errno));
    // The mode given to open counts only for a file it creates; this narrows one that already
    // existed.
    int result = ::fchmod(fd, 0600);
    // Saved now because close may overwrite errno.
    int error = errno;
    ::close(fd);
    if (result != 0) throw IOError("openDb: cannot make " + path + " private: " + std::strerror(error));
}
}  // namespace

std::shared_ptr<Database> openDatabase(const std::string& path) {
    // Comes first so that SQLite finds the file already at 0600.
    makePrivateFile(path);
    sqlite3* handle = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &handle,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // A failed open can still leave a handle; its message is copied before the close frees it.
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
        sqlite3_close_v2(handle);
        throw SqliteError("SQLite open of " + path + " failed with result code " + std::to_string(code) + ": " + message,
                          code);
    }
    return std::make_shared<Database>(handle);
}

DbRows queryDb(Database& db, const std::string& sql, const std::vector<DbCell>& values) {
    // Declared before the statement, so the statement is finalized before the lock is released,
    // also when an exception leaves.
    std::lock_guard guard(db.lock());
    sqlite3* handle = db.handle();
    Statement statement(handle, sql);
    DbRows rows;
    if (!statement.get()) return rows;  // the text held no statement (only blanks or a comment)

    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite counts parameters from 1: values[0] binds to parameter 1. An empty string binds
        // as empty text, not as NULL.
        int index = static_cast<int>(i + 1);
        int code = values[i] ? sqlite3_bind_text(statement.get(), index, values[i]->data(),
                                                 static_cast<int>(values[i]->size()), SQLITE_TRANSIENT)
                             : sqlite3_bind_null(statement.get(), index);
        if (code != SQLITE_OK) sqliteFailure(handle, "bind of parameter " + std::to_string(index), code);
    }

    for (;;) {
        int code = sqlite3_step(statement.get());
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) sqliteFailure(handle, "step", code);
        int columns = sqlite3_column_count(statement.get());
        std::vector<DbCell> row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) {
            int type = sqlite3_column_type(statement.get(), c);
            if (type == SQLITE_NULL) {
                row.emplace_back(std::nullopt);
            } else if (type == SQLITE_TEXT) {
                auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c));
                // The byte count keeps text with embedded NULs whole, and the copy is needed
                // because the next step invalidates SQLite's pointer.
                row.emplace_back(std::string(text, sqlite3_column_bytes(statement.get(), c)));
            } else {
                // Numbers are not converted: "SELECT 1" ends here, while "SELECT CAST(1 AS TEXT)"
                // gives "1".
                throw std::runtime_error("SQLite column " + std::to_string(c) + " of " + Printed::show(sql) +
                                         " holds a value of type " + columnTypeName(type) + ", not text");
            }
        }
        rows.push_back(std::move(row));
    }
    // Finalized by hand so that a failure is raised; the destructor would drop it.
    statement.finalize();
    return rows;
}

// Rows are discarded but still read, so one holding a number or blob throws here too.
void execDb(Database& db, const std::string& sql, const std::vector<DbCell>& values) { queryDb(db, sql, values); }

bool SqliteError::damagedFile() const {
    // Extended codes keep the primary code in the low byte: 267 & 0xff is 11, SQLITE_CORRUPT.
    int primary = code_ & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::optional<std::string> damageOf(Database& db) {
    try {
        DbRows rows = queryDb(db, "PRAGMA quick_check;", {});
        if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "ok") return std::nullopt;
        // The check names every fault it finds, one a row, the first after
        // the name of the database and a line break; the first says enough,
        // on the one console line that tells of it.
        if (rows.empty() || rows[0].empty()) return "its quick check gave no answer";
        std::string first = rows[0][0].value_or("NULL");
        const std::string heading = "*** in database main ***\n";
        if (first.rfind(heading, 0) == 0) first.erase(0, heading.size());
        std::replace(first.begin(), first.end(), '\n', ' ');
        // Three rows give the first fault followed by " (and 2 more)".
        if (rows.size() > 1) first += " (and " + std::to_string(rows.size() - 1) + " more)";
        return first;
    } catch (const SqliteError& e) {
        // Damage can also make the check itself fail, for instance on a file that is no database;
        // that error is then the answer.
        if (e.damagedFile()) return std::string(e.what());
        throw;
    }
}

}  // namespace KoL::Sqlite
