// SQLite access: one connection to a database file, and statements run on it
// with text or NULL parameters, giving text or NULL cells.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KoL::Sqlite {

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

}  // namespace KoL::Sqlite
