// Loading and saving a request's state: the session bootstrap from the
// character pane, the daymap that saves a character-sheet fetch per game day,
// the file names, what a load refuses, and what it keeps of state files that
// fail.
#include "State/SessionState.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

#include "KoL/Util.h"
#include "State.h"
#include "support/FakeGameServer.h"
#include "support/GamePages.h"
#include "support/ScopedEnv.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "support/TestRecords.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

const std::string kCookie = "PHPSESSID=abc123";

std::string sessionFile() { return "session-" + KoL::Util::md5hex("abc123") + ".state"; }

std::string readState(const std::string& name) {
    std::ifstream in(KoL::Util::dataFilePath("state", name));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeState(const std::string& name, const std::string& text) {
    std::ofstream(KoL::Util::dataFilePath("state", name)) << text;
}

int fetchesOf(const FakeGameServer& game, const std::string& path) {
    int count = 0;
    for (const auto& request : game.requests()) count += request.path() == path;
    return count;
}

class SessionStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        game.route("/charpane.php", Reply{200, "OK", {},
                                          GamePages::standardCharpane("Hero", "1,234", "34", "1700000000", "0123abcd")});
        game.route("/charsheet.php", Reply{200, "OK", {},
                                           GamePages::charsheet({GamePages::ascensionsRow("6"),
                                                                 GamePages::sheetRow("Days Played (this run)", "3"),
                                                                 GamePages::sheetRow("Days Played (total)", "900"),
                                                                 GamePages::sheetRow("Sign", "Wallaby")})});
    }

    // A record of this browser session whose state cell holds what was loaded.
    KoL::RefType loaded(std::optional<std::string> cookie = kCookie) {
        KoL::RefType ref = pipeRecord(game.url(), cookie);
        ref.state()->set(State::ensureState(ref));
        return ref;
    }

    TempDir dir;
    FakeGameServer game;
};

}  // namespace

TEST_F(SessionStateTest, FirstRequestBootstrapsTheSessionAndTheDaymap) {
    testing::internal::CaptureStdout();
    KoL::RefType ref = loaded();
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"Retrieving session data...\n", "retrieved name=Hero\n", "Retrieving day data...\n",
                             "retrieved asc=7 sign=Just \"Wallaby\" day=3\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(fetchesOf(game, "/charpane.php"), 3);
    EXPECT_EQ(fetchesOf(game, "/charsheet.php"), 1);

    auto state = ref.state()->get();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->session, (KoL::StringMap{{"ascension number", "7"}, {"character", "Hero"}, {"day", "3"},
                                              {"pwd", "0123abcd"}}));
    // Only the daymap is written by a load; the rest waits for the save.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(KoL::Util::dataDirectory("state")))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"daymap-Hero-1200-1700000000.state"});

    State::insertState(ref.state(), "character", "run automation scripts", "no");
    State::saveState(ref);
    EXPECT_EQ(readState("char-Hero.state"), "fromList [(\"run automation scripts\",\"no\")]\n");
    EXPECT_EQ(readState("ascension-Hero-7.state"), "fromList []\n");
    EXPECT_EQ(readState("day-Hero-7-3.state"), "fromList []\n");

    // The next request of the session reads four files and fetches nothing.
    game.clearRequests();
    testing::internal::CaptureStdout();
    KoL::RefType next = loaded();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(game.requestCount(), 0u);
    EXPECT_EQ(out.find("Retrieving"), std::string::npos);
    EXPECT_EQ(State::lookupState(next.state(), "character", "run automation scripts"), "no");
}

TEST_F(SessionStateTest, NewSessionOnTheSameGameDayReusesTheDaymap) {
    loaded();
    game.clearRequests();
    testing::internal::CaptureStdout();
    KoL::RefType other = loaded("PHPSESSID=fff999");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fetchesOf(game, "/charsheet.php"), 0);
    EXPECT_EQ(out.find("retrieved asc="), std::string::npos);
    EXPECT_EQ(State::lookupState(other.state(), "session", "ascension number"), "7");
}

TEST_F(SessionStateTest, NumbersWithLeadingZerosNameOneFileForLoadAndSave) {
    writeState(sessionFile(),
               "fromList [(\"ascension number\",\"007\"),(\"character\",\"Hero\"),(\"day\",\"03\"),(\"pwd\",\"x\")]\n");
    writeState("ascension-Hero-7.state", "fromList [(\"kept\",\"yes\")]\n");
    KoL::RefType ref = loaded();
    EXPECT_EQ(State::lookupState(ref.state(), "ascension", "kept"), "yes");
    State::insertState(ref.state(), "ascension", "more", "1");
    State::saveState(ref);
    EXPECT_EQ(readState("ascension-Hero-7.state"), "fromList [(\"kept\",\"yes\"),(\"more\",\"1\")]\n");
    EXPECT_FALSE(fs::exists(KoL::Util::dataFilePath("state", "ascension-Hero-007.state")));
}

TEST_F(SessionStateTest, RefusesWhatWouldNotNameAFileSafely) {
    // No session cookie: nothing to load, nothing saved.
    KoL::RefType anonymous = pipeRecord(game.url());
    EXPECT_ANY_THROW(State::ensureState(anonymous));
    EXPECT_ANY_THROW(State::clearSessionState(anonymous));
    EXPECT_NO_THROW(State::saveState(anonymous));

    // A pane without a name gives "?": that is no character to store.
    game.route("/charpane.php", Reply{200, "OK", {}, GamePages::charpane({GamePages::pwdHashVar("0123abcd")})});
    testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(loaded());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(KoL::Util::dataFilePath("state", sessionFile())));

    for (std::string name : {"../Hero", "..", "a/b"}) {
        writeState(sessionFile(), "fromList [(\"ascension number\",\"1\"),(\"character\",\"" + name +
                                      "\"),(\"day\",\"1\")]\n");
        EXPECT_ANY_THROW(loaded()) << name;
    }
}

TEST_F(SessionStateTest, APwdHashThatDoesNotReadIsKeptAsAQuestionMark) {
    // A hash in capitals, and no hash at all.
    const std::vector<std::string> panes = {
        GamePages::standardCharpane("Hero", "1,234", "34", "1700000000", "0123ABCD"),
        GamePages::charpane({GamePages::boldNameLink("Hero"), GamePages::paneVar("turnsplayed", "1,234"),
                             GamePages::paneVar("turnsthisrun", "34"), GamePages::paneVar("rollover", "1700000000")}),
    };
    for (const auto& pane : panes) {
        fs::remove(KoL::Util::dataFilePath("state", sessionFile()));
        game.route("/charpane.php", Reply{200, "OK", {}, pane});
        testing::internal::CaptureStderr();
        KoL::RefType ref = loaded();
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("getMatchStr error: var pwdhash"), std::string::npos) << errors;
        EXPECT_EQ(State::lookupState(ref.state(), "session", "pwd"), "?");
        EXPECT_EQ(State::lookupState(ref.state(), "session", "character"), "Hero");
        EXPECT_EQ(State::lookupState(ref.state(), "session", "day"), "3");
        State::saveState(ref);
        EXPECT_NE(readState(sessionFile()).find("(\"pwd\",\"?\")"), std::string::npos);
    }
}

TEST_F(SessionStateTest, SaveRewritesAFileRemovedByHand) {
    KoL::RefType ref = loaded();
    State::saveState(ref);
    fs::remove(KoL::Util::dataFilePath("state", "char-Hero.state"));
    State::saveState(ref);
    EXPECT_EQ(readState("char-Hero.state"), "fromList []\n");

    State::clearSessionState(ref);
    EXPECT_EQ(readState(sessionFile()), "fromList []\n");
}

// Saves of maps the page did not change skip their looks at the files while
// nothing happens to them; whatever is done to a file by hand between two
// saves, the next one writes the map again.
TEST_F(SessionStateTest, EveryHandChangeBetweenSavesIsWrittenOver) {
    const std::string path = KoL::Util::dataFilePath("state", "char-Hero.state");
    const std::string folder = KoL::Util::dataDirectory("state");
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"removed", [&] { fs::remove(path); }},
        {"written in place", [&] { writeState("char-Hero.state", "fromList [(\"mood\",\"glum\")]\n"); }},
        {"renamed over", [&] {
             writeState("other.txt", "fromList []\n");
             fs::rename(folder + "other.txt", path);
         }},
        {"folder removed and made again", [&] {
             fs::remove_all(folder);
             fs::create_directory(folder);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoL::RefType ref = loaded();
        State::insertState(ref.state(), "character", "mood", "calm");
        State::saveState(ref);
        State::saveState(ref);  // unchanged: nothing to write
        ASSERT_TRUE(fs::exists(path));
        c.change();
        State::saveState(ref);
        EXPECT_EQ(readState("char-Hero.state"), "fromList [(\"mood\",\"calm\")]\n");
    }
}

// The saves that skip their look at a file trust the state folder's watch to
// have told them of every change. When the watch ends (its queue overflowed,
// the folder was moved away), it can tell nothing more: a hand edit made
// after that is still seen. The save of a map the page loaded before the edit
// writes that map again, as after any hand change between saves; the next
// page loads the edit, and its save keeps it.
TEST_F(SessionStateTest, AHandEditAfterTheWatchEndsIsStillSeen) {
    const std::string folder = KoL::Util::dataDirectory("state");
    const std::string path = folder + "char-Hero.state";
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long long queueLimit = 0;
    limitFile >> queueLimit;
    struct Case {
        const char* name;
        std::function<void()> endTheWatch;
    };
    std::vector<Case> cases = {
        {"its queue overflowed",
         [&] {
             // Every new file queues two events (created, closed).
             for (long long i = 0; i < queueLimit / 2 + 100; ++i)
                 ::close(::open((folder + "x" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
             for (long long i = 0; i < queueLimit / 2 + 100; ++i) ::unlink((folder + "x" + std::to_string(i)).c_str());
         }},
        {"the folder was moved away",
         [&] {
             // A copy takes its place (a backup put back, say).
             static int moves = 0;
             std::string moved = folder.substr(0, folder.size() - 1) + "-moved" + std::to_string(++moves);
             fs::rename(folder, moved);
             fs::copy(moved, folder);
         }},
    };
    if (queueLimit <= 0 || queueLimit > 200000) {
        std::cout << "not overflowing the watch's queue: it holds " << queueLimit << " events\n";
        cases.erase(cases.begin());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoL::RefType ref = loaded();
        State::insertState(ref.state(), "character", "mood", "calm");
        State::saveState(ref);
        State::saveState(ref);  // unchanged: the watch vouches for the file
        c.endTheWatch();
        writeState("char-Hero.state", "fromList [(\"mood\",\"glum\")]\n");
        State::saveState(ref);
        EXPECT_EQ(readState("char-Hero.state"), "fromList [(\"mood\",\"calm\")]\n");

        State::saveState(ref);  // watched again: nothing to write
        c.endTheWatch();
        writeState("char-Hero.state", "fromList [(\"mood\",\"sleepy\")]\n");
        KoL::RefType next = loaded();
        EXPECT_EQ(State::lookupState(next.state(), "character", "mood"), "sleepy");
        State::saveState(next);
        EXPECT_EQ(readState("char-Hero.state"), "fromList [(\"mood\",\"sleepy\")]\n");
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST_F(SessionStateTest, AFileEditedByHandToTheSameSizeIsReadAgainAndRewritten) {
    KoL::RefType ref = loaded();
    State::insertState(ref.state(), "character", "mood", "calm");
    State::saveState(ref);
    const std::string path = KoL::Util::dataFilePath("state", "char-Hero.state");
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);

    // The player edits the file in place to a text of the same size and the
    // editor leaves a modification time of its own.
    writeState("char-Hero.state", "fromList [(\"mood\",\"glum\")]\n");
    timespec times[2] = {{0, UTIME_OMIT}, {written.st_mtim.tv_sec + 7, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat edited {};
    ASSERT_EQ(::stat(path.c_str(), &edited), 0);
    ASSERT_EQ(edited.st_ino, written.st_ino);
    ASSERT_EQ(edited.st_size, written.st_size);

    KoL::RefType next = loaded();
    EXPECT_EQ(State::lookupState(next.state(), "character", "mood"), "glum");
    // Set back to what was last written, the value must reach the file again.
    State::insertState(next.state(), "character", "mood", "calm");
    State::saveState(next);
    EXPECT_EQ(readState("char-Hero.state"), "fromList [(\"mood\",\"calm\")]\n");
}

// A load whose state files fail: the daymap of a new day that cannot be
// written still gives the state, built from the sheet's facts, and the
// failure is kept as the request's save failure; a file or folder that
// cannot be read ends the load and is kept as its read failure. A load
// that fails for another reason keeps nothing: the page's red box is only
// for the state files.
TEST_F(SessionStateTest, StateFilesThatFailAreKeptForThePagesRedBox) {
    struct Case {
        const char* name;
        std::function<void(const std::string& stateFolder)> breakIt;  // before the load
        bool full;                                                   // on a full disk
        bool loads;
        std::optional<bool> keptReading;  // the failure kept, reading or not
        const char* why;
    };
    const std::vector<Case> cases = {
        {"a full disk", nullptr, true, true, false, "No space left on device"},
        {"a state file that is a folder", [](const std::string& folder) { fs::create_directory(folder + "char-Hero.state"); },
         false, false, true, "Is a directory"},
        {"a state folder that is a file",
         [](const std::string& folder) {
             fs::remove_all(folder);
             std::ofstream(folder.substr(0, folder.size() - 1)) << "x";
         },
         false, false, true, "cannot create"},
        {"the game logged the session out",
         [this](const std::string&) { game.route("/charpane.php", Reply{302, "Found", {{"Location", "/login.php"}}, ""}); },
         false, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::optional<SmallDisk> disk;
        ScopedEnv env;
        if (c.full) {
            disk.emplace(4 << 20);
            if (!disk->available()) {
                std::cout << "skipped: " << disk->why() << "\n";
                continue;
            }
            env.set("TARNWICK_DIRECTORY", disk->path());
            KoL::Util::dataDirectory("state");
            disk->fill();
        } else {
            fs::remove_all(dir.path());
            c.breakIt(KoL::Util::dataDirectory("state"));
        }

        KoL::RefType ref = pipeRecord(game.url(), kCookie);
        testing::internal::CaptureStdout();
        bool loads = false;
        try {
            ref.state()->set(State::ensureState(ref));
            loads = true;
        } catch (const std::exception&) {
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(loads, c.loads) << out;
        auto kept = ref.stateFailure().get();
        EXPECT_EQ(kept.has_value(), c.keptReading.has_value()) << out;
        if (kept && c.keptReading) {
            EXPECT_EQ(kept->reading, *c.keptReading);
            EXPECT_NE(kept->why.find(c.why), std::string::npos) << kept->why;
            // A save failure is printed here; a read failure by the load's
            // own failure line.
            EXPECT_EQ(out.find("savestate error: ") != std::string::npos, !kept->reading) << out;
        }
        if (!c.full || !loads) continue;

        // The state of the new day is whole, and the daymap is written once
        // there is room.
        EXPECT_EQ(State::lookupState(ref.state(), "session", "ascension number"), "7");
        EXPECT_EQ(State::lookupState(ref.state(), "session", "day"), "3");
        EXPECT_FALSE(fs::exists(KoL::Util::dataFilePath("state", "daymap-Hero-1200-1700000000.state")));
        disk->makeRoom();
        KoL::RefType next = loaded();
        EXPECT_FALSE(next.stateFailure().get().has_value());
        EXPECT_TRUE(fs::exists(KoL::Util::dataFilePath("state", "daymap-Hero-1200-1700000000.state")));
    }
}
