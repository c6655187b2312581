// The session database: what a login records is found again, also by the
// next start; a file that is no database, or a damaged one, is moved aside
// and a new one begun, at start and while the server runs; a file removed
// while the server runs is made again, and one put in its place is used.
#include "TarnwickServer/Sessions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Uri.h"
#include "KoL/Util.h"
#include "support/ScopedEnv.h"
#include "support/SmallDisk.h"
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

namespace {

// The bytes of a whole database damaged the ways a file is damaged in place
// while tarnwick has it open: the magic text kept and the rest random, the
// first page kept (another writer's change counter in it) and the rest
// random, or nothing of it kept. (Damage that leaves the first 100 bytes as
// they were is not seen while running: SQLite keeps the pages it holds as
// long as the file's change counter stays the same. The quick check at the
// next start finds it.)
struct InPlaceDamage {
    const char* name;
    std::string (*damage)(const std::string& whole);
};

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

const InPlaceDamage kInPlaceDamages[] = {
    {"its magic text, then random bytes",
     [](const std::string& whole) { return whole.substr(0, 16) + randomBytes(whole.size() - 16, 3); }},
    {"its first page, then random bytes",
     [](const std::string& whole) {
         std::string bytes = whole.substr(0, 4096) + randomBytes(whole.size() - 4096, 5);
         bytes[27] = static_cast<char>(bytes[27] + 1);  // the file change counter
         return bytes;
     }},
    {"random bytes", [](const std::string& whole) { return randomBytes(whole.size(), 7); }},
};

// A running database that holds the rows of wellUsedDatabase, found by a
// lookup before the damage as a running server would have found one.
void startWellUsed(std::optional<SessionDatabase>& db, const std::string& whole) {
    writeBytes(databasePath(), whole);
    db.emplace();
    ASSERT_EQ(db->stored().characterName(sessionId(7)), std::optional<std::string>("Hero7"));
}

}  // namespace

// A file damaged while the server runs is set aside as at start, the console
// says so, and the statement in hand, a route lookup on a connection thread
// or a login's insert, is served by the new database.
TEST(SessionDatabase, AFileDamagedWhileRunningIsSetAsideAndTheStatementInHandServed) {
    TestSupport::TempDir dir;
    const std::string whole = wellUsedDatabase();
    struct Use {
        const char* name;
        bool login;
    };
    const Use uses[] = {{"a route lookup", false}, {"a login", true}};
    for (const auto& damage : kInPlaceDamages) {
        for (const auto& use : uses) {
            SCOPED_TRACE(std::string(damage.name) + ", met by " + use.name);
            fs::remove_all(KoL::Util::dataDirectory("state"));
            std::optional<SessionDatabase> db;
            startWellUsed(db, whole);
            const std::string damaged = damage.damage(whole);
            writeBytes(databasePath(), damaged);  // the same file, overwritten

            testing::internal::CaptureStdout();
            try {
                if (use.login) {
                    db->recordLogin(sessionId(500), kServer, "Newcomer");
                } else {
                    EXPECT_EQ(db->stored().characterName(sessionId(8)), std::nullopt);
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the statement failed: " << e.what();
            }
            std::string console = testing::internal::GetCapturedStdout();

            std::vector<std::string> moved = filesStartingWith("sessionmap.sqlite3.damaged-");
            ASSERT_EQ(moved.size(), 1u) << console;
            std::string asidePath = KoL::Util::dataDirectory("state") + moved[0];
            EXPECT_EQ(bytesOf(asidePath), damaged);
            EXPECT_NE(console.find(databasePath() + " is damaged ("), std::string::npos) << console;
            EXPECT_NE(console.find("moved to " + asidePath + " "), std::string::npos) << console;

            // The new database takes the logins that follow, and the next
            // start finds them.
            if (!use.login) db->recordLogin(sessionId(500), kServer, "Newcomer");
            EXPECT_EQ(db->stored().characterName(sessionId(500)), std::optional<std::string>("Newcomer"));
            db.reset();
            SessionDatabase next;
            EXPECT_EQ(next.stored().characterName(sessionId(500)), std::optional<std::string>("Newcomer"));
            EXPECT_TRUE(filesStartingWith("sessionmap.sqlite3.damaged-").size() == 1u);
        }
    }
}

// A failing statement whose file is whole leaves the file where it is and
// fails as it did: a second row for one session, a file another program
// holds locked, a full disk.
TEST(SessionDatabase, AFailureOfAWholeFileLeavesItInPlace) {
    struct Case {
        const char* name;
        std::size_t disk;  // a small disk of this size to fill, or 0
        bool locked;
        bool again;  // the login's session id already has its row
    };
    const Case cases[] = {
        {"a second row for one session", 0, false, true},
        {"another program holds the file locked", 0, true, false},
        {"a full disk", 4 << 20, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TestSupport::SmallDisk> disk;
        std::optional<TestSupport::ScopedEnv> env;
        TestSupport::TempDir dir;
        if (c.disk) {
            disk.emplace(c.disk);
            if (!disk->available()) {
                std::cout << "skipped: " << disk->why() << "\n";
                continue;
            }
            env.emplace();
            env->set("TARNWICK_DIRECTORY", disk->path());
        }
        std::optional<SessionDatabase> db(std::in_place);
        db->recordLogin(sessionId(1), kServer, "First");
        const std::string before = bytesOf(databasePath());
        sqlite3* other = nullptr;
        if (c.locked) {
            ASSERT_EQ(sqlite3_open(databasePath().c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        if (disk) disk->fill();

        testing::internal::CaptureStdout();
        EXPECT_THROW(db->recordLogin(sessionId(c.again ? 1 : 2), kServer, "Second"), KoL::Sqlite::SqliteError);
        if (c.locked) {
            EXPECT_THROW(db->stored().characterName(sessionId(3)), KoL::Sqlite::SqliteError);
        }
        std::string console = testing::internal::GetCapturedStdout();
        if (other) {
            sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        }
        if (disk) disk->makeRoom();

        EXPECT_EQ(console, "");
        EXPECT_TRUE(filesStartingWith("sessionmap.sqlite3.damaged-").empty());
        EXPECT_EQ(bytesOf(databasePath()), before);
        db.reset();
        SessionDatabase next;
        EXPECT_EQ(next.stored().characterName(sessionId(1)), std::optional<std::string>("First"));
    }
}

// The copy of the first file set aside is kept when a second one is set
// aside within the same second.
TEST(SessionDatabase, TwoFilesSetAsideInOneSecondKeepBothCopies) {
    TestSupport::TempDir dir;
    // Each try sets two files aside within a few milliseconds, begun just
    // after a second has turned; a try that a busy machine spread over two
    // seconds is made again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        fs::remove_all(KoL::Util::dataDirectory("state"));
        KoL::Util::dataDirectory("state");
        auto now = std::chrono::system_clock::now().time_since_epoch();
        std::this_thread::sleep_for(std::chrono::seconds(1) - now % std::chrono::seconds(1));

        testing::internal::CaptureStdout();
        const std::string first = randomBytes(3 * 4096, 11);
        writeBytes(databasePath(), first);
        std::optional<SessionDatabase> db(std::in_place);  // set aside at start
        db->recordLogin(sessionId(1), kServer, "Hero");
        std::string whole = bytesOf(databasePath());
        const std::string second = whole.substr(0, 16) + randomBytes(whole.size() - 16, 13);
        writeBytes(databasePath(), second);  // and this one while running
        EXPECT_EQ(db->stored().characterName(sessionId(2)), std::nullopt);
        std::string console = testing::internal::GetCapturedStdout();

        std::vector<std::string> moved = filesStartingWith("sessionmap.sqlite3.damaged-");
        std::sort(moved.begin(), moved.end());
        const std::size_t stamp = std::string("sessionmap.sqlite3.damaged-20260130T101500Z").size();
        if (moved.size() == 2 && moved[0].substr(0, stamp) != moved[1].substr(0, stamp)) continue;
        ASSERT_EQ(moved.size(), 2u) << console;
        std::vector<std::string> copies{bytesOf(KoL::Util::dataDirectory("state") + moved[0]),
                                        bytesOf(KoL::Util::dataDirectory("state") + moved[1])};
        EXPECT_TRUE((copies == std::vector<std::string>{first, second}) ||
                    (copies == std::vector<std::string>{second, first}))
            << moved[0] << " " << moved[1];
        return;
    }
    ADD_FAILURE() << "no two files were set aside within one second in five tries";
}

// A database file as another program makes it, with one row.
void makeDatabaseFile(const std::string& path, const std::string& id, const std::string& name) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE sessionmap(sessionid TEXT, timestamp TEXT, serverurl TEXT, charactername TEXT, "
        "PRIMARY KEY(sessionid)); INSERT INTO sessionmap VALUES('" + id + "', datetime('now'), "
        "'http://127.0.0.1:9/', '" + name + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A file put in the database's place while the server runs, a backup
// restored or one made anew by another program, is the database from then
// on: its rows are found, the logins that follow go into it, and the next
// start finds them there. (A file copied over the open one in place is not
// among them: SQLite does not allow that, and may keep its own pages.)
TEST(SessionDatabase, AFilePutInItsPlaceWhileRunningIsTheOneUsed) {
    TestSupport::TempDir dir;
    struct Case {
        const char* name;
        void (*replace)(const std::string& path);
    };
    const Case cases[] = {
        {"a backup restored by renaming it into place",
         [](const std::string& path) {
             makeDatabaseFile(path + ".backup", sessionId(3), "OnlyInTheNewFile");
             fs::rename(path + ".backup", path);
         }},
        {"moved away and made again",
         [](const std::string& path) {
             fs::rename(path, path + ".old");
             makeDatabaseFile(path, sessionId(3), "OnlyInTheNewFile");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(KoL::Util::dataDirectory("state"));
        std::optional<SessionDatabase> db(std::in_place);
        db->recordLogin(sessionId(1), kServer, "Before");
        EXPECT_EQ(db->stored().characterName(sessionId(3)), std::nullopt);

        c.replace(databasePath());
        testing::internal::CaptureStdout();
        EXPECT_EQ(db->stored().characterName(sessionId(3)), std::optional<std::string>("OnlyInTheNewFile"));
        EXPECT_NO_THROW(db->recordLogin(sessionId(4), kServer, "After"));
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(console.find("The session database " + databasePath() + " was replaced"), std::string::npos)
            << console;
        EXPECT_TRUE(filesStartingWith("sessionmap.sqlite3.damaged-").empty());

        db.reset();
        SessionDatabase next;
        EXPECT_EQ(next.stored().characterName(sessionId(3)), std::optional<std::string>("OnlyInTheNewFile"));
        EXPECT_EQ(next.stored().characterName(sessionId(4)), std::optional<std::string>("After"));
        EXPECT_EQ(next.stored().characterName(sessionId(1)), std::nullopt);  // it stayed with the old file
    }
}
