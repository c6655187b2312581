/*
 * Checks a store of five string maps (request, session, character, ascension, day) in three forms:
 * the maps in memory, the text files they are saved to, and the JSON they are exported to and
 * restored from. The store sits in a shared cell around an optional, so tests can tell an unloaded
 * store from a loaded but empty one. File tests share a fixture with a state folder in a temporary
 * directory; JSON tests mostly alter one member of a stateToJSON result and pass it to
 * loadStateFromJSON. Many failure tests also compare the store or file afterwards, since a refused
 * call must change nothing.
 */
#include "State.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Core/Errors.h"
#include "support/TempDir.h"

using KoL::StateCell;
using KoL::StateType;
using KoL::StringMap;
using KoL::Json;

namespace {

// With no argument the optional is present and holds five empty maps. That differs from emptyCell,
// whose optional is absent: a lookup in the first gives nullopt, in the second it throws.
StateCell loadedCell(StateType state = {}) {
    return std::make_shared<KoL::Sync::Cell<std::optional<StateType>>>(std::optional<StateType>(std::move(state)));
}

StateCell emptyCell() { return std::make_shared<KoL::Sync::Cell<std::optional<StateType>>>(); }

// ---------------------------------------------------------------------------
// The store

TEST(StateStore, InsertLookupDelete) {
    auto cell = loadedCell();
    EXPECT_EQ(State::lookupState(cell, "day", "k"), std::nullopt);
    // An empty text is a value of its own, so the lookup after it must give "" and not nullopt.
    State::insertState(cell, "day", "k", "");
    EXPECT_EQ(State::lookupState(cell, "day", "k"), "");
    State::insertState(cell, "day", "k", "first");
    State::insertState(cell, "day", "k", "second");
    EXPECT_EQ(State::lookupState(cell, "day", "k"), "second");
    State::deleteState(cell, "day", "k");
    EXPECT_EQ(State::lookupState(cell, "day", "k"), std::nullopt);
    State::deleteState(cell, "day", "k");  // deleting a missing key is fine
    // Equality with a default StateType shows that the deletes took the key out, rather than
    // leaving it with an empty value.
    EXPECT_EQ(cell->get(), StateType{});
}

TEST(StateStore, ScopesAreSeparate) {
    const std::string scopes[] = {"request", "session", "character", "ascension", "day"};
    for (const auto& scope : scopes) {
        auto cell = loadedCell();
        State::insertState(cell, scope, "key", scope);
        // Five scopes written and five read make 25 lookups, and just the 5 where both names agree
        // may find the key.
        for (const auto& other : scopes)
            EXPECT_EQ(State::lookupState(cell, other, "key"), other == scope ? std::optional(scope) : std::nullopt)
                << scope << " seen from " << other;
    }
    // The loop above would still pass if insert and lookup shared the same wrong mapping from name
    // to map. Comparing with fields set by hand ties "session" and "character" to their own
    // members.
    auto cell = loadedCell();
    State::insertState(cell, "session", "k", "s");
    State::insertState(cell, "character", "k", "c");
    StateType expected;
    expected.session = {{"k", "s"}};
    expected.character = {{"k", "c"}};
    EXPECT_EQ(cell->get(), expected);
}

TEST(StateStore, RefusesOtherScopeNamesAndAnUnloadedStore) {
    StateType before;
    before.day = {{"k", "v"}};
    auto cell = loadedCell(before);
    // Scope names match exactly: another case or a trailing space is refused. "fight" is no scope
    // either, although fight keys exist; they live in the day map under a prefix.
    for (const std::string scope : {"Day", "fight", "", "day "}) {
        EXPECT_THROW(State::insertState(cell, scope, "k", "x"), std::exception) << scope;
        EXPECT_THROW(State::deleteState(cell, scope, "k"), std::exception) << scope;
        EXPECT_THROW(State::lookupState(cell, scope, "k"), std::exception) << scope;
    }
    EXPECT_EQ(cell->get(), before);

    auto unloaded = emptyCell();
    EXPECT_THROW(State::insertState(unloaded, "day", "k", "x"), std::exception);
    EXPECT_THROW(State::deleteState(unloaded, "day", "k"), std::exception);
    EXPECT_THROW(State::lookupState(unloaded, "day", "k"), std::exception);
    EXPECT_THROW(State::resetFightState(unloaded), std::exception);
    // A failed insert must not create a state on the fly, so the cell still holds no value.
    EXPECT_EQ(unloaded->get(), std::nullopt);
}

TEST(StateStore, ResetFightStateRemovesOnlyFightDotKeysOfTheDay) {
    StateType state;
    // The prefix is "fight." with its dot and in lower case. The bare "fight." therefore goes too,
    // while "fightcount" (no dot) and "Fight.a" (capital) stay.
    state.day = {{"fight.monster", "x"}, {"fight.", "y"}, {"fightcount", "3"}, {"turn", "1"}, {"Fight.a", "z"}};
    state.session = {{"fight.monster", "kept"}};
    auto cell = loadedCell(state);
    State::resetFightState(cell);
    StateType expected = state;
    expected.day = {{"fightcount", "3"}, {"turn", "1"}, {"Fight.a", "z"}};
    EXPECT_EQ(cell->get(), expected);
    // A second reset finds nothing to remove and must neither fail nor touch the remaining keys.
    State::resetFightState(cell);
    EXPECT_EQ(cell->get(), expected);
}

TEST(StateStore, PrintsAsTheTupleOfItsMaps) {
    StateType state;
    // The keys are given as b, a and must print as a, b. Session fills the second place of the
    // tuple and day the fifth, which pins the order in which the maps are printed.
    state.session = {{"b", "2"}, {"a", "1"}};
    state.day = {{"fight.x", "\""}};
    EXPECT_EQ(KoL::Printed::show(state),
              "(fromList [],fromList [(\"a\",\"1\"),(\"b\",\"2\")],fromList [],fromList [],"
              "fromList [(\"fight.x\",\"\\\"\")])");
    EXPECT_EQ(KoL::Printed::show(std::optional<StateType>(StateType{})),
              "Just (fromList [],fromList [],fromList [],fromList [],fromList [])");
}

// ---------------------------------------------------------------------------
// State files

std::string fileText(const std::string& path) {
    // Binary mode keeps every byte, so tests can compare line ends exactly. A file that cannot be
    // opened gives an empty text, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any earlier content. The stream is flushed and closed on return, so a read straight
// after sees the whole text.
void putFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Googletest builds a new fixture object for each test, so no files carry over between them. The
// State functions get bare file names while the checks look in folder(), so both must mean the
// same place; folder() ends in a slash so that a name can be appended directly.
class StateFiles : public testing::Test {
protected:
    TestSupport::TempDir temp;
    std::string folder() const { return temp.path() + "/state/"; }
    void SetUp() override { std::filesystem::create_directories(folder()); }
};

TEST_F(StateFiles, WritesThePrintedMapAndOneNewline) {
    State::writeStateFile("char-Name.state", {{"run automation scripts", "no"}});
    EXPECT_EQ(fileText(folder() + "char-Name.state"), "fromList [(\"run automation scripts\",\"no\")]\n");
    State::writeStateFile("session-x.state", {});
    EXPECT_EQ(fileText(folder() + "session-x.state"), "fromList []\n");
    // nothing but the two files
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder())) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(StateFiles, CreatesTheStateFolderWhenMissing) {
    // SetUp has already made the folder, so it must be removed here for the write to have
    // something to create.
    std::filesystem::remove_all(folder());
    State::writeStateFile("day-a-1-2.state", {{"k", "v"}});
    EXPECT_EQ(State::readStateFile("day-a-1-2.state"), (StringMap{{"k", "v"}}));
}

TEST_F(StateFiles, RoundTripsAwkwardTexts) {
    // The split literals keep a hex escape from swallowing the next character, and the length 5
    // keeps the text from ending at its leading NUL. The neighbours matter as well: in Haskell's
    // show notation, which the printed maps follow, 0xff is \255 and 0x0e is \SO, so a following
    // "1" or "H" needs a separator or would read back as part of the escape.
    StringMap map = {{"quote\"and\\back", "line\nbreak\ttab"}, {"high", "\xe9\xff" "1"}, {"", ""},
                     {"ctl", std::string("\0\x01\x0e" "H\x7f", 5)}};
    State::writeStateFile("chat-x.state", map);
    EXPECT_EQ(State::readStateFile("chat-x.state"), map);
}

TEST_F(StateFiles, ReaderAcceptsOnlyOneTrailingNewline) {
    struct Case {
        std::string text;
        std::optional<StringMap> map;  // absent: the read fails
    };
    // White space is free before and inside the value, and outer parentheses are allowed, but
    // after the value at most one "\n" may follow. An empty file is an error, unlike a missing
    // one, which reads as an empty map.
    const Case cases[] = {
        {"fromList []", StringMap{}},
        {"fromList []\n", StringMap{}},
        {"  \n\tfromList [(\"a\",\"1\")]\n", StringMap{{"a", "1"}}},
        {"fromList [(\"a\",\"1\"),(\"a\",\"2\")]\n", StringMap{{"a", "2"}}},  // the last pair wins
        {"(fromList [ ( \"a\" , \"1\" ) ])", StringMap{{"a", "1"}}},
        {"fromList []\n\n", std::nullopt},
        {"fromList []\r\n", std::nullopt},
        {"fromList [] ", std::nullopt},
        {"fromList []x", std::nullopt},
        {"", std::nullopt},
        {"fromList [(\"a\",\"1\")", std::nullopt},
        {"[(\"a\",\"1\")]", std::nullopt},
    };
    for (const auto& c : cases) {
        putFile(folder() + "f.state", c.text);
        // Tests whether a map is expected at all, not whether it has entries: the "fromList []"
        // cases hold an empty map and still take this branch.
        if (c.map) {
            EXPECT_EQ(State::readStateFile("f.state"), *c.map) << KoL::Printed::show(c.text);
        } else {
            EXPECT_THROW(State::readStateFile("f.state"), std::exception) << KoL::Printed::show(c.text);
            EXPECT_EQ(fileText(folder() + "f.state"), c.text);  // left as it was
        }
    }
}

TEST_F(StateFiles, AMissingFileReadsEmptyWithAConsoleLine) {
    // The second round shows that the first read did not create the file, since the same line is
    // printed again.
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(State::readStateFile("char-Nobody.state"), StringMap{});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "State file char-Nobody.state does not already exist.\n");
    }
    EXPECT_FALSE(std::filesystem::exists(folder() + "char-Nobody.state"));
}

TEST_F(StateFiles, OtherReadFailuresPassOn) {
    // A directory under the file's name exists but cannot be read as a file. Taking that for
    // "missing" would turn a real failure into an empty map, so the read must throw and print no
    // line.
    std::filesystem::create_directory(folder() + "dir.state");
    testing::internal::CaptureStdout();
    EXPECT_THROW(State::readStateFile("dir.state"), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(StateFiles, RefusesNamesThatLeaveTheFolder) {
    // Besides separators and the dot names, the list has an empty name and one with a NUL inside.
    // The length 3 keeps that NUL in the string; a C path call would stop there and use "a"
    // instead.
    const std::vector<std::string> names = {"../escape.state", "a/b.state", ".", "..", "", std::string("a\0b", 3)};
    for (const auto& name : names) {
        // Asks for KoL::DataError, not just any std::exception, so that a failure of another type
        // does not pass for a refused name.
        EXPECT_THROW(State::readStateFile(name), KoL::DataError) << KoL::Printed::show(name);
        EXPECT_THROW(State::writeStateFile(name, {}), KoL::DataError) << KoL::Printed::show(name);
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() + "/escape.state"));
}

TEST_F(StateFiles, AFailedWriteKeepsTheOldFile) {
    State::writeStateFile("char-A.state", {{"k", "old"}});
    // A directory in the way of the temporary file's rename target.
    std::filesystem::create_directories(folder() + "char-B.state/x");
    // The directory has a child, so a plain remove could not clear it out of the way either. The
    // write has to fail at its last step, when a temporary file may already exist, and the loop
    // below looks for one left behind.
    EXPECT_THROW(State::writeStateFile("char-B.state", {{"k", "new"}}), std::exception);
    EXPECT_EQ(State::readStateFile("char-A.state"), (StringMap{{"k", "old"}}));
    for (const auto& e : std::filesystem::directory_iterator(folder()))
        EXPECT_EQ(e.path().filename().string().rfind("temp-file", 0), std::string::npos) << e.path();
}

// What is in the state folder besides the file itself: a temporary file
// left behind, whatever its name.
std::vector<std::string> entriesBesides(const std::string& folder, const std::string& name) {
    // The iterator skips "." and "..", so an empty result means the folder holds nothing but the
    // named file. The order of entries is unspecified, so compare with an empty list, as the
    // callers do.
    std::vector<std::string> others;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename() != name) others.push_back(e.path().filename().string());
    return others;
}

// A failed stat is reported but does not stop the test; the zeroed struct then makes the result 0.
ino_t inodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

TEST_F(StateFiles, ASaveReplacesTheFileInOneStep) {
    State::writeStateFile("char-A.state", {{"k", "the old value"}});
    const std::string oldText = fileText(folder() + "char-A.state");
    // A second name for the old file sees it whole after the save: the save
    // put a new file in its place instead of writing into it.
    std::filesystem::create_hard_link(folder() + "char-A.state", temp.path() + "/old-link");
    // The link also keeps the old inode in use, so the file system cannot give its number to the
    // new file and make the comparison below fail by chance. It lies outside the state folder so
    // that entriesBesides does not count it.
    ino_t oldInode = inodeOf(folder() + "char-A.state");

    State::writeStateFile("char-A.state", {{"k", "new"}});
    EXPECT_EQ(fileText(folder() + "char-A.state"), "fromList [(\"k\",\"new\")]\n");
    EXPECT_EQ(fileText(temp.path() + "/old-link"), oldText);
    EXPECT_NE(inodeOf(folder() + "char-A.state"), oldInode);
    EXPECT_EQ(entriesBesides(folder(), "char-A.state"), std::vector<std::string>{});
}

TEST_F(StateFiles, AWriteThatFailsHalfwayLeavesTheOldFileAndNoTemporaryFile) {
    State::writeStateFile("char-A.state", {{"k", "old"}});
    const std::string oldText = fileText(folder() + "char-A.state");

    // A file-size limit makes the write fail after its first bytes, as a
    // full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Crossing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write return an error instead, so this must come before the limit is set.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered, because a process without privileges can raise that again.
    // The old file's 23 bytes fit within 64; the new text, with its 1000 characters of value, does
    // not.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is noted here and checked after the limit is lifted, as the limit holds for
    // every file the process writes, a redirected test log included.
    bool failed = false;
    try {
        State::writeStateFile("char-A.state", {{"k", std::string(1000, 'n')}});
    } catch (const std::exception&) {
        failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Restored after the limit, so that no write in between can meet both the small limit and the
    // default action.
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(failed);
    EXPECT_EQ(fileText(folder() + "char-A.state"), oldText);
    EXPECT_EQ(entriesBesides(folder(), "char-A.state"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// JSON form

StateType sessionState(const std::string& character, const std::string& ascension, const std::string& day) {
    // These are the session keys the JSON functions rely on. The numbers are passed as texts so
    // that tests can supply padded or unreadable ones.
    StateType state;
    state.session = {{"character", character}, {"ascension number", ascension}, {"day", day}};
    return state;
}

// Request and session have no object of their own in the JSON; the session just supplies the name
// and numbers. Each scope's map is stored as its printed text inside a JSON string, hence the
// double escaping.
TEST(StateJson, MatchesTheStoredShape) {
    StateType state = sessionState("Name", "12", "3");
    state.character = {{"run automation scripts", "no"}};
    EXPECT_EQ(State::stateToJSON(loadedCell(state)).dump(),
              "{\"character\":{\"name\":\"Name\",\"state\":\"fromList [(\\\"run automation scripts\\\",\\\"no\\\")]\"},"
              "\"ascension\":{\"ascension\":\"12\",\"state\":\"fromList []\"},"
              "\"day\":{\"ascension-day\":\"12-3\",\"state\":\"fromList []\"}}");
}

TEST(StateJson, PrintsTheNumbersAgain) {
    // The numbers are parsed and printed anew, so " 012" becomes "12" and "03" becomes "3", giving
    // "12-3". Leading space is accepted here, while the trailing space in "3 " is refused in the
    // next test.
    Json value = State::stateToJSON(loadedCell(sessionState("N", " 012", "03")));
    EXPECT_EQ(value["ascension"]["ascension"], "12");
    EXPECT_EQ(value["day"]["ascension-day"], "12-3");
}

TEST(StateJson, NeedsTheSessionKeys) {
    EXPECT_THROW(State::stateToJSON(emptyCell()), std::exception);
    EXPECT_THROW(State::stateToJSON(loadedCell(sessionState("N", "x", "3"))), std::exception);
    EXPECT_THROW(State::stateToJSON(loadedCell(sessionState("N", "12", "3 "))), std::exception);
    StateType noDay = sessionState("N", "12", "3");
    noDay.session.erase("day");
    EXPECT_THROW(State::stateToJSON(loadedCell(noDay)), std::exception);

    testing::internal::CaptureStdout();
    // The session keys are looked up before the JSON is examined: an empty object would fail as
    // well, but after a console line.
    EXPECT_THROW(State::loadStateFromJSON(loadedCell(noDay), Json::object()), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // fails before the first console line
}

StateType filledState() {
    StateType state = sessionState("Name", "12", "3");
    state.request = {{"r", "1"}};
    state.character = {{"c", "stored"}};
    state.ascension = {{"a", "stored"}};
    state.day = {{"d", "stored"}};
    return state;
}

StateType currentState() {
    StateType state = sessionState("Name", "12", "3");
    state.request = {{"r", "now"}};
    // "only now" is absent from filledState. It must vanish when the character scope is restored,
    // which shows that a scope is replaced and not merged.
    state.character = {{"c", "now"}, {"only now", "x"}};
    state.ascension = {{"a", "now"}};
    state.day = {{"d", "now"}};
    return state;
}

TEST(StateJson, RestoresWhatMatches) {
    const Json stored = State::stateToJSON(loadedCell(filledState()));
    const StateType now = currentState();
    struct Case {
        std::string label;
        Json value;
        std::vector<std::string> labels;
        std::string console;
        // The levels are tried in the order character, ascension, day, and the first mismatch ends
        // the load. A different ascension, for example, still restores the character, prints two
        // console lines and returns "skills" and "account".
        bool character, ascension, day;  // which scopes come back
    };
    auto with = [&](const char* levelName, const char* memberName, const char* text) {
        // Works on a copy, so each case differs from the stored value in one member.
        Json changed = stored;
        changed[levelName][memberName] = text;
        return changed;
    };
    const std::string all = "loading character state\nloading ascension state\nloading day state\n";
    // The ascension is compared as a number, so "012" matches 12. The ascension-day is not:
    // "012-3" differs from "12-3", so the day scope stays as it was and "day flags" is missing
    // from the result.
    const Case cases[] = {
        {"everything", stored, {"day flags", "ascension flags", "skills", "account"}, all, true, true, true},
        {"name in other case", with("character", "name", "name"), {}, "loading character state\n", false, false,
         false},
        {"other ascension", with("ascension", "ascension", "13"), {"skills", "account"},
         "loading character state\nloading ascension state\n", true, false, false},
        {"unreadable ascension", with("ascension", "ascension", "twelve"), {"skills", "account"},
         "loading character state\nloading ascension state\n", true, false, false},
        {"ascension 012", with("ascension", "ascension", "012"), {"day flags", "ascension flags", "skills", "account"},
         all, true, true, true},
        {"ascension-day 012-3", with("day", "ascension-day", "012-3"), {"ascension flags", "skills", "account"}, all,
         true, true, false},
        {"other day", with("day", "ascension-day", "12-4"), {"ascension flags", "skills", "account"}, all, true, true,
         false},
    };
    for (const auto& c : cases) {
        auto cell = loadedCell(now);
        testing::internal::CaptureStdout();
        EXPECT_EQ(State::loadStateFromJSON(cell, c.value), c.labels) << c.label;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.label;
        // Starting from the current state also checks that request and session are never restored,
        // although the exported state had another request value.
        StateType expected = now;
        if (c.character) expected.character = filledState().character;
        if (c.ascension) expected.ascension = filledState().ascension;
        if (c.day) expected.day = filledState().day;
        EXPECT_EQ(cell->get(), expected) << c.label;
    }
}

TEST(StateJson, AnEmptyStoredMapEmptiesTheScope) {
    Json stored = State::stateToJSON(loadedCell(filledState()));
    stored["character"]["state"] = "fromList []";
    auto cell = loadedCell(currentState());
    testing::internal::CaptureStdout();
    // Captured just to keep the load's lines out of the test output. The current character map has
    // two entries, so an empty result can come from the stored map alone.
    State::loadStateFromJSON(cell, stored);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cell->get()->character, StringMap{});
}

TEST(StateJson, MemberOrderDoesNotMatterAndExtraObjectsAreIgnored) {
    // Here "state" comes before the member that decides whether it applies, and "day" before
    // "character", so the loader cannot rely on order. Unknown members are accepted when they have
    // the usual type: an object at the top, a string inside.
    Json value = Json::parse(
        "{\"extra\":{\"x\":\"y\"},\"day\":{\"state\":\"fromList [(\\\"d\\\",\\\"1\\\")]\",\"ascension-day\":\"12-3\"},"
        "\"ascension\":{\"state\":\"fromList []\",\"ascension\":\"12\"},"
        "\"character\":{\"state\":\"fromList []\",\"name\":\"Name\",\"other\":\"z\"}}");
    auto cell = loadedCell(currentState());
    testing::internal::CaptureStdout();
    EXPECT_EQ(State::loadStateFromJSON(cell, value).size(), 4u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cell->get()->day, (StringMap{{"d", "1"}}));
}

TEST(StateJson, RefusesBadValuesAndLeavesTheStore) {
    const Json stored = State::stateToJSON(loadedCell(filledState()));
    // A null memberName means the whole level; otherwise one member inside it is removed. The set
    // helper below follows the same rule.
    auto drop = [&](const char* levelName, const char* memberName) {
        Json changed = stored;
        if (memberName)
            changed[levelName].erase(memberName);
        else
            changed.erase(levelName);
        return changed;
    };
    auto set = [&](const char* levelName, const char* memberName, Json v) {
        Json changed = stored;
        if (memberName)
            changed[levelName][memberName] = v;
        else
            changed[levelName] = v;
        return changed;
    };
    struct Case {
        std::string label;
        Json value;
    };
    // Name and numbers match wherever they are present, so faults in the day object come after two
    // levels that would be restored. The store must still be unchanged, which means everything has
    // to be checked before anything is stored. The two cases with 5 show that even an unknown
    // member is refused if it has the wrong type.
    const Case cases[] = {
        {"an array", Json::array()},
        {"a string", Json("x")},
        {"extra member a number", set("extra", nullptr, 5)},
        {"number inside", set("day", "other", 5)},
        {"no character", drop("character", nullptr)},
        {"no name", drop("character", "name")},
        {"no character state", drop("character", "state")},
        {"character state with trailing text", set("character", "state", "fromList [] x")},
        {"no ascension", drop("ascension", nullptr)},
        {"no ascension number", drop("ascension", "ascension")},
        {"no ascension state", drop("ascension", "state")},
        {"no day", drop("day", nullptr)},
        {"no ascension-day", drop("day", "ascension-day")},
        {"day state not a map", set("day", "state", "[]")},
    };
    for (const auto& c : cases) {
        auto cell = loadedCell(currentState());
        testing::internal::CaptureStdout();
        EXPECT_THROW(State::loadStateFromJSON(cell, c.value), std::exception) << c.label;
        std::string console = testing::internal::GetCapturedStdout();
        // Compares the start alone, since how many more lines follow depends on the level at which
        // the value fails.
        EXPECT_EQ(console.rfind("loading character state\n", 0), 0u) << c.label;
        EXPECT_EQ(cell->get(), currentState()) << c.label;
    }
}

TEST(StateJson, LoadFailsWhenTheSessionNumbersAreNeededAndUnreadable) {
    const Json stored = State::stateToJSON(loadedCell(filledState()));
    StateType badDay = currentState();
    // The key is present but is no number. The character in the stored value matches, so the load
    // goes on to need the day and must throw without changing the store.
    badDay.session["day"] = "third";
    auto cell = loadedCell(badDay);
    testing::internal::CaptureStdout();
    EXPECT_THROW(State::loadStateFromJSON(cell, stored), std::exception);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cell->get(), badDay);

    // An unreadable day is not needed when the character differs.
    Json otherName = stored;
    otherName["character"]["name"] = "Other";
    testing::internal::CaptureStdout();
    // The name is compared before the day is parsed, so a different character ends the load with
    // an empty result and no exception.
    EXPECT_EQ(State::loadStateFromJSON(cell, otherName), std::vector<std::string>{});
    testing::internal::GetCapturedStdout();
}

}  // namespace
