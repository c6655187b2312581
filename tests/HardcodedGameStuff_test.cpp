/*
 * Checks the message box insertion, the timing lines, and the set-up and writing of the detailed
 * turn log. The message box tests compare returned strings, while the log tests queue lines
 * through a shared channel, call drain(), and then read the files back from a temporary working
 * directory. In those tests a fake page request record serves a canned status and a state cell
 * that the fixture holds on to, so a test can change either between taking a snapshot and writing
 * an entry. Page fetches throw, so code under test that tried to load a page would fail at once.
 */
#include "HardcodedGameStuff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "State.h"
#include "State/SessionState.h"
#include "support/LogWorkDir.h"
#include "support/TempDir.h"

namespace {

using HardcodedGameStuff::addColoredMessage;
using HardcodedGameStuff::addErrorMessage;
using KoL::RefType;
using KoL::StateType;
using KoL::UtcTime;
namespace fs = std::filesystem;
using TestSupport::readLines;


// Drops everything up to and including the first "] " of each debug log line, so the varying
// prefix does not enter comparisons. A bracket at the end of the message, as in "[ 1500.0ms]",
// survives because no space follows it and the first match has already been taken.
std::vector<std::string> debugMessages(const std::string& path) {
    std::vector<std::string> messages;
    for (const auto& line : readLines(path)) messages.push_back(line.substr(line.find("] ") + 2));
    return messages;
}

// ---------------------------------------------------------------------------
// Message box

const std::string marker = "<div style='overflow: auto'><center><table";
// The form expected when the message lands inside a page: centred in its own table, so it can
// stand before the content table. A "<br>" separates the two and is added by the callers.
std::string box(const std::string& colour, const std::string& message) {
    return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
           "</pre></td></tr></table></center>";
}
// The bare form expected when the message goes at the very top, with neither table nor "<br>".
std::string block(const std::string& colour, const std::string& message) {
    return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

// The in-page form needs a marker with at least one character before it, and at least one
// character between it and the closing body and html tags. A page that misses either condition
// gets the bare block in front of everything, and the rest of the page is unchanged in both forms.
TEST(MessageBox, GoesInFrontOfTheLastContentTableOrAtTheTop) {
    // Starts with ">" because the marker stops in the middle of its table tag.
    const std::string tail = "><tr><td>x</td></tr></table></center></div>";
    struct Case {
        const char* name;
        std::string page, expected;
    };
    // With two markers the box goes before the second, which still has the "2" between itself and
    // the closing tags. In the last three cases a marker is present but has the wrong
    // surroundings, so its presence alone is not enough.
    const std::vector<Case> cases{
        {"marker once", "<html><body>\n" + marker + tail + "</body></html>\n",
         "<html><body>\n" + box("red", "oops") + "<br>" + marker + tail + "</body></html>\n"},
        {"marker twice: the later one", "<html>A" + marker + "1" + marker + "2</body></html>",
         "<html>A" + marker + "1" + box("red", "oops") + "<br>" + marker + "2</body></html>"},
        {"no page", "{No page loaded.}", block("red", "oops") + "{No page loaded.}"},
        {"marker at the first character", marker + tail + "</body></html>",
         block("red", "oops") + marker + tail + "</body></html>"},
        {"closing tags before the marker", "<html>A</body></html>" + marker + tail,
         block("red", "oops") + "<html>A</body></html>" + marker + tail},
        {"nothing between marker and closing tags", "<html>A" + marker + "</body></html>",
         block("red", "oops") + "<html>A" + marker + "</body></html>"},
    };
    for (const auto& c : cases) EXPECT_EQ(addErrorMessage("oops", c.page), c.expected) << c.name;
}

// Neither the markup, the ampersand nor the quotes are escaped, so callers can pass HTML and must
// escape plain text themselves.
TEST(MessageBox, ColourAndMessageGoInVerbatim) {
    std::string page = "<html>" + marker + ">t</body></html>";
    EXPECT_EQ(addColoredMessage("green", "<b>done</b> & \"ok\"", page),
              "<html>" + box("green", "<b>done</b> & \"ok\"") + "<br>" + marker + ">t</body></html>");
    EXPECT_EQ(addColoredMessage("blue", "<b>x</b>", "plain"), block("blue", "<b>x</b>") + "plain");
}

// ---------------------------------------------------------------------------
// Timing lines, turn-log set-up and the detailed turn log run against a log
// writer in a fresh working directory that is also the data directory.

class TurnLogTest : public TestSupport::LogWorkDirTest {
protected:
    // A page request record whose status is `status_` and whose state is `cell_`.
    RefType makeRef(std::optional<std::string> cookie = std::string("PHPSESSID=abc123; other=1")) {
        // The session id is taken out of this cookie: the entry test expects the hash of "abc123"
        // alone, without the cookie's name or the second cookie. Passing nullopt gives a request
        // with no session.
        KoL::ConnectionType connection{cookie, "agent", "http://127.0.0.1:1/", nullptr, std::string("Hero"), {}};
        auto noPage = [](const RefType&, const KoL::Uri&, const KoL::FormFields&) -> KoL::PageResult {
            throw std::logic_error("no fetches here");
        };
        return RefType(
            [](const RefType&, const KoL::Uri&, const KoL::FormFields&) -> KoL::ProcessedPage {
                throw std::logic_error("no fetches here");
            },
            noPage, noPage,
            [this](const RefType&) {
                // Counted before the failure check, so a failed read counts too. The lambda holds
                // the fixture pointer and looks at status_ when called, which means a later change
                // to status_ still takes effect.
                ++statusReads_;
                if (!status_) throw std::runtime_error("api.php unreachable");
                return *status_;
            },
            [](const RefType&) {}, connection, cell_, std::make_shared<KoL::SessionDataType>(), channel_);
    }

    // The ascension number ends up in the log file name, and the fight.round value in the day
    // scope gives the overwrite and fight reset cases something to change.
    static StateType heroState(const std::string& ascension = "7") {
        StateType state;
        state.session = {{"character", "Hero"}, {"ascension number", ascension}};
        state.day = {{"fight.round", "2"}};
        return state;
    }

    RefType logOnly_ = RefType::logOnly(channel_);
    // Shared with each record from makeRef, so setting the cell after the record is built changes
    // what the record sees. It starts without a state.
    KoL::StateCell cell_ = std::make_shared<KoL::Sync::Cell<std::optional<StateType>>>();
    std::optional<std::string> status_ = std::string("{\"level\":\"3\"}");
    int statusReads_ = 0;
};

TEST_F(TurnLogTest, TimingLines) {
    // The second number is a fraction in picoseconds, so the interval is 1.75 s less 0.25 s, which
    // prints as 1500.0 ms. The later time is passed first.
    UtcTime start{1700000000, 250000000000};
    UtcTime later{1700000001, 750000000000};
    HardcodedGameStuff::logtimeInterval(logOnly_, "one and a half", later, start);
    HardcodedGameStuff::logtimeInterval(logOnly_, "no time", start, start);
    HardcodedGameStuff::logtimeUrl(logOnly_, "request", *KoL::Uri::parseReference("/main.php?x=1"));
    drain();
    EXPECT_EQ(readLines(file("timing-log.txt")),
              (std::vector<std::string>{"  [ 1500.0ms] one and a half", "  [    0.0ms] no time",
                                        "request: /main.php?x=1"}));
    EXPECT_EQ(debugMessages(file("debug-log.txt")),
              (std::vector<std::string>{"logtime interval: one and a half [ 1500.0ms]",
                                        "logtime interval: no time [    0.0ms]", "logtime url: /main.php?x=1"}));
}

// An empty cell is no error here: the status is still fetched, exactly once, and the snapshot
// simply has no state.
TEST_F(TurnLogTest, SetupWithAnEmptyStateCell) {
    RefType ref = makeRef();
    KoL::LogPre pre = HardcodedGameStuff::setupTurnLogData(ref);
    EXPECT_EQ(pre.logStatus, "{\"level\":\"3\"}");
    EXPECT_FALSE(pre.logState.has_value());
    EXPECT_EQ(statusReads_, 1);
    drain();
    auto timing = readLines(file("timing-log.txt"));
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_EQ(timing[0].substr(0, 3), "  [");
    // The measured time varies from run to run, so it is skipped. The prefix takes 3 characters
    // and the padded number 7, which puts "ms]" at index 10.
    EXPECT_EQ(timing[0].substr(10), "ms] setup turn log data");
}

TEST_F(TurnLogTest, SetupSnapshotIsAValue) {
    cell_->set(heroState());
    RefType ref = makeRef();
    KoL::LogPre pre = HardcodedGameStuff::setupTurnLogData(ref);
    cell_->set(heroState("8"));
    EXPECT_EQ(pre.logState, std::optional<StateType>(heroState()));
}

// The snapshot shares its maps with the live state until one of them changes:
// every way a page changes its state in place leaves the snapshot as it was,
// and the snapshot taken for the entry too.
TEST_F(TurnLogTest, SnapshotsKeepTheirValuesThroughChangesInPlace) {
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"insert into each scope",
         [&] {
             // Each scope is its own map, so one that was changed without first being separated
             // from the snapshot would show up here.
             for (const char* scope : {"request", "session", "character", "ascension", "day"})
                 State::insertState(cell_, scope, "new", "1");
         }},
        {"overwrite", [&] { State::insertState(cell_, "day", "fight.round", "3"); }},
        {"delete", [&] { State::deleteState(cell_, "session", "character"); }},
        {"reset the fight", [&] { State::resetFightState(cell_); }},
    };
    for (const auto& [name, change] : changes) {
        // Starts every case from the same state, so one change cannot hide or cause a failure in
        // the next.
        cell_->set(heroState());
        RefType ref = makeRef();
        KoL::LogPre pre = HardcodedGameStuff::setupTurnLogData(ref);
        auto entrySnapshot = State::getStateRef(ref).second;
        change();
        EXPECT_EQ(pre.logState, std::optional<StateType>(heroState())) << name;
        EXPECT_EQ(entrySnapshot, std::optional<StateType>(heroState())) << name;
        // Proves that the change reached the live state. Without this, a change that did nothing
        // would pass the two checks above.
        EXPECT_NE(cell_->get(), std::optional<StateType>(heroState())) << name;
    }
}

// The exception leaves before the timing line is written, so the timing log is not even created.
TEST_F(TurnLogTest, SetupPassesAStatusFailureOnAndLogsNothing) {
    status_.reset();
    RefType ref = makeRef();
    EXPECT_THROW(HardcodedGameStuff::setupTurnLogData(ref), std::runtime_error);
    drain();
    EXPECT_FALSE(fs::exists(file("timing-log.txt")));
}

using Entry = std::vector<std::pair<std::string, std::string>>;
using StateTuple = std::tuple<KoL::StringMap, KoL::StringMap, KoL::StringMap, KoL::StringMap, KoL::StringMap>;

// The order matters, since the printed state is a plain tuple whose maps are told apart only by
// position.
StateTuple tupleOf(const StateType& s) { return {s.request, s.session, s.character, s.ascension, s.day}; }

// Returns the value still in its printed form, so strings keep their quotes and need a second
// readExact. A missing key records a failure without stopping the test, and the empty result lets
// the caller's comparison go on.
std::string valueOf(const Entry& entry, const std::string& key) {
    for (const auto& [k, v] : entry)
        if (k == key) return v;
    ADD_FAILURE() << "no " << key;
    return "";
}

TEST_F(TurnLogTest, PageLoadEntryReadsBackToWhatWasFetched) {
    cell_->set(heroState());
    RefType ref = makeRef();
    KoL::LogPre pre = HardcodedGameStuff::setupTurnLogData(ref);
    // The state changes between the snapshot and the entry.
    StateType now = heroState();
    // Makes the live state differ from the snapshot, so the checks can tell which of the two each
    // field was written from.
    now.day.clear();
    cell_->set(now);

    // Covers quotes, a backslash, line breaks, a tab and bytes outside printable ASCII. The
    // literal is split after \xc8 because the compiler would otherwise read the 5 as part of the
    // hex escape. In the log, too, a digit right after an escaped byte must not merge with it: 200
    // followed by 5 must not read back as 2005.
    std::string page = "<html a=\"1\">back\\slash\nline\r\ttab \xc8" "5 \x01H end</html>";
    auto requested = *KoL::Uri::parseReference("/inventory.php?which=1");
    auto retrieved = *KoL::Uri::parseAbsolute("http://127.0.0.1:1/inventory.php?which=1");
    HardcodedGameStuff::logTurnData(pre, requested, retrieved, std::nullopt, page, ref);
    KoL::FormFields posted = KoL::Params{{"action", "use"}, {"password", "secret"}, {"whichitem", "4"}};
    HardcodedGameStuff::logTurnData(pre, requested, retrieved, posted, page, ref);
    drain();

    auto lines = readLines(file("logs/detailed/Hero-7-detailed.txt"));
    // Two entries give exactly two lines, so the line breaks in the page text must have been
    // escaped.
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto entry = KoL::Printed::readExact<Entry>(lines[i]);
        ASSERT_TRUE(entry.has_value()) << lines[i];
        std::vector<std::string> keys;
        for (const auto& pair : *entry) keys.push_back(pair.first);
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "type", "status", "state", "session id", "requested url",
                                                  "parameters", "retrieved url", "page text"}));
        // The entry carries the time stored at set-up, not the time at which it was written.
        EXPECT_EQ(valueOf(*entry, "time"), KoL::Printed::show(pre.logTime));
        EXPECT_EQ(valueOf(*entry, "type"), "\"page load\"");
        EXPECT_EQ(KoL::Printed::readExact<std::string>(valueOf(*entry, "status")), pre.logStatus);
        // The state field comes from the snapshot and still has the day values that were cleared
        // afterwards.
        EXPECT_EQ(KoL::Printed::readExact<std::optional<StateTuple>>(valueOf(*entry, "state")),
                  std::optional<StateTuple>(tupleOf(heroState())));
        using SessionPair = std::pair<std::optional<std::string>, std::optional<StateTuple>>;
        // The session field pairs the hashed session id with the state as it is when the entry is
        // written, here without the day values.
        EXPECT_EQ(KoL::Printed::readExact<SessionPair>(valueOf(*entry, "session id")),
                  std::optional<SessionPair>(SessionPair{KoL::Util::md5hex("abc123"), tupleOf(now)}));
        EXPECT_EQ(valueOf(*entry, "requested url"), "/inventory.php?which=1");
        EXPECT_EQ(valueOf(*entry, "retrieved url"), "http://127.0.0.1:1/inventory.php?which=1");
        EXPECT_EQ(KoL::Printed::readExact<std::string>(valueOf(*entry, "page text")), page);
    }
    EXPECT_EQ(valueOf(*KoL::Printed::readExact<Entry>(lines[0]), "parameters"), "Nothing");
    // The password parameter keeps its name and place but loses its value, so what was typed never
    // reaches the log. The other parameters are written as posted.
    EXPECT_EQ(valueOf(*KoL::Printed::readExact<Entry>(lines[1]), "parameters"),
              "Just [(\"action\",\"use\"),(\"password\",\"\"),(\"whichitem\",\"4\")]");

    auto timing = readLines(file("timing-log.txt"));
    ASSERT_EQ(timing.size(), 3u);  // the set-up's line, then one per entry
    EXPECT_EQ(timing[1].substr(10), "ms] log turn data: http://127.0.0.1:1/inventory.php?which=1");
    EXPECT_EQ(timing[2].substr(10), "ms] log turn data: http://127.0.0.1:1/inventory.php?which=1");
}

// The file is chosen at each call from the state in the cell. The snapshot here has no state, so
// it cannot be the source of the name.
TEST_F(TurnLogTest, NewAscensionStartsANewFile) {
    cell_->set(heroState("7"));
    RefType ref = makeRef();
    KoL::LogPre pre{KoL::ZonedTime{}, "{}", std::nullopt};
    auto uri = *KoL::Uri::parseReference("/main.php");
    HardcodedGameStuff::logTurnData(pre, uri, uri, std::nullopt, "seven", ref);
    cell_->set(heroState("8"));
    HardcodedGameStuff::logTurnData(pre, uri, uri, std::nullopt, "eight", ref);
    drain();
    EXPECT_EQ(readLines(file("logs/detailed/Hero-7-detailed.txt")).size(), 1u);
    auto eight = readLines(file("logs/detailed/Hero-8-detailed.txt"));
    ASSERT_EQ(eight.size(), 1u);
    EXPECT_EQ(valueOf(*KoL::Printed::readExact<Entry>(eight[0]), "page text"), "\"eight\"");
}

// With no cookie and an empty cell, logTurnData returns normally instead of throwing. The log
// directory is not created, yet the timing line appears.
TEST_F(TurnLogTest, UnreadableStateWritesNoEntryButTheTimingLine) {
    RefType ref = makeRef(std::nullopt);
    KoL::LogPre pre{KoL::ZonedTime{}, "{}", std::nullopt};
    auto uri = *KoL::Uri::parseReference("/fight.php");
    HardcodedGameStuff::logTurnData(pre, uri, uri, std::nullopt, "page", ref);
    drain();
    EXPECT_FALSE(fs::exists(file("logs")));
    auto timing = readLines(file("timing-log.txt"));
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_EQ(timing[0].substr(10), "ms] log turn data: /fight.php");
}

// Both values become parts of a file name, so a missing value, a path separator, a dot name or a
// zero byte in either is refused with a UserError.
TEST_F(TurnLogTest, SessionValuesThatCannotNameALogFileWriteNothing) {
    struct Case {
        std::optional<std::string> character, ascension;
    };
    // Each row breaks one value and leaves the other usable, so the error can only come from the
    // broken one. The explicit length of 5 keeps the zero byte, since the constructor without a
    // length would stop there and yield the acceptable name "He".
    const std::vector<Case> cases{
        {std::nullopt, "7"},         {"Hero", std::nullopt},        {"../../escape", "7"},
        {"Hero", "7/../../escape"}, {".", "7"},                    {"..", "7"},
        {"Hero", ".."},             {std::string("He\0ro", 5), "7"}, {"a/b", "7"},
    };
    auto uri = *KoL::Uri::parseReference("/main.php");
    KoL::LogPre pre{KoL::ZonedTime{}, "{}", std::nullopt};
    for (const auto& c : cases) {
        StateType state;
        // An absent value leaves the key out of the map altogether, which is a different case from
        // an empty string.
        if (c.character) state.session["character"] = *c.character;
        if (c.ascension) state.session["ascension number"] = *c.ascension;
        cell_->set(state);
        RefType ref = makeRef();
        EXPECT_THROW(HardcodedGameStuff::logTurnData(pre, uri, uri, std::nullopt, "page", ref), KoL::UserError)
            << c.character.value_or("<none>") << " " << c.ascension.value_or("<none>");
    }
    drain();
    // Checked once after all the cases: even the log directory is missing, so the names are
    // rejected before anything is created on disk.
    EXPECT_FALSE(fs::exists(file("logs")));
    EXPECT_FALSE(fs::exists(file("escape-detailed.txt")));
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "escape-detailed.txt"));
}

}  // namespace
