// The session database: what a login records is found again, also by the
// next start; a file that is no database, or a damaged one, is moved aside
// and a new one begun; a file removed while the server runs is made again.
#include "TarnwickServer/Sessions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Uri.h"
#include "KoL/Util.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using TarnwickServer::SessionDatabase;

const KoL::Uri kServer = *KoL::Uri::parseAbsolute("http://127.0.0.1:9/");

std::string databasePath() { return KoL::Util::dataFilePath("state", "sessionmap.sqlite3"); }

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The state folder's files whose names begin with the prefix.
std::vector<std::string> filesStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(KoL::Util::dataDirectory("state"))) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

std::string sessionId(int i) { return KoL::Util::md5hex("session" + std::to_string(i)); }

// A whole database of many rows, as years of logins leave it.
std::string wellUsedDatabase() {
    {
        SessionDatabase db;
        for (int i = 0; i < 300; ++i) db.recordLogin(sessionId(i), kServer, "Hero" + std::to_string(i));
    }
    std::string bytes = bytesOf(databasePath());
    fs::remove(databasePath());
    return bytes;
}

// The character of the session as another program reads it from the file.
std::string rawLookup(const std::string& path, const std::string& id) {
    sqlite3* db = nullptr;
    std::string found = "(no such row)";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "(cannot open)";
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT charactername FROM sessionmap WHERE sessionid = ?;", -1, &statement,
                           nullptr) != SQLITE_OK) {
        found = std::string("(") + sqlite3_errmsg(db) + ")";
    } else {
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        int code = sqlite3_step(statement);
        if (code == SQLITE_ROW)
            found = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        else if (code != SQLITE_DONE)
            found = std::string("(") + sqlite3_errmsg(db) + ")";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
}

}  // namespace

TEST(SessionDatabase, ADamagedFileIsMovedAsideAndANewDatabaseBegun) {
    TestSupport::TempDir dir;
    const std::string whole = wellUsedDatabase();
    ASSERT_GT(whole.size(), 8192u);
    std::mt19937 random(11);
    std::string garbage(20000, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    // Its header and table list intact, pages of its rows overwritten.
    std::string holed = whole;
    std::fill(holed.begin() + 3 * 4096, holed.begin() + 5 * 4096, '\0');
    // One page of rows with a header whose count of fragmented bytes is
    // wrong: every query still works, only the quick check lists it.
    std::string misCounted = whole;
    for (std::size_t page = 4096; page < whole.size(); page += 4096) {
        if (whole[page] != 0x0d) continue;  // a leaf page of the table
        misCounted[page + 7] = static_cast<char>(misCounted[page + 7] + 5);
        break;
    }
    ASSERT_NE(misCounted, whole);
    struct Case {
        const char* name;
        std::string bytes;
        bool damaged;
        bool queriesWork;
    };
    const std::vector<Case> cases{
        {"garbage", garbage, true, false},
        {"zeros", std::string(whole.size(), '\0'), true, false},
        {"cut in half", whole.substr(0, whole.size() / 2), true, false},
        {"only its first page", whole.substr(0, 4096), true, false},
        {"pages of rows zeroed", holed, true, false},
        {"one page header damaged", misCounted, true, true},
        {"whole", whole, false, true},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(KoL::Util::dataDirectory("state"));
        writeBytes(databasePath(), c.bytes);
        if (c.queriesWork) {
            EXPECT_EQ(rawLookup(databasePath(), sessionId(7)), "Hero7");
            EXPECT_EQ(rawLookup(databasePath(), sessionId(299)), "Hero299");
        }
        testing::internal::CaptureStdout();
        std::optional<SessionDatabase> db;
        try {
            db.emplace();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "start-up stopped: " << e.what();
        }
        std::string console = testing::internal::GetCapturedStdout();
        if (!db) continue;

        std::vector<std::string> moved = filesStartingWith("sessionmap.sqlite3.damaged-");
        if (!c.damaged) {
            EXPECT_EQ(console, "");
            EXPECT_TRUE(moved.empty());
            if (!c.bytes.empty()) {
                EXPECT_EQ(db->stored().characterName(sessionId(7)), std::optional<std::string>("Hero7"));
            }
            continue;
        }
        // The file moved to the name with ".damaged-" and the UTC time.
        ASSERT_EQ(moved.size(), 1u) << console;
        const std::string& aside = moved[0];
        auto stamp = KoL::Util::getMatches("^sessionmap\\.sqlite3\\.damaged-([0-9]{8}T[0-9]{6}Z)$", aside);
        EXPECT_EQ(stamp.size(), 1u) << aside;
        std::string asidePath = KoL::Util::dataDirectory("state") + aside;
        EXPECT_EQ(bytesOf(asidePath), c.bytes);
        // The console says so, in one line with both paths.
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
        EXPECT_NE(console.find(databasePath() + " is damaged ("), std::string::npos) << console;
        EXPECT_NE(console.find("moved to " + asidePath + " "), std::string::npos) << console;

        // The new database serves, and the next start finds its rows.
        EXPECT_EQ(db->stored().characterName(sessionId(7)), std::nullopt);
        db->recordLogin(sessionId(7), kServer, "Hero");
        db.reset();
        SessionDatabase next;
        EXPECT_EQ(next.stored().characterName(sessionId(7)), std::optional<std::string>("Hero"));
        EXPECT_EQ(next.stored().serverUrl(sessionId(7)), std::optional<std::string>("http://127.0.0.1:9/"));
    }
}

// Rows written into a file that was removed would be gone at the next
// start: the login that finds its file gone makes it again.
TEST(SessionDatabase, AFileRemovedWhileRunningIsMadeAgainAtTheNextLogin) {
    TestSupport::TempDir dir;
    std::optional<SessionDatabase> db(std::in_place);
    db->recordLogin(sessionId(1), kServer, "First");
    struct Removal {
        const char* name;
        void (*remove)();
    };
    const Removal removals[] = {
        {"the file", [] { fs::remove(databasePath()); }},
        {"the whole state folder", [] { fs::remove_all(KoL::Util::dataDirectoryPath("state")); }},
    };
    int login = 2;
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.name);
        removal.remove();
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(db->recordLogin(sessionId(login), kServer, "Hero" + std::to_string(login)));
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(console.find("The session database " + databasePath() + " was removed"), std::string::npos)
            << console;
        EXPECT_TRUE(fs::exists(databasePath()));
        ++login;
    }
    db.reset();
    SessionDatabase next;
    EXPECT_EQ(next.stored().characterName(sessionId(1)), std::nullopt);  // it went with the file
    EXPECT_EQ(next.stored().characterName(sessionId(3)), std::optional<std::string>("Hero3"));
}
