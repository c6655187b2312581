// The staged program end to end, from its start to its end: it says where
// to point the browser and ends on an interrupt; it clears what killed runs
// left, warns when its scripts are missing, starts again on the same port at
// once, refuses settings and data directories it cannot use before it writes
// anything, puts the data directory where the README says, and does not let
// a failing or hanging game-data update keep it from serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KoL/Util.h"
#include "support/FakeGameServer.h"
#include "support/FakeUpdateServer.h"
#include "support/PlayableGame.h"
#include "support/SmallDisk.h"
#include "support/StagedPages.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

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

TEST(ProxyStartup, BadOrTakenPortEndsWithFailureStatus) {
    FakeGameServer game;
    {
        ProxyOptions options;
        options.env["TARNWICK_PORT"] = "abc";
        StagedProxy proxy(game.url(), options);
        auto status = proxy.waitForExit();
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

TEST(ProxyStartup, RestartsOnTheSamePortAtOnce) {
    FakeGameServer game;
    int port = freePort();
    ProxyOptions options;
    options.port = port;
    {
        StagedProxy first(game.url(), options);
        ASSERT_TRUE(first.waitUntilListening());
        httpRequest(port, "GET", "/favicon.ico");  // leaves a connection in TIME_WAIT
        EXPECT_EQ(first.stop(), 0);
    }
    StagedProxy second(game.url(), options);
    ASSERT_TRUE(second.waitUntilListening()) << second.output();
}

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

TEST(ProxyStartup, HangingUpdateServersHoldStartUpOnlyUntilTheDeadline) {
    FakeGameServer game;
    FakeGameServer hanging;  // accepts every download and never answers
    hanging.setFallback(FakeGameServer::hold());
    ProxyOptions options;
    options.gameDataCache = ProxyOptions::GameDataCache::Unstamped;
    for (const char* server : {"TARNWICK_UPDATE_SERVER", "TARNWICK_DATA_FALLBACK_SERVER",
                               "TARNWICK_SCRIPT_FALLBACK_SERVER"})
        options.env[server] = hanging.url();
    // Each download alone would wait longer than the whole update may.
    options.env["TARNWICK_DOWNLOAD_TIMEOUT"] = "20000";
    options.env["TARNWICK_UPDATE_DEADLINE"] = "500";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening(std::chrono::seconds(5))) << proxy.output() << proxy.errors();
    EXPECT_NE(proxy.output().find("Failed to update data files: not finished within 500 ms\n"), std::string::npos)
        << proxy.output();
    EXPECT_EQ(readFile(proxy.resources() + "/cache/data/last_update"), "failed");
    EXPECT_EQ(hanging.requestCount(), 1u);
    // The page road does not wait for the update that goes on behind it.
    EXPECT_NE(httpRequest(proxy.port(), "GET", "/favicon.ico", {}, "", std::chrono::seconds(5)).status, 0);
}
