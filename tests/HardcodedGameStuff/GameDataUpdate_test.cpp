// The game-data update against fake update servers on 127.0.0.1: the stamp
// decisions, the full update, the fallbacks, what a failure leaves behind,
// and one update at a time.
#include "HardcodedGameStuff/GameDataUpdate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Sync.h"
#include "KoL/HttpLowlevel.h"
#include "KoL/Util.h"
#include "support/FakeUpdateServer.h"
#include "support/ScopedEnv.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

using namespace HardcodedGameStuff;
using KoL::Printed::show;
namespace fs = std::filesystem;

namespace {

using Stamp = std::pair<std::string, KoL::UtcTime>;

// A missing file reads as empty text, without a failure. The stamp tests use that: an absent stamp
// compares equal to "".
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file and closes it on return. The folder must exist already, as no step here
// creates it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string fixture(const std::string& name) {
    return readFile(std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/game-sources/" + name);
}

std::vector<std::string> linesOf(const std::string& text) { return splitLines(text); }

// Looking for the prefix from position 0 only means that a line merely containing it further on
// does not count.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : linesOf(text))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// A stamp file holds the printed pair of version text and time, the form that readExact<Stamp>
// reads back.
std::string stampText(const std::string& ident, const KoL::UtcTime& time) { return show(Stamp(ident, time)); }

// A negative argument gives a time in the future. The fraction is borrowed from the seconds once,
// so picos may be at most one second: 0.25 s less 0.5 s becomes 0.75 s with one second fewer.
KoL::UtcTime secondsAgo(long long seconds, std::int64_t picos = 0) {
    KoL::UtcTime time = KoL::UtcTime::now();
    time.seconds -= seconds;
    time.picos -= picos;
    if (time.picos < 0) {
        time.picos += 1000000000000LL;
        time.seconds -= 1;
    }
    return time;
}

// Must differ from KoL::Util::identString, or the cases of another version would be judged as
// stamps of this one.
const std::string otherIdent = "tarnwick/2.16";

// Small sources in the formats of the other client's main source file and
// the two user scripts.
const std::string mainSource =
    "package net.sourceforge.kolmafia;\n"
    "public abstract class KoLmafia {\n"
    "\tpublic static final Object[][] SPECIAL_ENCOUNTERS = {\n"
    "\t\t{ \"Lights Out\", STOP },\n"
    "\t\t{ \"All The Rave\", SEMIRARE },\n"
    "\t\t{ \"Bad ASCII Art\", SEMIRARE },\n"
    "\t\t{ \"A Shark's Chum\", SEMIRARE },\n"
    "\t};\n"
    "}\n";
// "Lights Out" is missing because its kind is STOP; the others keep their order in the source.
const std::vector<std::string> mainSourceSemirares{"All The Rave", "Bad ASCII Art", "A Shark's Chum"};

const std::string choiceScript =
    "// ==UserScript==\n"
    "// @name Choice spoilers\n"
    "// ==/UserScript==\n"
    "var advOptions = {\n"
    "\t2:[\"Denim Axes Examined\",\"denim axe\",\"rubber axe\"],\n"
    "\t17:[\"A Mysterious Note\",\"ghost\"],\n"
    "\t99:[\"Nothing Here\"],\n"
    "};\n"
    "function spoil() { return 1; }\n";
// The title in front of each entry is gone, so entry 99, which has nothing but a title, keeps an
// empty list.
const std::vector<TextPairs> choiceScriptRecords{
    {{"choice number", "2"}, {"spoilers", R"(["denim axe","rubber axe"])"}},
    {{"choice number", "17"}, {"spoilers", R"(["ghost"])"}},
    {{"choice number", "99"}, {"spoilers", "[]"}},
};

const std::string pulverizeScript =
    "// ==UserScript==\n"
    "var worthless = jQuery.extend({}, {\n"
    "\t43:1, 44:1,\n"
    "\t45:1\n"
    "});\n"
    "var groupList = jQuery.extend({}, {\n"
    "\t1:[0], 2:[1,2],\n"
    "\t3:[2]\n"
    "});\n"
    "var groupNames = [\"Twinkly\", \"Hot\", \"Worthless\"];\n";
// Entry 2:[1,2] goes by its first number alone and lands in "Hot". "Worthless" gets item 3 from
// the group list and 43 to 45 from the worthless block, which spans two lines.
const std::vector<PulverizeGroup> pulverizeScriptGroups{{"Twinkly", {1}}, {"Hot", {2}}, {"Worthless", {3, 43, 44, 45}}};

// The seven sources by file name, in the order the update fetches them.
const std::vector<std::string> sourceNames{"itemdescs.txt", "fullness.txt",  "spleenhit.txt", "concoctions.txt",
                                           "KoLmafia.java", "68727.user.js", "67792.user.js"};

// The fixtures are read once and kept for the whole run; callers get a copy. The map runs in the
// order of its keys, so a test of the download order has to use sourceNames.
std::map<std::string, std::string> sourceBodies() {
    static const std::map<std::string, std::string> bodies{
        {"itemdescs.txt", fixture("itemdescs.txt")},
        {"fullness.txt", fixture("fullness.txt")},
        {"spleenhit.txt", fixture("spleenhit.txt")},
        {"concoctions.txt", fixture("concoctions.txt")},
        {"KoLmafia.java", mainSource},
        {"68727.user.js", choiceScript},
        {"67792.user.js", pulverizeScript},
    };
    return bodies;
}

// The main source has a complete path of its own, while the other names are appended to the folder
// of their server. The scripts live on a different fallback server from the rest.
std::string fallbackPath(const std::string& name) {
    if (name == "KoLmafia.java") return repositoryMainSourcePath;
    if (name.ends_with(".user.js")) return userScriptPath + name;
    return repositoryDataPath + name;
}

using TestSupport::ScopedEnv;

// The five data files without the two stamps, so that a test can compare old contents and judge
// the stamps separately.
const std::vector<std::string> cacheFiles{itemsFile, recipesFile, semiraresFile, choiceSpoilersFile,
                                          pulverizeGroupsFile};

// Gives each test an empty working folder and three fake servers, the mirror and the two
// fallbacks. The servers have nothing to serve until a test calls serveMirror or serveFallbacks,
// so a request that was not planned for fails. Cache paths are relative, which is why the working
// folder of the whole process is moved.
class GameDataUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldDirectory_ = fs::current_path();
        fs::current_path(dir_.path());
        fs::create_directories("cache/data");
        // Set before a test body runs, so that no update can reach a real server. Tests that need
        // a dead server overwrite one of the three.
        env_.set("TARNWICK_UPDATE_SERVER", mirror_.url());
        env_.set("TARNWICK_DATA_FALLBACK_SERVER", repository_.url());
        env_.set("TARNWICK_SCRIPT_FALLBACK_SERVER", scripts_.url());
    }
    // Goes back before the members are destroyed, so that the process does not stand in the
    // temporary folder when that goes.
    void TearDown() override { fs::current_path(oldDirectory_); }

    // Tests with several cases call this again to put back good answers where an earlier case had
    // served bad ones.
    void serveMirror() {
        for (const auto& [name, body] : sourceBodies()) mirror_.serveFile(mirrorPath + name, body);
    }
    void serveFallbacks() {
        for (const auto& [name, body] : sourceBodies()) {
            auto& server = name.ends_with(".user.js") ? scripts_ : repository_;
            server.serveFile(fallbackPath(name), body);
        }
    }
    // Each file gets a text of its own, so a test can tell an untouched file from a rewritten one,
    // and from one that received another file's content.
    void seedCache() {
        for (const auto& file : cacheFiles) writeFile(file, "old " + file);
    }

    // Runs the check and returns what it printed.
    static std::string update() {
        testing::internal::CaptureStdout();
        try {
            updateDataFiles(nullptr);
        } catch (...) {
            // The capture has to end before the exception goes on: GoogleTest allows one capture
            // of standard output at a time, and the next one would abort the run.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    static std::vector<std::string> cacheDirectory() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("cache/data")) names.push_back(entry.path().filename());
        // A directory iterator promises no order, so the names are sorted before they are
        // compared. Names with a leading dot are listed too, which makes leftover temporary files
        // show up.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The state after a successful update from the sources above. The two large files are read
    // back and sampled, while the three made from small sources are compared whole with their
    // printed form. A failed ASSERT here leaves only this helper; the calling test continues.
    void expectFreshCache() {
        auto items = KoL::Util::readExact<std::vector<TextPairs>>(readFile(itemsFile));
        ASSERT_TRUE(items.has_value());
        EXPECT_GT(items->size(), 5000u);
        EXPECT_TRUE(std::find(items->begin(), items->end(), TextPairs{{"name", itemCheckName}, {"id", "2951"}}) !=
                    items->end());
        auto recipes = KoL::Util::readExact<std::vector<Recipe>>(readFile(recipesFile));
        ASSERT_TRUE(recipes.has_value());
        EXPECT_TRUE(std::find(recipes->begin(), recipes->end(),
                              Recipe{"bottle of Definit", {{"type", "still"}, {"ingredient", "\"bottle of vodka\""}}}) !=
                    recipes->end());
        EXPECT_EQ(readFile(semiraresFile), show(mainSourceSemirares));
        EXPECT_EQ(readFile(choiceSpoilersFile), show(choiceScriptRecords));
        EXPECT_EQ(readFile(pulverizeGroupsFile), show(pulverizeScriptGroups));
    }

    // Members are destroyed in reverse order, so the servers go first and the folder last.
    TestSupport::TempDir dir_;
    fs::path oldDirectory_;
    ScopedEnv env_;
    TestSupport::FakeUpdateServer mirror_, repository_, scripts_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Stamps

TEST(UpdateStamps, JudgementAtTheLimits) {
    // The quarter second in this time makes the half-second case borrow from the seconds, and so
    // tests the age across a second's boundary.
    const KoL::UtcTime now{1300000000, 250000000000LL};
    // A fixed "now" is counted back from, not the clock, so that an age can lie exactly on a
    // limit.
    auto at = [&](long long secondsBefore, std::int64_t picosBefore = 0) {
        KoL::UtcTime t = now;
        t.seconds -= secondsBefore;
        t.picos -= picosBefore;
        if (t.picos < 0) t.picos += 1000000000000LL, t.seconds -= 1;
        return t;
    };
    const std::string& ident = KoL::Util::identString;
    struct Case {
        const char* name;
        std::optional<std::string> text;
        long long limit;
        bool fresh;
        std::string printedAge;
    };
    // A stamp is fresh when its version matches and its age is below the limit; an age equal to
    // the limit is due. The age is reported for any stamp that can be read, even of another
    // version. Blanks before the stamp do not matter, but one character after it makes it
    // unreadable, with the age "Nothing".
    const Case cases[] = {
        {"no file", std::nullopt, updateLimitSeconds, false, "Nothing"},
        {"failed", "failed", updateLimitSeconds, false, "Nothing"},
        {"empty file", "", updateLimitSeconds, false, "Nothing"},
        {"exactly a day old is due", stampText(ident, at(86400)), updateLimitSeconds, false, "Just 86400s"},
        {"half a second younger is fresh", stampText(ident, at(86399, 500000000000LL)), updateLimitSeconds, true,
         "Just 86399.5s"},
        {"another version is due at any age", stampText(otherIdent, at(10)), updateLimitSeconds, false, "Just 10s"},
        {"an old stamp prints its fraction", stampText(ident, at(90061, 250000000000LL)), updateLimitSeconds, false,
         "Just 90061.25s"},
        {"newline after the stamp", stampText(ident, at(10)) + "\n", updateLimitSeconds, false, "Nothing"},
        {"blank after the stamp", stampText(ident, at(10)) + " ", updateLimitSeconds, false, "Nothing"},
        {"blanks before the stamp", "  " + stampText(ident, at(10)), updateLimitSeconds, true, "Just 10s"},
        {"future stamp is fresh", stampText(ident, at(-3600)), updateLimitSeconds, true, "Just -3600s"},
        {"attempt an hour old holds back", stampText(ident, at(3600)), attemptLimitSeconds, true, "Just 3600s"},
        {"attempt two hours old allows", stampText(ident, at(7200)), attemptLimitSeconds, false, "Just 7200s"},
        {"attempt of another version allows", stampText(otherIdent, at(60)), attemptLimitSeconds, false, "Just 60s"},
    };
    for (const auto& c : cases) {
        StampJudgement judgement = judgeStamp(c.text, now, c.limit);
        EXPECT_EQ(judgement.fresh, c.fresh) << c.name;
        EXPECT_EQ(show(judgement.age), c.printedAge) << c.name;
    }
}

TEST_F(GameDataUpdateTest, StampsDecideWhetherTheUpdateRuns) {
    const std::string& ident = KoL::Util::identString;
    struct Case {
        const char* name;
        std::optional<std::string> lastUpdate, lastAttempt;
        bool runs;
        bool ageKnown;
    };
    // A fresh update stamp settles the matter whatever the attempt stamp holds. Otherwise an
    // attempt of this version less than two hours old holds the update back. ageKnown concerns the
    // update stamp alone: with "failed" in it the console says [Nothing], although the attempt's
    // time could be read.
    const Case cases[] = {
        {"no stamps", std::nullopt, std::nullopt, true, false},
        {"fresh update", stampText(ident, secondsAgo(60)), std::nullopt, false, false},
        {"fresh update, unreadable attempt", stampText(ident, secondsAgo(60)), "junk", false, false},
        {"future update", stampText(ident, secondsAgo(-3600)), std::nullopt, false, false},
        {"update of another version", stampText(otherIdent, secondsAgo(60)), std::nullopt, true, true},
        {"update a day old", stampText(ident, secondsAgo(86400)), std::nullopt, true, true},
        {"update stamp with a newline", stampText(ident, secondsAgo(60)) + "\n", std::nullopt, true, false},
        {"failed, attempt an hour old", "failed", stampText(ident, secondsAgo(3600)), false, false},
        {"failed, attempt two hours old", "failed", stampText(ident, secondsAgo(7200)), true, false},
        {"failed, attempt of another version", "failed", stampText(otherIdent, secondsAgo(60)), true, false},
    };
    serveMirror();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left fresh stamps, which would hold this one back.
        for (const auto& entry : fs::directory_iterator("cache/data")) fs::remove(entry.path());
        if (c.lastUpdate) writeFile(lastUpdateFile, *c.lastUpdate);
        if (c.lastAttempt) writeFile(lastAttemptFile, *c.lastAttempt);
        mirror_.clearRequests();

        std::string output = update();
        if (!c.runs) {
            // A check that finds nothing to do must be silent, ask no server and write neither
            // stamp. A stamp that was absent reads as "" and so must still be absent or empty.
            EXPECT_EQ(output, "");
            EXPECT_TRUE(mirror_.requestedPaths().empty());
            EXPECT_EQ(readFile(lastUpdateFile), c.lastUpdate.value_or(""));
            EXPECT_EQ(readFile(lastAttemptFile), c.lastAttempt.value_or(""));
            continue;
        }
        auto lines = linesOf(output);
        ASSERT_EQ(lines.size(), 2u) << output;
        if (c.ageKnown) {
            auto matches = KoL::Util::getMatches("^Updating data files\\.\\.\\. \\[Just ([0-9]+(\\.[0-9]+)?)s\\]$", lines[0]);
            ASSERT_EQ(matches.size(), 1u) << lines[0];
            // 60 seconds is the youngest age among the cases that print one; the time since the
            // stamp was written only adds to it.
            EXPECT_GE(std::stod(matches[0][0]), 60.0);
        } else {
            EXPECT_EQ(lines[0], "Updating data files... [Nothing]");
        }
        EXPECT_EQ(lines[1], "Data files updated.");
        auto attempt = KoL::Util::readExact<Stamp>(readFile(lastAttemptFile));
        ASSERT_TRUE(attempt.has_value());
        EXPECT_EQ(attempt->first, ident);
        // Both files hold the same text, so a successful update carries the time of its attempt.
        EXPECT_EQ(readFile(lastUpdateFile), readFile(lastAttemptFile));
    }
}

// A page asks for no check while the stamp the last check found fresh is the
// same file and still short of the limit.
TEST_F(GameDataUpdateTest, AStampFoundFreshIsKnownFreshUntilItChangesOrAges) {
    const std::string& ident = KoL::Util::identString;
    serveMirror();
    writeFile(lastUpdateFile, stampText(ident, secondsAgo(60)));
    EXPECT_EQ(update(), "");
    EXPECT_TRUE(HardcodedGameStuff::updateKnownFresh());

    // Replaced by hand with a stamp a day old: the next check runs the update.
    writeFile(lastUpdateFile, stampText(ident, secondsAgo(86400)));
    // No check has run since the file was replaced, so the change has to be noticed from the file
    // itself.
    EXPECT_FALSE(HardcodedGameStuff::updateKnownFresh());
    EXPECT_NE(update(), "");
    EXPECT_FALSE(HardcodedGameStuff::updateKnownFresh()) << "the check that updated found the stamp due";
    // This check reads the stamp the update wrote, and only by that does the cache become known
    // fresh.
    EXPECT_EQ(update(), "");
    EXPECT_TRUE(HardcodedGameStuff::updateKnownFresh());

    fs::remove(lastUpdateFile);
    // A missing stamp ends the known freshness at once, without a check.
    EXPECT_FALSE(HardcodedGameStuff::updateKnownFresh());

    // A stamp a second short of the limit ages past it while nothing changes.
    writeFile(lastUpdateFile, stampText(ident, secondsAgo(HardcodedGameStuff::updateLimitSeconds - 1)));
    EXPECT_EQ(update(), "");
    EXPECT_TRUE(HardcodedGameStuff::updateKnownFresh());
    // One second was left until the limit, and 1.2 seconds carry the stamp past it. The check and
    // the expectation above have to run within that second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(HardcodedGameStuff::updateKnownFresh());
}

// ---------------------------------------------------------------------------
// Downloads

TEST_F(GameDataUpdateTest, LoadDataFileAsksTheFallbackWhenThePrimaryGivesNoFile) {
    TestSupport::RefusingPort nowhere;
    mirror_.serveFile("/file", "primary body");
    mirror_.serveFile("/error", "<html>Server Error</html>", 500);
    mirror_.serveFile("/unavailable", "<html>Try later</html>", 503);
    mirror_.serveFile("/empty", "");
    // Sends 11 bytes and announces 1011, so the reply looks good until the connection ends too
    // early.
    mirror_.server().routeRaw("/short", TestSupport::FakeGameServer::truncated("half a file", 1011));
    repository_.serveFile("/file", "fallback body");
    repository_.serveFile("/empty", "");
    struct Case {
        const char* name;
        std::string fallback, primary;
        std::optional<std::string> body;  // absent: the call fails
        std::string exceptionLine;        // what the one "load_data_file exception: " line holds
        std::size_t fallbackRequests;
    };
    const std::string fallback = repository_.url() + "file";
    // The fallback comes first in the arguments though it is asked second. A primary that gives no
    // file costs one console line and one request to the fallback. When both fail, there is still
    // just the one line, and the second failure leaves the call as an exception. The request count
    // is 0 in "both refused" because its fallback address is not the repository's.
    const Case cases[] = {
        {"primary answers", fallback, mirror_.url() + "file", "primary body", "", 0},
        {"error status", fallback, mirror_.url() + "error", "fallback body",
         mirror_.url() + "error answered with status 500", 1},
        {"unavailable", fallback, mirror_.url() + "unavailable", "fallback body", "answered with status 503", 1},
        {"unrouted path is a 404", fallback, mirror_.url() + "missing", "fallback body", "answered with status 404", 1},
        {"empty body", fallback, mirror_.url() + "empty", "fallback body", "answered with an empty body", 1},
        {"body cut short", fallback, mirror_.url() + "short", "fallback body", "Body ended after 11 of 1011 bytes", 1},
        {"refused primary", fallback, nowhere.url() + "file", "fallback body", "openTCPConnection", 1},
        {"both refused", nowhere.url() + "other", nowhere.url() + "file", std::nullopt, "openTCPConnection", 0},
        {"both answer 404", repository_.url() + "missing", mirror_.url() + "missing", std::nullopt, "status 404", 1},
        {"both empty", repository_.url() + "empty", mirror_.url() + "empty", std::nullopt, "an empty body", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repository_.clearRequests();
        testing::internal::CaptureStdout();
        std::optional<std::string> body;
        // A failed call leaves the body empty, which compares equal to the absent body of the
        // cases that must fail.
        try {
            body = load_data_file(c.fallback, c.primary);
        } catch (...) {
        }
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(body, c.body);
        auto lines = linesStartingWith(output, "load_data_file exception: ");
        if (c.exceptionLine.empty()) {
            EXPECT_TRUE(lines.empty()) << output;
        } else {
            // Exactly one line: the failure of the fallback must not add a second.
            ASSERT_EQ(lines.size(), 1u) << output;
            EXPECT_NE(lines[0].find(c.exceptionLine), std::string::npos) << lines[0];
        }
        EXPECT_EQ(repository_.requestedPaths().size(), c.fallbackRequests);
    }
}

TEST_F(GameDataUpdateTest, TabDataFileRowsFromTheMirror) {
    mirror_.serveFile(mirrorPath + "header-only.txt", "1\n");
    mirror_.serveFile(mirrorPath + "rows.txt", "1\n\n# comment\na\t\tb\nc");
    mirror_.serveFile(mirrorPath + "empty.txt", "");
    // Wraps each row unchanged, so the result shows what the cutter delivers before any filter.
    auto everyRow = [](const TabRow& row) { return std::optional<TabRow>(row); };
    // Drops the row "c", which has a single field, and shows that an empty result leaves a row
    // out.
    auto longRows = [](const TabRow& row) { return row.size() > 1 ? std::optional<TabRow>(row) : std::nullopt; };
    EXPECT_TRUE(loadTabDataFile("header-only.txt", everyRow).empty());
    EXPECT_EQ(loadTabDataFile("rows.txt", everyRow), (std::vector<TabRow>{{"a", "", "b"}, {"c"}}));
    EXPECT_EQ(loadTabDataFile("rows.txt", longRows), (std::vector<TabRow>{{"a", "", "b"}}));
    // A file with a header and no rows is a good file and must not send the loader to the
    // fallback.
    EXPECT_TRUE(repository_.requestedPaths().empty());
    // An empty text is no data file: the fallback is asked, and it has none.
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(loadTabDataFile("empty.txt", everyRow));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(repository_.requestedPaths(), std::vector<std::string>{repositoryDataPath + "empty.txt"});
}

TEST(UpdateServers, ConfiguredBasesAndFixedPaths) {
    ScopedEnv env;
    // An empty variable counts as one that is not set, and the built-in address is used.
    env.set("TARNWICK_UPDATE_SERVER", "");
    EXPECT_EQ(updateServerUrl(), "http://tarnwick.velmoor.net/");
    env.set("TARNWICK_UPDATE_SERVER", "http://127.0.0.1:8080");
    // The configured text is returned as it stands, with no slash added; urlOnServer sees to the
    // joint.
    EXPECT_EQ(updateServerUrl(), "http://127.0.0.1:8080");
    EXPECT_EQ(urlOnServer(updateServerUrl(), mirrorPath + "items.txt"),
              "http://127.0.0.1:8080/tarnwick/files/data-mirror/items.txt");
    // With a slash at the end of the base and another at the start of the path, the address must
    // have just one between them.
    EXPECT_EQ(urlOnServer("http://h/", "/tarnwick/latest-version"), "http://h/tarnwick/latest-version");
}

// ---------------------------------------------------------------------------
// Whole updates

TEST_F(GameDataUpdateTest, FullUpdateWritesEveryFileAndBothStamps) {
    serveMirror();
    // The clock is read on both sides of the update so that the stamp's time can be bracketed
    // without knowing it exactly.
    const KoL::UtcTime before = KoL::UtcTime::now();
    std::string output = update();
    const KoL::UtcTime after = KoL::UtcTime::now();

    EXPECT_EQ(output, "Updating data files... [Nothing]\nData files updated.\n");
    std::vector<std::string> expectedPaths;
    for (const auto& name : sourceNames) expectedPaths.push_back(mirrorPath + name);
    // Comparing whole lists pins the order and also that no source is asked for twice.
    EXPECT_EQ(mirror_.requestedPaths(), expectedPaths);
    EXPECT_TRUE(repository_.requestedPaths().empty());
    EXPECT_TRUE(scripts_.requestedPaths().empty());
    for (const auto& request : mirror_.server().requests()) EXPECT_EQ(request.header("User-Agent"), KoL::Util::identString);

    expectFreshCache();
    auto stamp = KoL::Util::readExact<Stamp>(readFile(lastUpdateFile));
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->first, KoL::Util::identString);
    EXPECT_GE(KoL::secondsBetween(stamp->second, before), 0.0);
    EXPECT_GE(KoL::secondsBetween(after, stamp->second), 0.0);
    EXPECT_EQ(readFile(lastAttemptFile), readFile(lastUpdateFile));

    // Nothing but the seven files: no temporary file is left behind.
    EXPECT_EQ(cacheDirectory(), (std::vector<std::string>{"choice-spoilers", "items", "last_attempt", "last_update",
                                                           "pulverize-groups", "recipes", "semirares"}));

    // A second check right after finds the cache fresh.
    mirror_.clearRequests();
    EXPECT_EQ(update(), "");
    EXPECT_TRUE(mirror_.requestedPaths().empty());
}

TEST_F(GameDataUpdateTest, UnreachableMirrorFallsBackForEverySource) {
    TestSupport::RefusingPort nowhere;
    env_.set("TARNWICK_UPDATE_SERVER", nowhere.url());
    serveFallbacks();

    std::string output = update();
    // One line for each of the seven sources: a mirror that refused the first download is still
    // tried for the next.
    EXPECT_EQ(linesStartingWith(output, "load_data_file exception: ").size(), 7u) << output;
    EXPECT_EQ(linesStartingWith(output, "Data files updated.").size(), 1u) << output;
    EXPECT_EQ(repository_.requestedPaths(),
              (std::vector<std::string>{repositoryDataPath + "itemdescs.txt", repositoryDataPath + "fullness.txt",
                                        repositoryDataPath + "spleenhit.txt", repositoryDataPath + "concoctions.txt",
                                        repositoryMainSourcePath}));
    // The scripts have to be asked for on their own server, and the data files and main source on
    // the other.
    EXPECT_EQ(scripts_.requestedPaths(),
              (std::vector<std::string>{userScriptPath + "68727.user.js", userScriptPath + "67792.user.js"}));
    expectFreshCache();
}

TEST_F(GameDataUpdateTest, ErrorRepliesOfTheMirrorAreAnsweredByTheFallbacks) {
    serveFallbacks();
    // Three rounds against the same servers. An error page with a body must not be taken for a
    // data file under any of these statuses.
    for (int status : {404, 500, 503}) {
        SCOPED_TRACE(status);
        for (const auto& name : sourceNames)
            mirror_.serveFile(mirrorPath + name, "<html><body>Error " + std::to_string(status) + "</body></html>\n", status);
        seedCache();
        // The round before ended with fresh stamps; without removing both, this update would not
        // run.
        fs::remove(lastUpdateFile);
        fs::remove(lastAttemptFile);

        std::string output = update();
        EXPECT_EQ(linesStartingWith(output, "load_data_file exception: ").size(), 7u) << output;
        EXPECT_EQ(linesOf(output).back(), "Data files updated.");
        expectFreshCache();
    }
}

// Both sources of one file give no file: the update fails there, the files
// of the steps before it are new, the others keep their old content.
TEST_F(GameDataUpdateTest, ASourceWithoutAFileFailsTheUpdateAndKeepsTheOldFiles) {
    using TestSupport::FakeGameServer;
    // Announces the full size and sends the first half, so the cut can only be told from the
    // length. The same name gives the same half on both servers.
    const auto half = [](const std::string& name) {
        const std::string body = sourceBodies().at(name);
        return FakeGameServer::truncated(body.substr(0, body.size() / 2), body.size());
    };
    struct Case {
        std::string name;
        std::optional<int> status;  // absent: the body is cut in half
        std::string body;
        std::size_t stepsWritten;  // of recipes, semirares, choice spoilers, pulverize groups, items
    };
    // stepsWritten follows from the order of work. "spleenhit.txt" fails before the recipes are
    // even fetched, so 0 files are new. The first script comes after recipes and semi-rares, which
    // gives 2, and the second one after the choice spoilers too, which gives 3.
    const Case cases[] = {
        {"concoctions.txt", 404, "<html>Not Found</html>", 0},
        {"spleenhit.txt", std::nullopt, "", 0},
        {"68727.user.js", 200, "", 2},
        {"67792.user.js", std::nullopt, "", 3},
    };
    // Items come first in the downloads but last in the writes, so any failed source leaves the
    // old items file in place.
    const std::vector<std::string> writeOrder{recipesFile, semiraresFile, choiceSpoilersFile, pulverizeGroupsFile,
                                              itemsFile};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveMirror();
        serveFallbacks();
        auto& fallbackServer = c.name.ends_with(".user.js") ? scripts_ : repository_;
        // Mirror and fallback get the same bad answer; with only one of them spoiled, the other
        // would save the update.
        if (c.status) {
            mirror_.serveFile(mirrorPath + c.name, c.body, *c.status);
            fallbackServer.serveFile(fallbackPath(c.name), c.body, *c.status);
        } else {
            mirror_.server().routeRaw(mirrorPath + c.name, half(c.name));
            fallbackServer.server().routeRaw(fallbackPath(c.name), half(c.name));
        }
        seedCache();
        fs::remove(lastUpdateFile);
        fs::remove(lastAttemptFile);

        std::string output = update();
        // The line belongs to the mirror's failure. The fallback's failure ends the update and
        // appears in the "Failed" line.
        EXPECT_EQ(linesStartingWith(output, "load_data_file exception: ").size(), 1u) << output;
        EXPECT_EQ(linesStartingWith(linesOf(output).back(), "Failed to update data files: ").size(), 1u) << output;
        EXPECT_TRUE(linesStartingWith(output, "Data files updated.").empty()) << output;
        EXPECT_EQ(readFile(lastUpdateFile), "failed");
        for (std::size_t i = 0; i < writeOrder.size(); ++i) {
            if (i < c.stepsWritten)
                EXPECT_NE(readFile(writeOrder[i]), "old " + writeOrder[i]) << writeOrder[i];
            else
                EXPECT_EQ(readFile(writeOrder[i]), "old " + writeOrder[i]) << writeOrder[i];
        }
        // Five cache files and two stamps.
        EXPECT_EQ(cacheDirectory().size(), 7u);  // no temporary file left
    }
}

TEST_F(GameDataUpdateTest, FailedSourceEndsTheUpdateAndKeepsLaterFiles) {
    TestSupport::RefusingPort nowhere;
    // With the data fallback refused as well, the garbage from the mirror has no replacement and
    // the update must end there.
    env_.set("TARNWICK_DATA_FALLBACK_SERVER", nowhere.url());
    serveMirror();
    mirror_.serveGarbage(mirrorPath + "concoctions.txt");
    seedCache();

    std::string output = update();
    auto lines = linesOf(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Updating data files... [Nothing]");
    EXPECT_EQ(linesStartingWith(output, "load_data_file exception: ").size(), 1u) << output;
    auto failed = linesStartingWith(output, "Failed to update data files: ");
    ASSERT_EQ(failed.size(), 1u) << output;
    EXPECT_GT(failed[0].size(), std::string("Failed to update data files: ").size());
    // The failure has to be the last thing printed, so no later step ran and reported after it.
    EXPECT_EQ(lines.back(), failed[0]);
    EXPECT_TRUE(linesStartingWith(output, "Data files updated.").empty());

    EXPECT_EQ(readFile(lastUpdateFile), "failed");
    // The attempt stamp is written before the downloads, so it can be read even though the update
    // failed.
    EXPECT_TRUE(KoL::Util::readExact<Stamp>(readFile(lastAttemptFile)).has_value());
    for (const auto& file : cacheFiles) EXPECT_EQ(readFile(file), "old " + file) << file;
    // Nothing after the failed source is asked for, neither the main source nor the scripts.
    EXPECT_EQ(mirror_.requestedPaths(),
              (std::vector<std::string>{mirrorPath + "itemdescs.txt", mirrorPath + "fullness.txt",
                                        mirrorPath + "spleenhit.txt", mirrorPath + "concoctions.txt"}));

    // The failed attempt holds the next check back.
    mirror_.clearRequests();
    EXPECT_EQ(update(), "");
    EXPECT_TRUE(mirror_.requestedPaths().empty());
}

TEST_F(GameDataUpdateTest, FailedItemCheckKeepsTheOldItemsFile) {
    serveMirror();
    // A page that is no data file, served as if it were one.
    mirror_.serveFile(mirrorPath + "itemdescs.txt", "<html><body>Not Found</body></html>\n");
    seedCache();

    std::string output = update();
    // The page has a single line, which is taken as the header, so there are 0 items and the check
    // item is not among them. The message stands both before and after the data it complains
    // about. This is not a failed update: it still ends with "Data files updated.".
    EXPECT_EQ(output,
              "Updating data files... [Nothing]\n"
              "  ---   \nError parsing item names!\n  ---   \n  0 items, data:\n      []\n"
              "  ---   \nError parsing item names!\n  ---   \n"
              "Data files updated.\n");
    EXPECT_EQ(readFile(itemsFile), "old " + itemsFile);
    EXPECT_EQ(readFile(pulverizeGroupsFile), show(pulverizeScriptGroups));
    // The update stamp is written although the items were refused, so the next check finds the
    // cache fresh and does not try again at once.
    EXPECT_TRUE(KoL::Util::readExact<Stamp>(readFile(lastUpdateFile)).has_value());
}

TEST_F(GameDataUpdateTest, PulverizeParseFailureKeepsItsOldFile) {
    serveMirror();
    // A script without a line of group names makes the extractor throw. The download itself is
    // good, so no fallback is asked.
    mirror_.serveFile(mirrorPath + "67792.user.js", "var worthless = {\n1:1\n});\n");
    seedCache();

    std::string output = update();
    EXPECT_EQ(linesStartingWith(output, "Failed to update data files: ").size(), 1u) << output;
    EXPECT_EQ(readFile(lastUpdateFile), "failed");
    // Written before the failing step and therefore new, while the items, written after it, stay
    // old.
    EXPECT_EQ(readFile(choiceSpoilersFile), show(choiceScriptRecords));
    EXPECT_EQ(readFile(pulverizeGroupsFile), "old " + pulverizeGroupsFile);
    EXPECT_EQ(readFile(itemsFile), "old " + itemsFile);
    EXPECT_EQ(cacheDirectory().size(), 7u);  // no temporary file left
}

TEST_F(GameDataUpdateTest, AMissingCacheFolderIsCreated) {
    serveMirror();
    // Takes away the folder that SetUp made. The attempt stamp is written before any download, so
    // the folder has to be there again by then.
    fs::remove_all("cache");
    EXPECT_EQ(update(), "Updating data files... [Nothing]\nData files updated.\n");
    expectFreshCache();
    EXPECT_EQ(readFile(lastUpdateFile), readFile(lastAttemptFile));
}

// ---------------------------------------------------------------------------
// Time-outs

TEST_F(GameDataUpdateTest, AHangingMirrorIsGivenUpOnPromptly) {
    // Pages may wait long; a download gives up after its own short time-out.
    env_.set("TARNWICK_DOWNLOAD_TIMEOUT", "300");
    serveMirror();
    serveFallbacks();
    // The mirror accepts this one request and does not answer, so the time-out has to end it. The
    // other six sources answer normally.
    mirror_.serveHandler(mirrorPath + "fullness.txt", TestSupport::FakeGameServer::hold());

    auto start = std::chrono::steady_clock::now();
    std::string output = update();
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto lines = linesStartingWith(output, "load_data_file exception: ");
    ASSERT_EQ(lines.size(), 1u) << output;
    EXPECT_NE(lines[0].find("timed out after 300 ms"), std::string::npos) << lines[0];
    EXPECT_EQ(linesOf(output).back(), "Data files updated.");
    // Only the source that hung goes to the fallback; the mirror is used again for those after it.
    EXPECT_EQ(repository_.requestedPaths(), std::vector<std::string>{repositoryDataPath + "fullness.txt"});
    expectFreshCache();
    // The bound is far above the 300 ms of the one time-out, to leave room for a slow machine.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// An update that start-up gave up on at its deadline has its verdict
// already: the "failed" stamp and one console line. When its download in
// progress comes in after all, it writes no file and records nothing more.
TEST_F(GameDataUpdateTest, AnUpdateGivenUpAtTheDeadlineRecordsNothingLater) {
    seedCache();
    serveMirror();
    // Shared, and copied into the handler, because the handler runs on the server's side and must
    // not depend on the locals of this test being alive.
    auto arrived = std::make_shared<KoL::Sync::HandOff<bool>>();
    auto release = std::make_shared<KoL::Sync::HandOff<bool>>();
    TestSupport::Reply reply;
    reply.body = sourceBodies().at("itemdescs.txt");
    // The first download: every file is still to be written.
    mirror_.serveHandler(mirrorPath + "itemdescs.txt",
                         [=](const TestSupport::RecordedRequest&) -> std::optional<std::string> {
                             // Tells the test that the download has begun and then waits to be
                             // released. After 20 seconds it answers anyway, so a broken test ends
                             // instead of hanging.
                             arrived->put(true);
                             try {
                                 release->takeFor(std::chrono::seconds(20));
                             } catch (...) {
                             }
                             return reply.bytes();
                         });
    testing::internal::CaptureStdout();
    std::string out;
    {
        // Returns once the 500 ms are over, with the update still running in the returned thread.
        std::jthread update = updateDataFilesWithin(std::chrono::milliseconds(500));
        EXPECT_TRUE(arrived->full());  // given up while the download waits
        // The verdict is on disk while the download is still waiting, so it was not written by a
        // finished update.
        EXPECT_EQ(readFile(lastUpdateFile), "failed");
        release->put(true);
        // Joined before the output and files are looked at, so that whatever the late update does
        // has happened by then.
        update.join();
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(linesStartingWith(out, "Failed to update data files: "),
              std::vector<std::string>{"Failed to update data files: not finished within 500 ms"})
        << out;
    EXPECT_TRUE(linesStartingWith(out, "Data files updated.").empty()) << out;
    EXPECT_EQ(readFile(lastUpdateFile), "failed");
    for (const auto& file : cacheFiles) EXPECT_EQ(readFile(file), "old " + file);
}

// A cache file whose write fails, half way (a file-size limit, as a full
// disk would) or at its rename, keeps its old text, and the temporary file
// the write began is gone.
TEST_F(GameDataUpdateTest, ACacheWriteThatFailsLeavesNoTemporaryFile) {
    seedCache();
    fs::create_directories("cache/data/in-the-way/x");  // a folder where the rename must go
    struct Case {
        const char* name;
        std::string target;
        std::size_t fileSizeLimit;  // 0: none
    };
    // 1000 bytes against a limit of 64 stop the write part of the way, after the temporary file
    // has been created. The second case writes its file whole and fails at the last step.
    const std::vector<Case> cases{{"the write", itemsFile, 64}, {"the rename", "cache/data/in-the-way", 0}};
    const auto before = cacheDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // The default action of this signal ends the process. Ignored, it lets the write fail with
        // an error that the code can report.
        auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.fileSizeLimit) {
            // Only the soft limit is lowered; the hard one stays, so the process may raise it
            // again afterwards. The limit holds for the whole process, which is why it is set back
            // before the expectations.
            struct rlimit small = saved;
            small.rlim_cur = c.fileSizeLimit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        bool failed = false;
        try {
            writeCacheFile(c.target, std::string(1000, 'n'));
        } catch (const KoL::IOError&) {
            failed = true;
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        EXPECT_TRUE(failed);
        // The same names as before the write, the blocking folder among them: nothing added,
        // nothing lost.
        EXPECT_EQ(cacheDirectory(), before);
        EXPECT_EQ(readFile(itemsFile), "old " + itemsFile);
    }
}

// A full disk fails the update wherever it strikes, the stamps' writes
// among them, and never the call: start-up goes on with the old cache. The
// three roads: the attempt stamp cannot be written, a cache file cannot be
// written after the downloads, and the deadline's "failed" cannot be
// written while the update hangs. Each time the console says that the
// update failed, and that its failure could not be recorded.
TEST_F(GameDataUpdateTest, AFullDiskFailsTheUpdateAndNotTheCall) {
    struct Case {
        const char* name;
        std::string filledBefore;  // the source whose download fills the disk; "" before the call
        std::chrono::milliseconds deadline;
        std::string failure;  // the start of the "Failed to update data files: " line's reason
        std::vector<std::string> oldFiles;
    };
    // oldFiles follows from the moment the disk fills. In the first and third cases nothing has
    // been written yet, so all five stay old. In the second the disk fills during the last
    // download, when recipes, semi-rares and choice spoilers are already new, so only the last two
    // are old.
    const std::vector<Case> cases{
        {"the attempt stamp", "", std::chrono::seconds(20), "writeCacheFile: cache/data/.last_attempt.tmp-",
         cacheFiles},
        {"a cache file", "67792.user.js", std::chrono::seconds(20), "writeCacheFile: cache/data/.pulverize-groups.tmp-",
         {pulverizeGroupsFile, itemsFile}},
        {"the deadline", "itemdescs.txt", std::chrono::milliseconds(300), "not finished within 300 ms", cacheFiles},
    };
    serveMirror();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::SmallDisk disk(4 << 20);
        if (!disk.available()) GTEST_SKIP() << disk.why();
        // Cache paths are relative, so moving here puts the cache and both stamps on the small
        // disk.
        fs::current_path(disk.path());
        fs::create_directories("cache/data");
        seedCache();
        // Written while there is still room. It makes the update due, and it is also what the file
        // must hold at the end, since the new verdict cannot be written.
        writeFile(lastUpdateFile, "failed");
        auto release = std::make_shared<KoL::Sync::HandOff<bool>>();
        if (!c.filledBefore.empty()) {
            TestSupport::Reply reply;
            reply.body = sourceBodies().at(c.filledBefore);
            // Only the case with the 300 ms deadline waits; the two with 20 seconds must fail by
            // the full disk itself.
            bool hold = c.deadline < std::chrono::seconds(1);
            // The handler refers to this round's disk, so it has to be replaced before the round
            // ends.
            mirror_.serveHandler(mirrorPath + c.filledBefore,
                                 [&disk, reply, release, hold](const TestSupport::RecordedRequest&) {
                                     disk.fill();
                                     if (hold) {
                                         try {
                                             release->takeFor(std::chrono::seconds(20));
                                         } catch (...) {
                                         }
                                     }
                                     return std::optional<std::string>(reply.bytes());
                                 });
        } else {
            disk.fill();
        }
        testing::internal::CaptureStdout();
        std::exception_ptr escaped;
        try {
            // The call returns at the end of the update or at its deadline. The release then lets
            // a waiting handler go, and the thread is joined as the block ends, so the captured
            // output is complete.
            std::jthread update = updateDataFilesWithin(c.deadline);
            release->put(true);
        } catch (...) {
            escaped = std::current_exception();
        }
        std::string out = testing::internal::GetCapturedStdout();
        // An exception here would be the failure this test is about: a full disk must show on the
        // console, not in the caller.
        EXPECT_FALSE(escaped) << KoL::describe(escaped);
        auto failed = linesStartingWith(out, "Failed to update data files: ");
        EXPECT_EQ(failed.size(), 1u) << out;
        for (const auto& line : failed)
            EXPECT_TRUE(line.starts_with("Failed to update data files: " + c.failure)) << line;
        auto unrecorded = linesStartingWith(out, "cannot record the failed update: ");
        EXPECT_EQ(unrecorded.size(), 1u) << out;
        // The reason must be the system's own text for a full disk, so another kind of write
        // failure would not pass.
        for (const auto& line : unrecorded) EXPECT_TRUE(line.ends_with(": No space left on device")) << line;
        EXPECT_TRUE(linesStartingWith(out, "Data files updated.").empty()) << out;
        for (const auto& file : c.oldFiles) EXPECT_EQ(readFile(file), "old " + file);
        EXPECT_EQ(readFile(lastUpdateFile), "failed");
        for (const auto& name : cacheDirectory()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        // The attempt counts, written or not: the next page's check does not
        // download everything again on the full disk.
        const std::size_t asked = mirror_.server().requestCount();
        testing::internal::CaptureStdout();
        updateDataFiles(nullptr);
        out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(linesStartingWith(out, "Updating data files").empty()) << out;
        EXPECT_EQ(mirror_.server().requestCount(), asked);
        // Leaves the small disk before it goes out of scope at the end of the round.
        fs::current_path(dir_.path());
        serveMirror();  // the next case's disk is another
    }
}

// ---------------------------------------------------------------------------
// One update at a time

TEST_F(GameDataUpdateTest, CheckDuringAnUpdateReturnsAtOnce) {
    serveMirror();
    KoL::Sync::HandOff<bool> arrived, release;
    std::atomic<int> calls{0};
    TestSupport::Reply reply;
    reply.body = sourceBodies().at("itemdescs.txt");
    mirror_.serveHandler(mirrorPath + "itemdescs.txt",
                         [&](const TestSupport::RecordedRequest&) -> std::optional<std::string> {
                             // Only the first request waits. Should the second check start
                             // downloading by mistake, it is answered at once and shows up as an
                             // extra path instead of blocking the test.
                             if (calls++ == 0) {
                                 arrived.put(true);
                                 try {
                                     release.takeFor(std::chrono::seconds(20));
                                 } catch (...) {
                                 }
                             }
                             return reply.bytes();
                         });

    // An exception that left the thread's function would end the whole process, so it is carried
    // over and judged by the test.
    std::exception_ptr failure;
    std::thread first([&] {
        try {
            updateDataFiles(nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Cleans up when the test leaves early: destroying a thread that was not joined would end the
    // process. The release comes before the join, or the join would have to wait for the handler's
    // 20 seconds.
    struct Join {
        std::thread& thread;
        KoL::Sync::HandOff<bool>& release;
        ~Join() {
            if (!release.full()) release.put(true);
            thread.join();
        }
    } join{first, release};

    // From here on the update is known to be inside its first download, with the attempt stamp
    // already written.
    arrived.takeFor(std::chrono::seconds(20));
    // Without the attempt stamp only the running update can hold this check back.
    fs::remove(lastAttemptFile);
    updateDataFiles(nullptr);
    // The check that was held back must not write a stamp of its own; the file removed above stays
    // away.
    EXPECT_FALSE(fs::exists(lastAttemptFile));
    EXPECT_EQ(mirror_.requestedPaths(), (std::vector<std::string>{mirrorPath + "itemdescs.txt"}));

    release.put(true);
    first.join();
    // The guard joins without asking, and joining a thread twice throws, which in a destructor
    // would end the process. An empty thread gives it something to join.
    first = std::thread([] {});  // the guard joins this one
    EXPECT_FALSE(failure);
    EXPECT_TRUE(KoL::Util::readExact<Stamp>(readFile(lastUpdateFile)).has_value());
    // The seven downloads of the first update; the check that came in between added none.
    EXPECT_EQ(mirror_.requestedPaths().size(), 7u);
}
