// The staged program end to end against the fake game server: start-up and
// shutdown, the forwarded login, a page through the five scripts and the
// state and logs it leaves, chat beside a slow page, the roads that skip
// the scripts, and the status that pages read while fetches overtake it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "KoL/Util.h"
#include "support/FakeGameServer.h"
#include "support/FakeUpdateServer.h"
#include "support/GamePages.h"
#include "support/PlayableGame.h"
#include "support/SmallDisk.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Counts newline characters, so a last line still being written is left out: "a\nb" gives 1. That
// lets a test wait for a complete log line.
std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Browser requests after login() send this cookie, and the page test expects the game to receive
// the same text.
const std::string& kSessionCookie = kPlayableCookie;

// Posts the form with an empty password and secure=1, the shape the proxy forwards; a body without
// secure=1 is refused by it. The User-Agent is set because the login test checks how it is passed
// on. Tests that need a session assert the 302 before they go on.
HttpReply login(const StagedProxy& proxy) {
    return httpRequest(proxy.port(), "POST", "/login.php",
                       {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "TestBrowser/1.0"}},
                       "loginname=Hero&password=&secure=1&loggingin=Yup.");
}

// Reads the proxy's session table straight from its SQLite file. Failures show up as missing rows
// rather than as errors, so a caller has to check the number of rows before it indexes. Each row
// holds the columns in SELECT order: row[1] is the server URL, row[2] the character name.
std::vector<std::vector<std::string>> sessionRows(const std::string& dataDir) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open((dataDir + "/state/sessionmap.sqlite3").c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_stmt* statement = nullptr;
    // If the table is missing, statement stays null, the loop below is skipped and the result is
    // empty. The -1 tells SQLite to read the query up to its terminator.
    sqlite3_prepare_v2(db, "SELECT sessionid, serverurl, charactername FROM sessionmap", -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < 3; ++i) {
            // SQLite returns a null pointer for an SQL NULL, and building a std::string from that
            // would be undefined. The text is copied at once because the pointer holds only until
            // the next step.
            auto text = sqlite3_column_text(statement, i);
            row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    // The statement must go before the connection, as sqlite3_close refuses to close while a
    // statement is open. Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

}  // namespace

TEST(ProxyStartup, StartsListensAndEndsOnInterrupt) {
    FakeGameServer game;
    StagedProxy proxy(game.url());
    // The address to point the browser at is said once it can connect.
    const std::string address = "\nPoint your browser at http://127.0.0.1:" + std::to_string(proxy.port()) + "/\n";
    ASSERT_TRUE(proxy.waitForOutput(address)) << proxy.output() << proxy.errors();
    int connection = connectTo(proxy.port());
    EXPECT_GE(connection, 0);
    if (connection >= 0) ::close(connection);
    EXPECT_EQ(proxy.output().rfind("Starting...\n", 0), 0u) << proxy.output();
    int status = proxy.stop();
    EXPECT_EQ(status, 0);
    std::string out = proxy.output();
    EXPECT_NE(out.find("mainError: "), std::string::npos) << out;
    EXPECT_NE(out.find("Done! (main finished)\n"), std::string::npos) << out;
    // The log writer got to write the server's first line before the exit.
    EXPECT_NE(readFile(proxy.resources() + "/debug-log.txt").find("runproxyserver"), std::string::npos);
}

TEST(ProxyStartup, RemovesTheTemporaryFilesOfKilledRuns) {
    FakeGameServer game;
    ProxyOptions options;
    const std::vector<std::string> leftovers = {"data/state/temp-file0.tmp", "data/state/temp-file991823.tmp",
                                                "Resources/cache/data/.items.tmp-a1B2c3",
                                                "Resources/cache/data/.recipes.tmp-XXXXXX",
                                                "data/logs/detailed/Hero-1-detailed.txt.bz2.tmp"};
    const std::vector<std::string> kept = {
        "data/state/char-Hero.state", "data/state/temp-file.tmp",            "data/state/notes-temp-file1.tmp",
        "Resources/cache/data/items", "Resources/cache/data/.items.tmp-abc", "Resources/cache/data/temp-file1.tmp",
        "data/logs/detailed/Hero-1-detailed.txt", "data/logs/detailed/Hero-2-detailed.txt.bz2",
        "data/logs/detailed/notes.tmp"};
    for (const auto& path : leftovers) options.files[path] = "fromList [(\"pwd\",\"0123abcd\")]\n";
    for (const auto& path : kept) options.files[path] = "kept\n";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening()) << proxy.output();
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(proxy.root() + "/" + path)) << path;
    for (const auto& path : kept) EXPECT_EQ(readFile(proxy.root() + "/" + path), "kept\n") << path;
}

// Missing scripts are worth a warning but not a failed start. The warning has to stand at offset 0
// of the output, ahead of everything else the program prints.
TEST(ProxyStartup, WarnsWithoutScriptsAndStillServes) {
    FakeGameServer game;
    ProxyOptions options;
    options.withoutProcessPage = true;
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    EXPECT_EQ(proxy.output().rfind("WARNING: Trying to start without required files in the \"scripts\" directory.\n"
                                   "         Did you unzip the files correctly?\n",
                                   0),
              0u)
        << proxy.output();
}

// Two starts that cannot succeed, a port that is no number and a port already in use. The program
// has to end by itself with status 1 and say why on the console.
TEST(ProxyStartup, BadOrTakenPortEndsWithFailureStatus) {
    FakeGameServer game;
    {
        ProxyOptions options;
        options.env["TARNWICK_PORT"] = "abc";
        StagedProxy proxy(game.url(), options);
        auto status = proxy.waitForExit();
        // An empty optional means that no exit status was obtained. The assertion has to come
        // first, since the next line dereferences the value.
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        EXPECT_NE(proxy.output().find("mainError: "), std::string::npos);
        EXPECT_NE(proxy.output().find("Done! (main finished)"), std::string::npos);
    }
    {
        ProxyOptions options;
        options.port = game.port();  // already taken by the fake game
        StagedProxy proxy(game.url(), options);
        auto status = proxy.waitForExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1) << proxy.output();
        EXPECT_NE(proxy.output().find("mainError: "), std::string::npos);
    }
}

// Every file and folder below `folder`, relative to it.
std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        found.push_back(fs::relative(entry.path(), folder).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Nothing of a run that was refused at start: no data directory, no log
// file, no game-data cache.
void expectNothingWritten(const StagedProxy& proxy) {
    EXPECT_EQ(filesBelow(proxy.dataDir()), std::vector<std::string>{});
    std::vector<std::string> resources = filesBelow(proxy.resources());
    EXPECT_TRUE(std::all_of(resources.begin(), resources.end(),
                            [](const std::string& path) { return path.rfind("scripts", 0) == 0; }))
        << ::testing::PrintToString(resources);
    EXPECT_FALSE(fs::exists(proxy.root() + "/.tarnwick"));
}

// A setting that does not read stops the start before anything is written:
// one "mainError: " line that names it, status 1, no data directory, no log
// file, no game-data cache.
TEST(ProxyStartup, ASettingThatDoesNotReadStopsTheStart) {
    FakeGameServer game;
    const std::string url = "an absolute http:// URL with a host, such as http://127.0.0.1:8080/ (tarnwick speaks "
                            "plain HTTP only)";
    const std::string ms = "a whole number of milliseconds from ";
    const std::string seconds = "a number of seconds above 0 (such as 0.5 or 30) up to 1000000000";
    struct Case {
        std::string variable, value, refusal;
    };
    const std::vector<Case> cases{
        {"TARNWICK_PORT", "abc", "a whole number from 1 to 65535"},
        {"TARNWICK_PORT", "70000", "a whole number from 1 to 65535"},
        {"TARNWICK_SERVER", "notaurl", url},
        {"TARNWICK_SERVER", "https://www.kingdomofloathing.com/", url},
        {"TARNWICK_FAKE_LATENCY", "abc", ms + "0 to 60000"},
        {"TARNWICK_FAKE_LATENCY", "-5", ms + "0 to 60000"},
        {"TARNWICK_DOWNLOAD_TIMEOUT", "abc", ms + "1 to 600000"},
        {"TARNWICK_DOWNLOAD_TIMEOUT", "-3", ms + "1 to 600000"},
        {"TARNWICK_UPDATE_DEADLINE", "abc", ms + "1 to 600000"},
        {"TARNWICK_UPDATE_DEADLINE", "-1", ms + "1 to 600000"},
        {"TARNWICK_UPDATE_SERVER", "tarnwick.velmoor.net", url},
        {"TARNWICK_DATA_FALLBACK_SERVER", "http://", url},
        {"TARNWICK_SCRIPT_FALLBACK_SERVER", "http://h:0/", url},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "soon", seconds},
        {"TARNWICK_SCRIPT_MEMORY_LIMIT", "0", "a whole number of MiB from 1 to 1073741824"},
        {"TARNWICK_DOWNLOAD_TIMEOUT", "0", ms + "1 to 600000"},
        // The log limit is read before the leftover files, the update or
        // the log writer can touch anything.
        {"TARNWICK_LOG_LIMIT", "0", "a whole number of MiB from 1 to 1048576"},
        {"TARNWICK_LOG_LIMIT", "abc", "a whole number of MiB from 1 to 1048576"},
        // One rule for every number: decimal digits (and one point where a
        // fraction is allowed), nothing else.
        {"TARNWICK_PORT", "0x5ba1", "a whole number from 1 to 65535"},
        {"TARNWICK_PORT", " 18481", "a whole number from 1 to 65535"},
        {"TARNWICK_FAKE_LATENCY", "\t5", ms + "0 to 60000"},
        {"TARNWICK_UPDATE_DEADLINE", "0o77777", ms + "1 to 600000"},
        {"TARNWICK_SCRIPT_MEMORY_LIMIT", "+5", "a whole number of MiB from 1 to 1073741824"},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "5 ", seconds},
    };
    // All at once: each only starts and stops.
    std::vector<std::unique_ptr<StagedProxy>> runs;
    for (const auto& c : cases) {
        ProxyOptions options;
        options.env[c.variable] = c.value;
        options.gameDataCache = ProxyOptions::GameDataCache::Missing;
        runs.push_back(std::make_unique<StagedProxy>(game.url(), options));
    }
    // One bound for all: a program that does not stop is not waited for twice.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        StagedProxy& proxy = *runs[i];
        SCOPED_TRACE(c.variable + "=" + c.value);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(proxy.waitForExit(std::max(left, std::chrono::milliseconds(0))), std::optional<int>(1));
        EXPECT_EQ(proxy.output(), "Starting...\nmainError: " + c.variable + " must be " + c.refusal + ", not " +
                                      KoL::Printed::showText(c.value) + "\nDone! (main finished)\n");
        expectNothingWritten(proxy);
    }
}

// A data directory that could not be used stops the start the same way,
// before anything is written: the line names TARNWICK_DIRECTORY, the path
// and why, not the first write that would have failed in it.
TEST(ProxyStartup, AnUnusableDataDirectoryStopsTheStart) {
    FakeGameServer game;
    SmallDisk full(1 << 20), readOnly(1 << 20);
    if (!full.available()) GTEST_SKIP() << full.why();
    full.fill();
    ASSERT_NO_THROW(readOnly.setReadOnly(true));
    const auto shown = [](const std::string& path) { return KoL::Printed::showText(path); };
    struct Case {
        std::string name, value;  // value: absolute, or below the bundle copy's "shell" folder
        std::function<std::string(const std::string& directory)> why;
    };
    const std::vector<Case> cases{
        {"names a file", "a-file", [&](const std::string& directory) { return shown(directory) + " is a file"; }},
        {"below a file", "a-file/data",
         [&](const std::string& directory) { return shown(fs::path(directory).parent_path()) + " is a file"; }},
        {"on a full disk", full.path() + "/data",
         [&](const std::string&) { return "the disk that holds " + shown(full.path()) + " is full (0 KiB free)"; }},
        {"on a read-only disk", readOnly.path() + "/data",
         [&](const std::string& directory) { return "cannot create " + shown(directory) + ": Read-only file system"; }},
    };
    std::vector<std::unique_ptr<StagedProxy>> runs;
    for (const auto& c : cases) {
        ProxyOptions options;
        options.startFolder = "shell";
        options.files["shell/a-file"] = "not a folder\n";
        options.env["TARNWICK_DIRECTORY"] = c.value;
        options.gameDataCache = ProxyOptions::GameDataCache::Missing;
        runs.push_back(std::make_unique<StagedProxy>(game.url(), options));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        StagedProxy& proxy = *runs[i];
        SCOPED_TRACE(c.name);
        std::string directory = c.value.front() == '/' ? c.value : proxy.root() + "/shell/" + c.value;
        EXPECT_EQ(proxy.waitForExit(), std::optional<int>(1));
        EXPECT_EQ(proxy.output(), "Starting...\nmainError: TARNWICK_DIRECTORY must be a folder tarnwick can write in, "
                                  "not " + shown(directory) + ": " + c.why(directory) +
                                      "\nDone! (main finished)\n");
        expectNothingWritten(proxy);
        EXPECT_EQ(readFile(proxy.root() + "/shell/a-file"), "not a folder\n");
    }
    EXPECT_EQ(filesBelow(full.path()), std::vector<std::string>{".filler"});
    EXPECT_EQ(filesBelow(readOnly.path()), std::vector<std::string>{});
}

// An empty value means the default for every setting, as unset does.
TEST(ProxyStartup, EmptySettingsMeanTheDefaults) {
    FakeGameServer game;
    ProxyOptions options;
    for (const char* variable :
         {"TARNWICK_SERVER", "TARNWICK_DIRECTORY", "TARNWICK_FAKE_LATENCY", "TARNWICK_DOWNLOAD_TIMEOUT",
          "TARNWICK_UPDATE_DEADLINE", "TARNWICK_UPDATE_SERVER", "TARNWICK_DATA_FALLBACK_SERVER",
          "TARNWICK_SCRIPT_FALLBACK_SERVER", "TARNWICK_SCRIPT_TIME_LIMIT", "TARNWICK_SCRIPT_MEMORY_LIMIT"})
        options.env[variable] = "";
    // A fresh game-data stamp: the default servers are never asked.
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening()) << proxy.output();
    EXPECT_EQ(proxy.stop(), 0) << proxy.output();
    EXPECT_EQ(proxy.output().find("mainError: TARNWICK"), std::string::npos) << proxy.output();
    // The default data directory: $HOME/.tarnwick.
    EXPECT_TRUE(fs::is_directory(proxy.root() + "/.tarnwick/state"));
}

// An empty TARNWICK_DIRECTORY is the default folder in HOME; a relative one
// is taken from the directory tarnwick was started from, not from its
// Resources/. Files of a login and of a page land there.
TEST(ProxyStartup, EmptyAndRelativeDataDirectoriesLandWhereTheReadmeSays) {
    struct Case {
        std::string value, startFolder, base;  // base below the bundle copy
    };
    const std::vector<Case> cases{
        {"", "", ".tarnwick"},
        {"my-data", "shell", "shell/my-data"},
        {"../up/data/", "shell/deeper", "shell/up/data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("TARNWICK_DIRECTORY=" + c.value);
        FakeGameServer game;
        servePlayableGame(game);
        ProxyOptions options;
        options.env["TARNWICK_DIRECTORY"] = c.value;
        options.startFolder = c.startFolder;
        StagedProxy proxy(game.url(), options);
        ASSERT_TRUE(proxy.waitUntilListening()) << proxy.output();
        ASSERT_EQ(login(proxy).status, 302) << proxy.output();
        ASSERT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
        std::string base = proxy.root() + "/" + c.base;
        EXPECT_FALSE(sessionRows(base).empty());
        EXPECT_TRUE(fs::exists(base + "/state/char-Hero.state"));
        std::string detailed = base + "/logs/detailed/Hero-7-detailed.txt";
        for (int i = 0; i < 200 && !fs::exists(detailed); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(detailed));
        std::vector<std::string> resources = filesBelow(proxy.resources());
        EXPECT_TRUE(std::none_of(resources.begin(), resources.end(),
                                 [](const std::string& path) { return path.find("state") != std::string::npos; }))
            << ::testing::PrintToString(resources);
        EXPECT_EQ(filesBelow(proxy.dataDir()), std::vector<std::string>{});
    }
}

// Both runs need the same port, so it is chosen once up front. A connection left in TIME_WAIT
// makes a plain bind fail with "address in use", so the second start succeeds only if the
// listening socket permits reuse of the address.
TEST(ProxyStartup, RestartsOnTheSamePortAtOnce) {
    FakeGameServer game;
    int port = freePort();
    ProxyOptions options;
    options.port = port;
    {
        // The inner scope destroys the first proxy before the second one is built.
        StagedProxy first(game.url(), options);
        ASSERT_TRUE(first.waitUntilListening());
        httpRequest(port, "GET", "/favicon.ico");  // leaves a connection in TIME_WAIT
        EXPECT_EQ(first.stop(), 0);
    }
    StagedProxy second(game.url(), options);
    ASSERT_TRUE(second.waitUntilListening()) << second.output();
}

// Starting without a cache folder and with no reachable update server still has to give a
// listening proxy, an existing folder and a record of the failed update.
TEST(ProxyStartup, AMissingCacheFolderIsCreated) {
    FakeGameServer game;
    RefusingPort nowhere;
    ProxyOptions options;
    options.gameDataCache = ProxyOptions::GameDataCache::Missing;
    options.env["TARNWICK_UPDATE_SERVER"] = nowhere.url();  // the update fails, the server starts
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening(std::chrono::seconds(10))) << proxy.output() << proxy.errors();
    EXPECT_TRUE(fs::is_directory(proxy.resources() + "/cache/data"));
    EXPECT_NE(proxy.output().find("Failed to update data files: "), std::string::npos) << proxy.output();
    // The whole file is compared, so the stamp is this one word without a newline.
    EXPECT_EQ(readFile(proxy.resources() + "/cache/data/last_update"), "failed");
}

// A full Resources disk fails the start-up update, its stamps' writes
// included, and not the start: the old cache stays in use, the console says
// the update failed, and the server serves.
TEST(ProxyStartup, AFullCacheDiskFailsOnlyTheUpdate) {
    SmallDisk disk(1 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    FakeGameServer game;
    servePlayableGame(game);
    FakeUpdateServer mirror;  // every source there: only the disk fails the update
    for (const char* name : {"itemdescs.txt", "fullness.txt", "spleenhit.txt", "concoctions.txt"})
        mirror.serveFile(std::string("/tarnwick/files/data-mirror/") + name,
                         readFile(std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/game-sources/" + name));
    fs::create_directories(disk.path() + "/data");
    const std::string oldItems = "[[(\"name\",\"old item\"),(\"id\",\"1\")]]";
    std::ofstream(disk.path() + "/data/items") << oldItems;
    std::ofstream(disk.path() + "/data/last_update") << "failed";
    disk.fill();
    ProxyOptions options;
    options.gameDataCache = ProxyOptions::GameDataCache::Missing;
    options.links["Resources/cache"] = disk.path();
    options.env["TARNWICK_UPDATE_SERVER"] = mirror.url();
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening()) << proxy.output() << proxy.errors();
    std::string out = proxy.output();
    EXPECT_NE(out.find("\nFailed to update data files: writeCacheFile: cache/data/.last_attempt.tmp-"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\ncannot record the failed update: writeCacheFile: "), std::string::npos) << out;
    EXPECT_EQ(proxy.errors(), "");
    EXPECT_EQ(readFile(disk.path() + "/data/items"), oldItems);
    EXPECT_EQ(readFile(disk.path() + "/data/last_update"), "failed");
    EXPECT_EQ(login(proxy).status, 302) << proxy.output();
    EXPECT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    EXPECT_EQ(proxy.stop(), 0) << proxy.output();
}

// Start-up waits for the data update, but no longer than its deadline. Once that has passed, the
// proxy reports the failure, stamps it and begins to listen while the download is still
// unanswered.
TEST(ProxyStartup, HangingUpdateServersHoldStartUpOnlyUntilTheDeadline) {
    FakeGameServer game;
    FakeGameServer hanging;  // accepts every download and never answers
    // A held request gets no bytes back and its connection stays open, so the client sees neither
    // an answer nor a refusal that would end the download early.
    hanging.setFallback(FakeGameServer::hold());
    ProxyOptions options;
    options.gameDataCache = ProxyOptions::GameDataCache::Unstamped;
    // The update server and both fallbacks point at the same fake, so its request count covers
    // them all.
    for (const char* server : {"TARNWICK_UPDATE_SERVER", "TARNWICK_DATA_FALLBACK_SERVER",
                               "TARNWICK_SCRIPT_FALLBACK_SERVER"})
        options.env[server] = hanging.url();
    // Each download alone would wait longer than the whole update may.
    options.env["TARNWICK_DOWNLOAD_TIMEOUT"] = "20000";
    // The numbers keep the causes apart. With the deadline working, the port opens after about 500
    // ms; without it, the first download alone would last 20000 ms and the 5 second wait below
    // would fail.
    options.env["TARNWICK_UPDATE_DEADLINE"] = "500";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening(std::chrono::seconds(5))) << proxy.output() << proxy.errors();
    EXPECT_NE(proxy.output().find("Failed to update data files: not finished within 500 ms\n"), std::string::npos)
        << proxy.output();
    EXPECT_EQ(readFile(proxy.resources() + "/cache/data/last_update"), "failed");
    // One request over all three addresses: the first download was still hanging at the deadline,
    // so no fallback had been tried.
    EXPECT_EQ(hanging.requestCount(), 1u);
    // The page road does not wait for the update that goes on behind it.
    EXPECT_NE(httpRequest(proxy.port(), "GET", "/favicon.ico", {}, "", std::chrono::seconds(5)).status, 0);
}

// Neither body carries secure=1. The proxy has to answer such a login itself, with a status of 200
// and an explanation, and the game must not see it.
TEST(ProxyLogin, NonSecureLoginIsRefusedAndNeverForwarded) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    // Drops whatever start-up asked of the game, so the check at the end looks at the requests of
    // this test alone.
    game.clearRequests();
    // The second body has no password field at all, so the refusal cannot depend on finding one.
    for (std::string body : {"loginname=Hero&password=secret", "loginname=Hero"}) {
        HttpReply reply = httpRequest(proxy.port(), "POST", "/login.php", {}, body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.rfind("Non-secure login rejected.", 0), 0u) << reply.body;
        EXPECT_EQ(reply.headers.size(), 2u);
    }
    // path() cuts off the query, so a login forwarded with its fields in the URL would be caught
    // as well.
    for (const auto& request : game.requests()) EXPECT_NE(request.path(), "/login.php");
    // The password never reaches a log file.
    EXPECT_EQ(readFile(proxy.resources() + "/files-downloaded.txt").find("secret"), std::string::npos);
    // The word searched for is the password of the first body above.
    EXPECT_EQ(readFile(proxy.resources() + "/debug-log.txt").find("secret"), std::string::npos);
}

// Follows one accepted login through all its effects: the redirect to the browser, the single
// request to the game, the console line, the row in the session table and the state files.
TEST(ProxyLogin, HashedLoginIsForwardedOnceAndSetsUpTheSession) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    game.clearRequests();

    HttpReply reply = login(proxy);
    ASSERT_EQ(reply.status, 302) << reply.raw << proxy.output();
    // The headers are read by index below, so the count is asserted first. Their order is part of
    // what the test fixes.
    ASSERT_GE(reply.headers.size(), 4u);
    EXPECT_EQ(reply.headers[0].first, "Set-Cookie");
    EXPECT_EQ(reply.headers[1].first, "Location");
    EXPECT_EQ(reply.headers[2], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=UTF-8"}));
    EXPECT_EQ(reply.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));

    int loginPosts = 0;
    for (const auto& request : game.requests()) {
        // Setting up the session makes other requests to the game as well; just the login posts
        // are counted.
        if (request.path() != "/login.php") continue;
        ++loginPosts;
        // The login goes out without a cookie, so it cannot be tied to an earlier session.
        EXPECT_FALSE(request.header("Cookie").has_value());
        EXPECT_EQ(request.body, "loginname=Hero&password=&secure=1&loggingin=Yup.");
        // The proxy puts its own identification first and the browser's User-Agent behind it.
        EXPECT_EQ(request.header("User-Agent").value_or(""), "tarnwick/2.17b-vostel (macosx) TestBrowser/1.0");
    }
    EXPECT_EQ(loginPosts, 1);

    std::string out = proxy.output();
    EXPECT_NE(out.find("Logging in as Hero (ascension 7)"), std::string::npos) << out;
    EXPECT_EQ(out.find("abc123def"), std::string::npos) << "the cookie value reached the console";
    auto rows = sessionRows(proxy.dataDir());
    // An assertion rather than an expectation, because rows[0] would be out of range for an empty
    // table. Exactly one row also shows that the login was stored once.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], game.url());
    EXPECT_EQ(rows[0][2], "Hero");
    // The names carry their scope. The 7 is the ascension number from the console line above, and
    // it returns in the ascension and day files, while the character file has the name alone.
    for (const char* file : {"char-Hero.state", "ascension-Hero-7.state", "day-Hero-7-3.state",
                             "daymap-Hero-1200-1700000000.state"})
        EXPECT_TRUE(fs::exists(proxy.dataDir() + "/state/" + file)) << file;
    // The rest of this file name is not known here, so any entry with the prefix will do.
    bool sessionFile = false;
    for (const auto& entry : fs::directory_iterator(proxy.dataDir() + "/state"))
        sessionFile |= entry.path().filename().string().rfind("session-", 0) == 0;
    EXPECT_TRUE(sessionFile);
}

// The session database damaged in place while tarnwick runs, as the issue's
// "header, then random bytes": the next login and every later page of its
// session are served, and so is a page whose route lookup meets the damage;
// each time the file is set aside and a new one begun.
TEST(ProxyLogin, ASessionDatabaseDamagedWhileRunningIsSetAsideAndThePagesServed) {
    FakeGameServer game;
    servePlayableGame(game);
    serveNewSessionPerLogin(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    const std::string databaseFile = proxy.dataDir() + "/state/sessionmap.sqlite3";
    auto damageInPlace = [&] {
        std::string bytes = readFile(databaseFile);
        ASSERT_GT(bytes.size(), 16u);
        for (std::size_t i = 16; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) ^ (i >> 3));
        std::fstream(databaseFile, std::ios::in | std::ios::out | std::ios::binary) << bytes;
    };
    auto movedAside = [&] {
        std::vector<std::string> moved;
        for (const auto& entry : fs::directory_iterator(proxy.dataDir() + "/state"))
            if (entry.path().filename().string().rfind("sessionmap.sqlite3.damaged-", 0) == 0)
                moved.push_back(entry.path().filename().string());
        return moved;
    };
    auto mainPage = [&](const std::string& cookie) {
        return httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", cookie}});
    };
    ASSERT_EQ(login(proxy).status, 302);
    ASSERT_EQ(mainPage(playableCookieOfLogin(1)).status, 200);

    damageInPlace();
    HttpReply reply = login(proxy);
    EXPECT_EQ(reply.status, 302) << reply.raw;
    for (int page = 0; page < 3; ++page) {
        reply = mainPage(playableCookieOfLogin(2));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_NE(reply.body.find("the main page"), std::string::npos) << reply.body;
    }
    EXPECT_EQ(movedAside().size(), 1u);
    auto rows = sessionRows(proxy.dataDir());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], *KoL::Util::sessionIdFromCookie(playableCookieOfLogin(2)));
    EXPECT_EQ(rows[0][2], "Hero");

    // A session the database does not know asks it on its connection's
    // thread.
    damageInPlace();
    reply = mainPage("PHPSESSID=unknown1");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_NE(reply.body.find("the main page"), std::string::npos) << reply.body;
    EXPECT_EQ(movedAside().size(), 2u);

    std::string out = proxy.output();
    std::size_t told = 0;
    for (std::size_t at = out.find(" is damaged ("); at != std::string::npos; at = out.find(" is damaged (", at + 1))
        ++told;
    EXPECT_EQ(told, 2u) << out;
    EXPECT_EQ(out.find("proxyError"), std::string::npos) << out;
    EXPECT_EQ(out.find("Login error"), std::string::npos) << out;
}

// The normal road of a page: the game is asked once with the browser's cookie, the scripts change
// the text, and the result reaches both the browser and the logs.
TEST(ProxyPages, PageRunsThroughTheScriptsAndIsLogged) {
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.scripts["printer.lua"] = "return text .. '<!-- printed -->'";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    game.clearRequests();
    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    ASSERT_EQ(page.status, 200) << page.raw << proxy.output();
    // The reason phrase is empty, but the blank before it stays in the status line.
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 ");
    // One Content-Type on the script road; the direct road in the next test gives two.
    EXPECT_EQ(page.headerCount("Content-Type"), 1);
    EXPECT_EQ(page.header("Cache-Control").value_or(""), "no-cache");
    EXPECT_NE(page.body.find("the main page"), std::string::npos);
    EXPECT_NE(page.body.find("<!-- printed -->"), std::string::npos);

    // Other requests, such as status loads, may stand in the same list, so the fetches are picked
    // out by path.
    int mainFetches = 0;
    for (const auto& request : game.requests()) {
        if (request.path() == "/main.php") {
            ++mainFetches;
            EXPECT_EQ(request.header("Cookie").value_or(""), kSessionCookie);
        }
    }
    EXPECT_EQ(mainFetches, 1);

    std::string detailed = proxy.dataDir() + "/logs/detailed/Hero-7-detailed.txt";
    // The log line may be written after the reply has gone out, so the test looks for it for up to
    // 200 times 10 ms, about 2 seconds. Running out of time is not reported here but by the line
    // count below.
    for (int i = 0; i < 200 && countLines(readFile(detailed)) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string log = readFile(detailed);
    EXPECT_EQ(countLines(log), 1u);
    EXPECT_NE(log.find("(\"type\",\"\\\"page load\\\"\")"), std::string::npos) << log.substr(0, 300);
    // The mask leaves just the group read bit, which has to be off.
    EXPECT_EQ(fs::status(detailed).permissions() & fs::perms::group_read, fs::perms::none);
    for (const char* file : {"debug-log.txt", "timing-log.txt", "http-log.txt", "files-downloaded.txt"})
        EXPECT_FALSE(readFile(proxy.resources() + "/" + file).empty()) << file;
    EXPECT_NE(readFile(proxy.resources() + "/timing-log.txt").find("** total to create response: "),
              std::string::npos);
}

TEST(ProxyPages, AutomationOffSkipsTheScriptsAndAfterlifeClearsTheSession) {
    FakeGameServer game;
    servePlayableGame(game);
    game.route("/afterlife.php", Reply{200, "OK", {}, "<html>valhalla</html>"});
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    // Written after the login, because the login itself leaves a file of this name. The unnamed
    // stream is destroyed at the end of the statement, which flushes and closes the file before
    // the next request reads it.
    std::ofstream(proxy.dataDir() + "/state/char-Hero.state") << "fromList [(\"run automation scripts\",\"no\")]\n";

    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    ASSERT_EQ(page.status, 200);
    // The direct road adds its own Content-Type before the standard one.
    EXPECT_EQ(page.headerCount("Content-Type"), 2);

    HttpReply afterlife = httpRequest(proxy.port(), "GET", "/afterlife.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(afterlife.status, 200);
    EXPECT_NE(afterlife.body.find("valhalla"), std::string::npos);
}

// The chat answer must come while the slow page still waits on the game: a
// chat that only came once the slow page let go would be no answer beside it.
TEST(ProxyPages, ChatIsAnsweredWhileASlowPageHoldsThePageWorker) {
    FakeGameServer game;
    servePlayableGame(game);
    std::promise<void> chatDone;
    auto chatDoneFuture = chatDone.get_future().share();
    std::atomic<bool> slowAnswered{false};
    game.route("/slow.php", [chatDoneFuture, &slowAnswered](const RecordedRequest&) -> std::optional<std::string> {
        chatDoneFuture.wait_for(std::chrono::seconds(25));
        slowAnswered = true;
        return FakeGameServer::html("<html>slow page</html>");
    });
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    auto slow = std::async(std::launch::async, [&] {
        return httpRequest(proxy.port(), "GET", "/slow.php", {{"Cookie", kSessionCookie}});
    });
    ASSERT_TRUE(game.waitForRequests(1));
    for (int i = 0; i < 500; ++i) {
        bool seen = false;
        for (const auto& r : game.requests()) seen |= r.path() == "/slow.php";
        if (seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HttpReply chat = httpRequest(proxy.port(), "GET", "/newchatmessages.php?lasttime=1", {{"Cookie", kSessionCookie}},
                                 "", std::chrono::seconds(10));
    EXPECT_FALSE(slowAnswered);
    chatDone.set_value();
    EXPECT_EQ(chat.status, 200);
    EXPECT_TRUE(chat.headers.empty());
    EXPECT_EQ(chat.body, "chat text");
    EXPECT_NE(slow.get().body.find("slow page"), std::string::npos);
}

// Port probes and a browser's speculative connections close before their
// first byte: no line for them. A request that does not read keeps its line.
TEST(ProxyPages, AConnectionThatAsksForNothingLeavesNoLine) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    for (int i = 0; i < 3; ++i) ::close(connectTo(proxy.port()));
    int garbled = connectTo(proxy.port());
    ASSERT_GE(garbled, 0);
    ASSERT_EQ(::send(garbled, "GARBAGE\r\n\r\n", 11, MSG_NOSIGNAL), 11);
    char byte;
    EXPECT_EQ(::recv(garbled, &byte, 1, 0), 0);  // closed without an answer
    ::close(garbled);
    EXPECT_EQ(login(proxy).status, 302);
    const std::string parseLine =
        "recverror ErrorParse \"parseRequestHead Request command line parse failure: GARBAGE\"\n";
    EXPECT_TRUE(proxy.waitForOutput(parseLine));
    std::string out = proxy.output();
    EXPECT_EQ(out.find("ErrorClosed"), std::string::npos) << out;
    EXPECT_EQ(out.find("recverror"), out.rfind("recverror")) << out;
}

// Out of descriptors, a burst of requests costs those requests at most: the
// proxy waits to accept, says so once, answers every connection it took, and
// serves as before once the burst is over.
TEST(ProxyResources, ABurstPastTheDescriptorLimitFailsOnlyItsOwnRequests) {
#if defined(__SANITIZE_ADDRESS__)
    // Out of descriptors, the sanitizers' own type checks, which probe memory
    // through a pipe, report every failure object as invalid and end the
    // program; the pool's own test covers the accept there.
    GTEST_SKIP() << "a sanitized program cannot run out of descriptors";
#endif
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.openFileLimit = 40;
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    // All connected before any is sent on, so that they come as one burst.
    constexpr int kBurst = 48;
    std::vector<int> browsers;
    for (int i = 0; i < kBurst; ++i) browsers.push_back(connectTo(proxy.port()));
    const std::string request = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + kSessionCookie + "\r\n\r\n";
    std::vector<std::string> answers(kBurst);
    std::vector<std::thread> readers;
    for (int i = 0; i < kBurst; ++i)
        readers.emplace_back([&, i] {
            int fd = browsers[i];
            if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return;
            char buffer[65536];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 40000) > 0) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                answers[i].append(buffer, static_cast<std::size_t>(n));
            }
        });
    for (auto& reader : readers) reader.join();
    for (int fd : browsers)
        if (fd >= 0) ::close(fd);
    for (int i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 ", 0), 0u) << answers[i].substr(0, 200);
    }

    HttpReply after = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("the main page"), std::string::npos) << after.body.substr(0, 300);
    std::string out = proxy.output();
    EXPECT_EQ(out.find("mainError"), std::string::npos) << out;
    std::size_t told = 0;
    for (std::size_t at = out.find("accept: Too many open files"); at != std::string::npos;
         at = out.find("accept: Too many open files", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << out;
    EXPECT_TRUE(proxy.running());
}

// The game's answer here is not HTTP, so the fetch fails inside the proxy. The browser still has
// to get a reply of 500 or above, and the console an error line.
TEST(ProxyPages, FailingRequestGetsAnErrorPageAtOnce) {
    FakeGameServer game;
    servePlayableGame(game);
    game.routeRaw("/broken.php", FakeGameServer::garbage());
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    // Inside intercept.lua a failed fetch is the script's error, shown in the
    // page; on the direct road it fails the handler.
    std::ofstream(proxy.dataDir() + "/state/char-Hero.state") << "fromList [(\"run automation scripts\",\"no\")]\n";
    HttpReply reply = httpRequest(proxy.port(), "GET", "/broken.php", {{"Cookie", kSessionCookie}});
    EXPECT_GE(reply.status, 500) << reply.raw;
    EXPECT_NE(proxy.output().find("mseq Some: "), std::string::npos);
    // The worker goes on with the next request.
    EXPECT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
}

// The game has served the page before its state is saved: a save that fails
// (here a full disk under the data directory) must not turn the page into an
// error page, whose reload would repeat the action. The page comes with a
// red box in front that says why the state was not saved; the state files
// keep what they held; once there is room the next page saves again.
TEST(ProxyPages, APageWhoseStateCannotBeSavedIsStillAnswered) {
    SmallDisk disk(4 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.env["TARNWICK_DIRECTORY"] = disk.path();
    options.scripts["automate.lua"] =
        "local seen = tonumber(get_state('ascension', 'pages seen')) or 0\n"
        "set_state('ascension', 'pages seen', tostring(seen + 1))\n"
        "return text";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    ASSERT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    auto stateFiles = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(disk.path() + "/state"))
            files[entry.path().filename().string()] = readFile(entry.path().string());
        return files;
    };
    const auto before = stateFiles();
    const std::string ascensionFile = readFile(disk.path() + "/state/ascension-Hero-7.state");
    ASSERT_NE(ascensionFile.find("pages seen"), std::string::npos) << ascensionFile;

    disk.fill();
    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(page.status, 200) << page.raw;
    std::size_t box = page.body.find("tarnwick could not save its state: ");
    std::size_t text = page.body.find("the main page");
    ASSERT_NE(box, std::string::npos) << page.body;
    ASSERT_NE(text, std::string::npos) << page.body;
    EXPECT_LT(box, text);
    EXPECT_NE(page.body.find("No space left on device", box), std::string::npos) << page.body;
    EXPECT_EQ(stateFiles(), before);
    std::string out = proxy.output();
    std::size_t saveLines = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("savestate error: ", 0) == 0) {
            ++saveLines;
            EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
        }
    EXPECT_EQ(saveLines, 1u) << out;  // one per page, however many of its saves failed
    EXPECT_EQ(out.find("mseq Some: "), std::string::npos) << out;

    disk.makeRoom();
    page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("could not save"), std::string::npos) << page.body;
    EXPECT_NE(readFile(disk.path() + "/state/ascension-Hero-7.state"), ascensionFile);
}

// A new run or a new day begun on a full data disk: the daymap that would
// remember the sheet's facts cannot be written, yet the state is built from
// them, the scripts run, and every page says in its red box that the state
// could not be saved and why. Once there is room the state is saved again.
TEST(ProxyPages, ANewRunOrDayOnAFullDiskIsPlayedWithTheRedBox) {
    struct Case {
        const char* name;
        PlayableProgress next;
        const char* dayFile;  // where the new day's state goes
    };
    const PlayableProgress now;
    const Case cases[] = {{"a new run", now.nextRun(), "day-Hero-8-1.state"},
                          {"a new day", now.nextDay(), "day-Hero-7-4.state"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk(4 << 20);
        if (!disk.available()) GTEST_SKIP() << disk.why();
        FakeGameServer game;
        servePlayableGame(game);
        serveNewSessionPerLogin(game);
        ProxyOptions options;
        options.env["TARNWICK_DIRECTORY"] = disk.path();
        options.scripts["automate.lua"] =
            "local seen = tonumber(get_state('day', 'pages seen')) or 0\n"
            "set_state('day', 'pages seen', tostring(seen + 1))\n"
            "return text .. '<!-- automated -->'";
        options.scripts["printer.lua"] = "return text .. '<!-- day ' .. get_state('session', 'day') .. ' -->'";
        StagedProxy proxy(game.url(), options);
        ASSERT_TRUE(proxy.waitUntilListening());
        ASSERT_EQ(login(proxy).status, 302);
        ASSERT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", playableCookieOfLogin(1)}}).status, 200);

        servePlayableProgress(game, c.next);
        disk.fill();
        EXPECT_EQ(login(proxy).status, 302);
        const std::string shownDay = "<!-- day " + std::to_string(c.next.dayThisRun) + " -->";
        for (int page = 0; page < 2; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            HttpReply reply = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", playableCookieOfLogin(2)}});
            EXPECT_EQ(reply.status, 200) << reply.raw;
            std::size_t box = reply.body.find("tarnwick could not save its state: ");
            std::size_t text = reply.body.find("the main page");
            ASSERT_NE(box, std::string::npos) << reply.body;
            ASSERT_NE(text, std::string::npos) << reply.body;
            EXPECT_LT(box, text);
            EXPECT_NE(reply.body.find("No space left on device", box), std::string::npos) << reply.body;
            EXPECT_NE(reply.body.find("<!-- automated -->"), std::string::npos) << reply.body;
            EXPECT_NE(reply.body.find(shownDay), std::string::npos) << reply.body;
        }
        std::string out = proxy.output();
        EXPECT_NE(out.find("savestate error: "), std::string::npos) << out;
        EXPECT_EQ(out.find("mseq Some: "), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(disk.path() + "/state/" + c.dayFile));

        disk.makeRoom();
        HttpReply reply = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", playableCookieOfLogin(2)}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.find("tarnwick could not"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(shownDay), std::string::npos) << reply.body;
        EXPECT_NE(readFile(disk.path() + "/state/" + c.dayFile).find("pages seen"), std::string::npos);
    }
}

// A state file that cannot be read (here a folder in its place) leaves the
// page without its state, as a damaged file does, and every page says so in
// a red box with why, the guarded fight page too.
TEST(ProxyPages, AStateThatCannotBeReadIsShownInEveryPage) {
    FakeGameServer game;
    servePlayableGame(game);
    game.route("/fight.php", Reply{200, "OK", {}, "<html><body>a monster</body></html>"});
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    const std::string charFile = proxy.dataDir() + "/state/char-Hero.state";
    fs::remove(charFile);
    fs::create_directory(charFile);
    for (const char* target : {"/main.php", "/fight.php"}) {
        SCOPED_TRACE(target);
        HttpReply reply = httpRequest(proxy.port(), "GET", target, {{"Cookie", kSessionCookie}});
        EXPECT_EQ(reply.status, 200) << reply.raw;
        std::size_t box = reply.body.find("tarnwick could not read its state: ");
        ASSERT_NE(box, std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(charFile + ": Is a directory", box), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find("could not save"), std::string::npos) << reply.body;
    }
    fs::remove(charFile);
    HttpReply reply = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(reply.body.find("tarnwick could not"), std::string::npos) << reply.body;
}

TEST(ProxyPages, UnreadableStateSkipsTheScriptsAndGuardsFightAndChoicePages) {
    FakeGameServer game;
    servePlayableGame(game);
    game.route("/fight.php", Reply{200, "OK", {}, "<html><body>a monster</body></html>"});
    game.route("/choice.php", Reply{200, "OK", {}, "<html><body>a choice</body></html>"});
    ProxyOptions options;
    options.scripts["printer.lua"] = "return text .. '<!-- printed -->'";
    // A tripwire: if the proxy ran this script, its message should turn up in the console output
    // checked at the end.
    options.scripts["intercept.lua"] = "error('intercept must not run')";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());

    // Without a session cookie there is no state to load. A fight or a choice
    // goes to the browser with the red box in front and is not printed; any
    // other page still goes through the printer.
    struct Case {
        const char* target;
        // A piece of the game's own text, used both to see that the page arrived and to place the
        // red box before it.
        const char* pageText;
        bool guarded;
    };
    // The choice page has a query, so the guard has to go by the path and not by the whole target.
    const std::vector<Case> cases = {
        {"/fight.php", "a monster", true},
        {"/choice.php?whichchoice=1", "a choice", true},
        {"/main.php", "the main page", false},
    };
    const std::string box = "Error: tarnwick can't read state!";
    for (const auto& c : cases) {
        // Adds the target to each failure message, since all cases share the same assertions.
        SCOPED_TRACE(c.target);
        HttpReply reply = httpRequest(proxy.port(), "GET", c.target);
        EXPECT_EQ(reply.status, 200);
        std::size_t text = reply.body.find(c.pageText);
        ASSERT_NE(text, std::string::npos) << reply.body;
        if (c.guarded) {
            // If the box is missing, find returns npos, the largest value of its type, and the
            // comparison fails. One line thus checks both that the box is there and that it comes
            // first.
            EXPECT_LT(reply.body.find(box), text) << reply.body;
            EXPECT_EQ(reply.body.find("<!-- printed -->"), std::string::npos) << reply.body;
            EXPECT_EQ(reply.headerCount("Content-Type"), 1);
        } else {
            EXPECT_EQ(reply.body.find(box), std::string::npos) << reply.body;
            EXPECT_NE(reply.body.find("<!-- printed -->"), std::string::npos) << reply.body;
        }
    }
    std::string out = proxy.output();
    EXPECT_NE(out.find("loadstate exception: "), std::string::npos) << out;
    EXPECT_NE(out.find("meh, nolog handle"), std::string::npos) << out;
    EXPECT_EQ(out.find("intercept must not run"), std::string::npos) << out;
}

// An error about an unreadable state may quote the file, but just a short piece of it. With a
// megabyte of rubbish in the file, quoting it all would flood the console.
TEST(ProxyPages, ADamagedStateFileGivesAShortConsoleLine) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    int damaged = 0;
    for (const auto& entry : fs::directory_iterator(proxy.dataDir() + "/state")) {
        if (entry.path().filename().string().rfind("session-", 0) != 0) continue;
        // Begins like a stored state and goes on with 1 << 20, that is 1048576, hash signs.
        std::ofstream(entry.path()) << "fromList [] " << std::string(1 << 20, '#');
        ++damaged;
    }
    // Proves that the loop found the session file; with none damaged, the checks below would have
    // nothing to look at.
    ASSERT_EQ(damaged, 1);

    EXPECT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    // Hash signs followed by dots are the mark of a quote that was cut off.
    ASSERT_TRUE(proxy.waitForOutput("###..."));
    std::istringstream out(proxy.output());
    int quoting = 0;
    for (std::string line; std::getline(out, line);) {
        // Every line about a failed load has to stay under 500 characters, while the cut quote may
        // appear in just one of them.
        if (line.find("loadstate exception: ") == std::string::npos) continue;
        EXPECT_LT(line.size(), 500u) << line.substr(0, 300);
        quoting += line.find("###...") != std::string::npos;
    }
    EXPECT_EQ(quoting, 1);
    EXPECT_LT(proxy.output().size(), 100000u);
}

// Three requests to the proxy's own page: without the pwd it is refused, with cookie and pwd it
// changes the state, and with the pwd but no cookie it is passed on to the game.
TEST(ProxyPages, OwnSettingsPagesNeedTheStateAndThePwd) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    HttpReply refused = httpRequest(proxy.port(), "GET", "/custom-settings?action=set+state&stateset=character&name=x&value=1",
                                    {{"Cookie", kSessionCookie}});
    EXPECT_EQ(refused.body, "Invalid pwd field");

    HttpReply set = httpRequest(proxy.port(), "GET",
                                "/custom-settings?action=set+state&stateset=character&name=run+automation+scripts"
                                "&value=no&pwd=0123abcd",
                                {{"Cookie", kSessionCookie}});
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "Empty page.");
    // The plus signs of the query have become blanks in the stored name. The whole file is
    // compared, so the state holds this one entry and nothing else.
    EXPECT_EQ(readFile(proxy.dataDir() + "/state/char-Hero.state"),
              "fromList [(\"run automation scripts\",\"no\")]\n");

    // Without a readable state the page is not served; the game is asked instead.
    HttpReply unreadable = httpRequest(proxy.port(), "GET", "/custom-settings?pwd=0123abcd");
    EXPECT_EQ(unreadable.status, 200);
    EXPECT_NE(proxy.output().find("Error: Can't read state! Don't log in for the first time in a day while in a fight "
                                  "or choice noncombat, and don't log in while in valhalla!"),
              std::string::npos);
    // The recorded requests are the proof that the page went to the game, since the status of 200
    // alone would not tell who answered.
    bool askedTheGame = false;
    for (const auto& request : game.requests()) askedTheGame |= request.path() == "/custom-settings";
    EXPECT_TRUE(askedTheGame);
}

// A failure of the proxy's own pages is told in one plain sentence, escaped;
// the console line keeps the developer's detail.
TEST(ProxyPages, OwnPagesThatFailSayPlainlyWhatWentWrong) {
    FakeGameServer game;
    servePlayableGame(game);
    game.route("/actionbar.php", Reply{200, "OK", {{"Content-Type", "text/html"}}, "<html>maintenance</html>"});
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    struct Case {
        std::string target, sentence, console;
    };
    const std::vector<Case> cases{
        {"/custom-logs?which=Nobody-99",
         "tarnwick has no turn log named &quot;Nobody-99&quot; that it can read; the list of your turn logs is at "
         "/custom-logs.",
         "mseq Some: user error (customLogsPage: no turn log \"Nobody-99\")"},
        {"/custom-logs?which=it's&x=1", "named &quot;it&#39;s&amp;x=1&quot;",
         "mseq Some: user error (customLogsPage: "},
        {"/custom-store-settings?pwd=0123abcd",
         "The game&#39;s answer for your stored settings was not in a form tarnwick can read, so nothing was stored "
         "or loaded; reload the page to try again.",
         "mseq Some: the action bar from the game does not read as JSON: [json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = httpRequest(proxy.port(), "GET", c.target, {{"Cookie", kSessionCookie}});
        EXPECT_EQ(reply.status, 502);
        EXPECT_NE(reply.body.find(c.sentence), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("white-space: pre-wrap; overflow-wrap: anywhere"), std::string::npos);
        for (const char* developerText : {"user error", "json.exception", "customLogsPage", "<pre"})
            EXPECT_EQ(reply.body.find(developerText), std::string::npos) << developerText << ": " << reply.body;
        EXPECT_TRUE(proxy.waitForOutput(c.console)) << proxy.output();
    }
}

// The README's example script, as a player would copy it: the first block of
// indented lines after the text that introduces it.
std::string readmeExample(const std::string& introduction) {
    std::istringstream readme(readFile(std::string(TARNWICK_SOURCE_DIR) + "/README.md"));
    std::string line, code;
    bool found = false;
    while (std::getline(readme, line)) {
        bool indented = line.rfind("    ", 0) == 0;
        if (!found) {
            found = line.find(introduction) != std::string::npos;
        } else if (indented) {
            code += line.substr(4) + "\n";
        } else if (!code.empty() && !line.empty()) {
            break;
        }
    }
    return code;
}

// The link that the README shows a script how to make reaches the settings
// page with the session's pwd, and the page acts on it.
TEST(ProxyPages, TheReadmeScriptLinksToASettingsPage) {
    std::string printer = readmeExample("For example, a printer.lua");
    ASSERT_NE(printer.find("make_href"), std::string::npos) << printer;
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.scripts["printer.lua"] = printer;
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    ASSERT_EQ(page.status, 200) << proxy.output();
    auto links = KoL::Util::getMatches("<a href=\"([^\"]*)\">scripts off</a></body>", page.body);
    ASSERT_EQ(links.size(), 1u) << page.body;
    const std::string& link = links[0][0];
    EXPECT_NE(link.find("pwd=0123abcd"), std::string::npos) << link;

    HttpReply set = httpRequest(proxy.port(), "GET", link, {{"Cookie", kSessionCookie}});
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(readFile(proxy.dataDir() + "/state/char-Hero.state"), "fromList [(\"run automation scripts\",\"no\")]\n");
}

// A page fetch is followed by one status fetch and no more. The first page brings the session into
// a settled state, and the second one is measured.
TEST(ProxyPages, TheStatusIsFetchedOncePerPageFetch) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    // Waits until the game has seen the status fetch that follows the last page fetch.
    auto refreshed = [&game] {
        for (int i = 0; i < 500; ++i) {
            // A copy of the list, so the iterators stay valid while the server goes on recording.
            auto requests = game.requests();
            // Searches backwards for the last request that is no status fetch. For main.php,
            // api.php it stops at main.php, which is not the newest entry, so the refresh has
            // arrived. For api.php, main.php it stops at the newest entry and the wait goes on, as
            // it does for an empty list.
            auto page = std::find_if(requests.rbegin(), requests.rend(),
                                     [](const RecordedRequest& r) { return r.path() != "/api.php"; });
            if (page != requests.rbegin()) return true;  // an api.php request came after it
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    ASSERT_TRUE(refreshed());
    // Cleared only after the first page's status fetch has arrived; otherwise that fetch could be
    // counted for the second page.
    game.clearRequests();

    ASSERT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    ASSERT_TRUE(refreshed());
    // Gives a surplus status fetch time to show up. Without this pause the count could be taken
    // before it arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int statusFetches = 0, pageFetches = 0;
    for (const auto& request : game.requests()) {
        statusFetches += request.path() == "/api.php";
        pageFetches += request.path() == "/main.php";
    }
    EXPECT_EQ(pageFetches, 1);
    EXPECT_EQ(statusFetches, 1);
}

// Sends credentials where they do not belong, in URLs, and then searches the console and the log
// files for the two values.
TEST(ProxyLogin, CredentialsInAQueryReachNoLogAndNoConsoleLine) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    // Two values that occur nowhere else in the test, so a hit in a log can come only from these
    // requests.
    const std::string password = "Pw9hidden", response = "Rs7hidden";
    // The second target hides the password behind a # and puts the response in the query of an
    // ordinary page, so redaction cannot be limited to the login path.
    for (std::string target : {"/login.php?loginname=X&password=" + password + "&response=" + response,
                               "/main.php?response=" + response + "#password=" + password})
        httpRequest(proxy.port(), "GET", target, {{"Cookie", kSessionCookie}});
    // The writer keeps the queued order: once the last page's total is in
    // the timing log, every line before it is written.
    for (int i = 0; i < 500; ++i) {
        if (readFile(proxy.resources() + "/timing-log.txt").find("total to create response: /main.php") !=
            std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Maps the name of each place to its text, so a failure names the place that leaked.
    std::map<std::string, std::string> sinks{{"console", proxy.output()}, {"standard error", proxy.errors()}};
    for (const char* file : {"debug-log.txt", "timing-log.txt", "lua-log.txt", "http-log.txt", "files-downloaded.txt"})
        sinks[file] = readFile(proxy.resources() + "/" + file);
    // Walks the whole log tree, so files in subfolders such as detailed are searched too.
    for (const auto& entry : fs::recursive_directory_iterator(proxy.dataDir() + "/logs"))
        if (entry.is_regular_file()) sinks[entry.path().string()] = readFile(entry.path().string());
    for (const auto& [sink, text] : sinks) {
        EXPECT_EQ(text.find(password), std::string::npos) << sink;
        EXPECT_EQ(text.find(response), std::string::npos) << sink;
    }
    // The redaction keeps the names and the rest of the request.
    EXPECT_NE(sinks["files-downloaded.txt"].find("/login.php?loginname=X&password=&response="), std::string::npos)
        << sinks["files-downloaded.txt"];
    // An empty log would pass the search above without proving anything, so these two must have
    // content.
    for (const char* file : {"lua-log.txt", "http-log.txt"}) EXPECT_FALSE(sinks[file].empty()) << file;
}

TEST(ProxyPages, AStatusLoadThatAPageFetchOvertookIsNotKept) {
    // A second browser session of the character loads its session from the
    // character pane: three pane fetches in a row, with the status loads that
    // follow each fetch running beside them. Every pane fetch moves the game
    // on. The first load to reach the game after a pane fetch answers slowly,
    // so the page's next fetch has begun before that answer is back: the
    // answer is older than the game by then. The page's status read after
    // the last fetch must see the game as it is.
    const std::string cookie = "PHPSESSID=second";
    // Atomic because the handlers run on the server's connection threads. The counters stand
    // before the game so that they outlive it: its destructor joins those threads, which use them
    // by reference.
    std::atomic<int> panes{0};
    std::atomic<bool> slowed{false};
    // Tells the second session from the one login() opens, which uses the same routes. A request
    // without a cookie compares unequal.
    auto ofSecond = [cookie](const RecordedRequest& r) { return r.header("Cookie") == cookie; };

    FakeGameServer game;
    servePlayableGame(game);
    game.route("/api.php", [&](const RecordedRequest& r) -> std::optional<std::string> {
        // Read before the sleep on purpose. A load that arrives after pane 1 still answers 1, even
        // if the count has reached 2 while it slept.
        int seen = panes;  // the game as it was when the load reached it
        // The exchange comes last, so it runs just for loads that meet the other conditions. The
        // first of them gets false and sleeps; later ones get true and answer at once.
        if (ofSecond(r) && seen >= 1 && !slowed.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return FakeGameServer::json(R"({"status":{"panes":")" + std::to_string(seen) + R"("},"inventory":{}})");
    });
    const std::string pane = GamePages::standardCharpane("Hero", "1,234", "34", "1700000000", "0123abcd");
    game.route("/charpane.php", [&, pane](const RecordedRequest& r) -> std::optional<std::string> {
        if (ofSecond(r)) ++panes;
        return Reply{200, "OK", {{"Content-Type", "text/html"}}, pane}.bytes();
    });
    ProxyOptions options;
    // Replaces the page text with the count the scripts see in the status, so the reply shows
    // which load the proxy kept.
    options.scripts["intercept.lua"] = "return '<html>status after ' .. get_status_info().panes .. ' panes</html>', path";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    // The first login leaves the day's daymap, so the second session needs no sheet.
    ASSERT_EQ(login(proxy).status, 302);

    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", cookie}});
    ASSERT_EQ(page.status, 200) << page.raw << proxy.output();
    // The expected text below holds only if the session load made exactly three pane fetches.
    ASSERT_EQ(panes, 3);
    EXPECT_NE(page.body.find("status after 3 panes"), std::string::npos) << page.body;
    // A second page on the same session, by which time the slow answer may have come in. It must
    // not have replaced the newer status.
    HttpReply next = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", cookie}});
    EXPECT_NE(next.body.find("status after 3 panes"), std::string::npos) << next.body;
}

// Ctrl-C ends the program within two seconds whatever a script is doing;
// the time bound is a minute, so only the stop can end the script.
TEST(ProxyScriptStops, AnInterruptEndsTheProgramWhileAScriptRuns) {
    const char* const scripts[] = {
        "while true do get_state('day', 'x') end",
        "local s = ('a'):rep(5000) return s:match('(.-)(.-)(.-)(.-)b'), path",
        "while true do end",
        "xpcall(function() while true do end end, function() while true do end end)",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        FakeGameServer game;
        servePlayableGame(game);
        ProxyOptions options;
        options.env["TARNWICK_SCRIPT_TIME_LIMIT"] = "60";
        options.scripts["intercept.lua"] = std::string("tarnwick_debug_print('running')\n") + script;
        StagedProxy proxy(game.url(), options);
        ASSERT_TRUE(proxy.waitUntilListening());
        ASSERT_EQ(login(proxy).status, 302);
        auto page = std::async(std::launch::async, [&] {
            return httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}},
                               "", std::chrono::seconds(15));
        });
        const std::string luaLog = proxy.resources() + "/lua-log.txt";
        for (int i = 0; i < 500 && readFile(luaLog).find("tarnwick_debug_print: running") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(readFile(luaLog).find("tarnwick_debug_print: running"), std::string::npos);
        auto start = std::chrono::steady_clock::now();
        int status = proxy.stop(std::chrono::seconds(10));  // killed after that: -1
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, 0) << proxy.output();
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_NE(proxy.output().find("script stopped: tarnwick is stopping"), std::string::npos) << proxy.output();
        page.wait();
    }
}

// A page whose script was stopped gets the kind's error road with the
// reason and the script's name; what the script set is not saved; the next
// page, of this session and of another, is served as ever.
TEST(ProxyScriptStops, AStoppedScriptsPageShowsWhyAndTheNextPagesAreRight) {
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.env["TARNWICK_SCRIPT_TIME_LIMIT"] = "0.5";
    options.scripts["intercept.lua"] =
        "if path == '/loop.php' then set_state('ascension', 'looped', 'yes') while true do end end\n"
        "return submit_page('GET', path)";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    HttpReply stopped = httpRequest(proxy.port(), "GET", "/loop.php", {{"Cookie", kSessionCookie}});
    ASSERT_EQ(stopped.status, 200) << stopped.raw;
    const std::string reason =
        "intercept.lua error: error running code (scripts/intercept.lua):\nscript stopped: it ran for more than 0.5 s "
        "in its own code";
    EXPECT_NE(stopped.body.find("script stopped: it ran for more than 0.5 s in its own code"), std::string::npos)
        << stopped.body;
    EXPECT_NE(stopped.body.find("scripts/intercept.lua"), std::string::npos) << stopped.body;
    EXPECT_NE(proxy.output().find(reason), std::string::npos) << proxy.output();
    for (const auto& entry : fs::directory_iterator(proxy.dataDir() + "/state"))
        EXPECT_EQ(readFile(entry.path().string()).find("looped"), std::string::npos) << entry.path();

    HttpReply next = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body.find("the main page"), std::string::npos) << next.body;
    HttpReply other = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", "PHPSESSID=other"}});
    EXPECT_EQ(other.status, 200);
    EXPECT_NE(other.body.find("the main page"), std::string::npos) << other.body;
}

// A finaliser that loops when the script's interpreter is closed, off the
// page road, does not keep the program from ending on an interrupt either.
TEST(ProxyScriptStops, AnInterruptEndsTheProgramWhileAFinaliserLoopsAtClose) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer holds a signal until the thread calls into the C library";
#endif
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.env["TARNWICK_SCRIPT_TIME_LIMIT"] = "60";
    options.scripts["intercept.lua"] =
        "getmetatable(submit_page).__gc = function() while true do end end\n"
        "tarnwick_debug_print('left a finaliser')\n"
        "return submit_page('GET', path)";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    EXPECT_NE(page.body.find("the main page"), std::string::npos) << page.body;
    // The page's interpreters are closed once its connection is: give the
    // close time to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    int status = proxy.stop(std::chrono::seconds(10));  // killed after that: -1
    EXPECT_EQ(status, 0) << proxy.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
