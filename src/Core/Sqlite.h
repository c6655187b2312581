// SQLite access: one connection to a database file, and statements run on it
// with text or NULL parameters, giving text or NULL cells.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace KoL::Sqlite {

// A failing SQLite call, with the library's result code.
class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    // The file is not a database, or its pages contradict each other.
    bool damagedFile() const;

private:
    int code_;
};

// One SQLite connection; every call on it is serialised by the connection's
// own lock (the library's per-connection mutex would only lock twice). The
// database file (and so its journal) is the owner's only (0600).
class Database;
using DbCell = std::optional<std::string>;
using DbRows = std::vector<std::vector<DbCell>>;
// Opens (and creates) the database file at the path, the owner's only.
std::shared_ptr<Database> openDatabase(const std::string& path);
DbRows queryDb(Database& db, const std::string& sql, const std::vector<DbCell>& values);
void execDb(Database& db, const std::string& sql, const std::vector<DbCell>& values);
// What is wrong with the database file, or nothing when its quick check
// finds it whole. A failure that is no damage (the disk, a lock) is raised.
std::optional<std::string> damageOf(Database& db);

}  // namespace KoL::Sqlite
