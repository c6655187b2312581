/*
 * Logs in to a running staged program over HTTP and reads its session map straight from the SQLite
 * file, so a test can compare what the program answered with what it stored.
 */
#include "support/StagedPages.h"

#include <sqlite3.h>

namespace TestSupport {

HttpReply login(const StagedProxy& proxy) {
    return httpRequest(proxy.port(), "POST", "/login.php",
                       {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "TestBrowser/1.0"}},
                       "loginname=Hero&password=&secure=1&loggingin=Yup.");
}

std::vector<std::vector<std::string>> sessionRows(const std::string& dataDir) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open((dataDir + "/state/sessionmap.sqlite3").c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT sessionid, serverurl, charactername FROM sessionmap", -1, &statement, nullptr);
    // When preparing fails, for instance because the table does not exist, the statement is null
    // and the result stays empty.
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < 3; ++i) {
            auto text = sqlite3_column_text(statement, i);
            row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    // The statement goes first: sqlite3_close refuses a connection with unfinalized statements.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

}  // namespace TestSupport
