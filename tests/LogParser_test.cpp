// Reading turn-log lines back, the turn summary, the log pages and the name
// rules of the log pages, on small logs in a temporary data directory.
#include "LogParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Sync.h"
#include "HardcodedGameStuff.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "support/TempDir.h"
#include "support/TurnLogs.h"

namespace {

namespace fs = std::filesystem;
using KoL::Params;
using KoL::Uri;
using KoL::Printed::show;
using LogParser::DecodedEntry;
using TestSupport::joinLines;
using TestSupport::kTime;
using TestSupport::Line;
using TestSupport::LogPagesTest;
using TestSupport::statusText;
using TestSupport::stdoutOf;
using TestSupport::turnLine;

// Stops a test at once when one of its own literals is not a URI reference, naming the text,
// instead of reading an empty optional. Inputs that are meant to be bad, such as "a b", therefore
// go into the log line as plain strings and do not pass through here.
Uri uri(const std::string& text) {
    auto parsed = Uri::parseReference(text);
    if (!parsed) throw std::invalid_argument("not a URI reference: " + text);
    return *parsed;
}

// Runs the decoder with its console line captured and thrown away. The entry is handed out through
// the captured variable, and an exception from the decoder passes on to the caller, which the
// EXPECT_THROW checks below depend on.
std::optional<DecodedEntry> decodeQuietly(long long n, const std::string& line) {
    std::optional<DecodedEntry> entry;
    stdoutOf([&] { entry = LogParser::decodeLogLine(n, line); });
    return entry;
}

// ---------------------------------------------------------------------------
// Encounters

const std::string kMonster = ">You're fighting <span id='monname'>a spooky vampire</span><";
// The heading cell has the same markup as a title box with the title "Adventure Results:". A page
// with this box therefore also looks like a page with a title box, and the expected names show
// that the name under the heading wins.
std::string adventureResults(const std::string& name) {
    return "<td style=\"color: white;\" align=center bgcolor=blue><b>Adventure Results:</b></td></tr><tr><td "
           "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>" +
           name + "</b>";
}
std::string titleBox(const std::string& title) {
    return "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + title + "</b></td></tr>";
}

// The patterns are tried in the order monster, results box, title box, and one that matches twice
// is skipped as if it had not matched. With two monsters and a results box the answer is "Lost in
// the Woods"; with two title boxes and nothing else there is no answer. An empty monster name is
// still a match, so it gives an empty string and not nullopt.
TEST(EncounterName, FirstPatternThatMatchesExactlyOnce) {
    struct Case {
        const char* name;
        std::string page;
        std::optional<std::string> expected;
    };
    // kMonster begins with the closing bracket of the tag before it and ends with the opening
    // bracket of the tag after it, so two copies in a row are two complete matches, and the "/p>"
    // in the first row completes a closing tag.
    const std::vector<Case> cases{
        {"monster", "<p>" + kMonster + "/p>", "a spooky vampire"},
        {"monster with an empty name", ">You're fighting <span id='monname'></span><", ""},
        {"monster before the results box", kMonster + adventureResults("Lost"), "a spooky vampire"},
        {"two monsters: the results box", kMonster + kMonster + adventureResults("Lost in the Woods"),
         "Lost in the Woods"},
        {"results box", adventureResults("A Tight Squeeze"), "A Tight Squeeze"},
        {"title box", "<table>" + titleBox("Crimbo Town") + "</table>", "Crimbo Town"},
        {"two title boxes", titleBox("One") + titleBox("Two"), std::nullopt},
        {"the title Results:", titleBox("Results:"), std::nullopt},
        {"nothing", "<html>plain</html>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LogParser::encounterName(c.page), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Decoding lines

// A line written by the turn-log writer reads back into the entry it stands for.
TEST(DecodeLogLine, LineOfTheWriterReadsBack) {
    TestSupport::TempDir dir;
    // The working directory belongs to the whole process, so it is remembered here and put back
    // once the writer has finished with it.
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());  // the writer's timing lines go to the working directory
    auto channel = std::make_shared<KoL::LogChannel>();
    LogWriter::startLogWriter(channel);

    // The ascension number 7 in the session data ends up in the name of the log file opened
    // further down, Hero-7-detailed.txt. The same state goes into the cell and into the record
    // made before the request.
    auto cell = std::make_shared<KoL::Sync::Cell<std::optional<KoL::StateType>>>();
    KoL::StateType state;
    state.session = {{"character", "Hero"}, {"ascension number", "7"}};
    cell->set(state);
    KoL::ConnectionType connection{std::string("PHPSESSID=abc123"), "agent", "http://127.0.0.1:1/", nullptr,
                                   std::string("Hero"), {}};
    // Logging a turn needs no page from the server. A loader that throws turns any attempt to
    // fetch one into a visible error.
    auto noPage = [](const KoL::RefType&, const Uri&, const KoL::FormFields&) -> KoL::PageResult {
        throw std::logic_error("no fetches here");
    };
    KoL::RefType ref(
        [](const KoL::RefType&, const Uri&, const KoL::FormFields&) -> KoL::ProcessedPage {
            throw std::logic_error("no fetches here");
        },
        noPage, noPage, [](const KoL::RefType&) { return std::string("{}"); }, [](const KoL::RefType&) {},
        connection, cell, std::make_shared<KoL::SessionDataType>(), channel);

    // The place name holds quotes, which are escaped once in the JSON status and again when the
    // status is printed into the line. Reading the name back intact checks that both layers are
    // undone.
    KoL::LogPre pre{*KoL::Printed::readExact<KoL::ZonedTime>(kTime), statusText(41, "The \"Haunted\" Pantry"), state};
    // The literal is split after \xc8 because a hex escape in C++ would take the digit 5 with it.
    // The printed form has the same problem: the byte is 200 in decimal, and its escape has to be
    // kept apart from the 5 that follows.
    std::string page = "<html>\"quoted\" back\\slash\nline \xc8" "5 " + kMonster + "</html>";
    KoL::FormFields posted = Params{{"action", "attack"}, {"password", "secret"}};
    HardcodedGameStuff::logTurnData(pre, uri("/adventure.php?snarfblat=15"),
                                    uri("http://127.0.0.1:1/fight.php?ireallymeanit=1"), posted, page, ref);
    // The writer works behind the channel, so the file can be read only after the channel has
    // drained. The test stops here if that takes more than ten seconds.
    ASSERT_TRUE(LogWriter::drainLogChannel(channel, std::chrono::seconds(10)));
    fs::current_path(previous);

    std::ifstream in(KoL::Util::dataFilePath("detailed log", "Hero-7-detailed.txt"), std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));

    std::optional<DecodedEntry> entry;
    // The first number on the console line is the one the caller passes in, here 3, although this
    // is the first line of the file. The other three fields come from the line itself.
    std::string console = stdoutOf([&] { entry = LogParser::decodeLogLine(3, line); });
    EXPECT_EQ(console, "(3,Just 41,Just /adventure.php?snarfblat=15,Just " + kTime + ")\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->turnCount, 41);
    EXPECT_EQ(entry->requestedUrl, uri("/adventure.php?snarfblat=15"));
    // The password's key survives the round trip but its value comes back empty: the posted text
    // is not written to the log.
    EXPECT_EQ(entry->parameters, (Params{{"action", "attack"}, {"password", ""}}));
    EXPECT_EQ(entry->retrievedUrl, uri("http://127.0.0.1:1/fight.php?ireallymeanit=1"));
    // The name is found in the page text after unescaping, so this also checks that the quotes,
    // the backslash, the newline and the high byte in front of it did not disturb the reading.
    EXPECT_EQ(entry->encounter, std::optional<std::string>("a spooky vampire"));
    EXPECT_EQ(entry->lastAdventure,
              (std::pair<std::string, std::string>{"The \"Haunted\" Pantry", "adventure.php?snarfblat=15"}));
}

// A line has three possible ends. A kept entry is returned; a dropped one gives nullopt but still
// prints its console line; a failing line throws std::runtime_error. The summary depends on the
// difference, because a dropped entry leaves the rest of the log usable.
TEST(DecodeLogLine, WhatDropsAnEntryAndWhatFailsTheLine) {
    enum Outcome { Kept, Dropped, Fails };
    struct Case {
        const char* name;
        Line line;
        Outcome outcome;
        std::string console;  // for lines that do not fail
    };
    // Each case starts from a fresh default Line and changes only what it names, so the cases do
    // not affect each other.
    auto with = [](auto change) {
        Line line;
        change(line);
        return line;
    };
    // The console line of an unchanged Line. Most cases that print something share it, because the
    // change they make does not touch the turn count, the requested URL or the time.
    const std::string full = "(1,Just 0,Just /adventure.php?snarfblat=15,Just " + kTime + ")\n";
    // A missing part and a malformed part are not treated alike everywhere. A missing or
    // unreadable time is printed as Nothing and the entry is kept. A missing status drops the
    // entry, but a status that is present and malformed fails the line. A turn count may be a JSON
    // number or a string of digits: "0" reads, while "12x" and 1.5e300 fail.
    const std::vector<Case> cases{
        {"complete", Line{}, Kept, full},
        {"turn count as a JSON string",
         with([](Line& l) { l.status = R"({"status":{"turnsthisrun":"0","lastadv":{"name":"A","link":"b.php"}}})"; }),
         Kept, full},
        {"no time", with([](Line& l) { l.time.reset(); }), Kept,
         "(1,Just 0,Just /adventure.php?snarfblat=15,Nothing)\n"},
        {"unreadable time", with([](Line& l) { l.time = "yesterday"; }), Kept,
         "(1,Just 0,Just /adventure.php?snarfblat=15,Nothing)\n"},
        {"posted parameters", with([](Line& l) { l.parameters = "Just [(\"a\",\"1\")]"; }), Kept, full},
        {"in a fight", with([](Line& l) { l.page = "no|in a fight"; }), Dropped, full},
        {"in a fight without lastadv",
         with([](Line& l) {
             // The entry is dropped because of its page before the last adventure is looked at, so
             // a status without lastadv is enough here. With an ordinary page the same status
             // fails the line, as the last case of the table shows.
             l.page = "no|in a fight";
             l.status = R"({"status":{"turnsthisrun":0}})";
         }),
         Dropped, full},
        {"no status", with([](Line& l) { l.status.reset(); }), Dropped,
         "(1,Nothing,Just /adventure.php?snarfblat=15,Just " + kTime + ")\n"},
        {"unreadable parameters", with([](Line& l) { l.parameters = "Just [(\"a\"]"; }), Dropped, full},
        {"requested url not a URI", with([](Line& l) { l.requested = "a b"; }), Dropped,
         "(1,Just 0,Nothing,Just " + kTime + ")\n"},
        {"status not JSON", with([](Line& l) { l.status = "<html>"; }), Fails, ""},
        {"status without an object status", with([](Line& l) { l.status = R"({"status":3})"; }), Fails, ""},
        {"turn count not a number",
         with([](Line& l) { l.status = R"({"status":{"turnsthisrun":"12x","lastadv":{"name":"A","link":"b"}}})"; }),
         Fails, ""},
        {"turn count beyond any whole number",
         with([](Line& l) { l.status = R"({"status":{"turnsthisrun":1.5e300,"lastadv":{"name":"A","link":"b"}}})"; }),
         Fails, ""},
        {"dropped entry still needs a turn count",
         with([](Line& l) {
             // The console line contains the turn count and is printed for dropped entries too, so
             // a status without a count fails the line even on a page that would drop it.
             l.page = "no|in a fight";
             l.status = R"({"status":{}})";
         }),
         Fails, ""},
        {"complete entry without lastadv", with([](Line& l) { l.status = R"({"status":{"turnsthisrun":0}})"; }), Fails,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.line.text();
        if (c.outcome == Fails) {
            EXPECT_THROW(decodeQuietly(1, text), std::runtime_error);
            continue;
        }
        std::optional<DecodedEntry> entry;
        EXPECT_EQ(stdoutOf([&] { entry = LogParser::decodeLogLine(1, text); }), c.console);
        EXPECT_EQ(entry.has_value(), c.outcome == Kept);
    }
    // The table checks only whether an entry exists. These two calls check the value: a printed
    // list becomes Params, and Nothing becomes nullopt, which is not the same as an empty list.
    auto posted = decodeQuietly(1, with([](Line& l) { l.parameters = "Just [(\"a\",\"1\")]"; }).text());
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->parameters, (Params{{"a", "1"}}));
    EXPECT_EQ(decodeQuietly(1, Line{}.text())->parameters, std::nullopt);

    // Four ways of not being a list of text pairs: no text at all, a list that is not closed, a
    // text that is no list, and a pair whose second part is a number.
    for (const std::string damaged : {"", "[(\"time\",\"x\")", "not a line", "[(\"a\",1)]"})
        EXPECT_THROW(decodeQuietly(1, damaged), std::runtime_error) << damaged;
}

// Within the entries of one turn count, the turn page is the first entry whose path is not on the
// list of paths that take no turn. The query plays no part: /fight.php?action=attack is skipped
// just like /fight.php.
TEST(FirstTurnPage, SkipsTheNonTurnPaths) {
    // The requested text also serves as the encounter, so the result shows which entry it was
    // taken from.
    auto entry = [](long long turns, const std::string& requested) {
        return DecodedEntry{turns, uri(requested), std::nullopt, uri(requested), std::string(requested), {"", ""}};
    };
    // An empty group and a group made up only of skipped paths both give no page; neither is an
    // error.
    EXPECT_FALSE(LogParser::firstTurnPage({}));
    EXPECT_FALSE(LogParser::firstTurnPage({entry(1, "/fight.php?action=attack"), entry(1, "/charpane.php"),
                                           entry(1, "/api.php"), entry(1, "/choice.php")}));
    // /fight.php is skipped, /Fight.php is taken as the first page that counts, and /main.php is
    // no longer considered.
    std::vector<DecodedEntry> group{entry(2, "/fight.php"), entry(2, "/Fight.php"), entry(2, "/main.php")};
    auto page = LogParser::firstTurnPage(group);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->requestedUrl, uri("/Fight.php"));  // paths compare case-sensitively
    EXPECT_EQ(page->turnCount, 2);
    EXPECT_EQ(page->encounter, std::optional<std::string>("/Fight.php"));
    // The page carries the whole group along, including the entries that were skipped in choosing
    // it.
    EXPECT_EQ(page->entries.size(), 3u);
}

// ---------------------------------------------------------------------------
// Locating turns

TEST(AdventureId, SnarfblatThenAdvLeadingIntegerOnly) {
    // The URL's query is asked before the posted parameters, and snarfblat before adv, wherever
    // they stand: adv=7&snarfblat=15 gives 15, and a query of snarfblat=1 wins over a posted 30. A
    // key that is present but unreadable ends the search, so snarfblat=abc&adv=5 gives nothing and
    // not 5. Trailing letters are ignored, 12abc being 12, but 12.5 gives nothing.
    struct Case {
        std::string uri;
        Params extra;
        std::optional<long long> expected;
    };
    const std::vector<Case> cases{
        {"/adventure.php?snarfblat=15", {}, 15},
        {"/adventure.php?adv=7", {}, 7},
        {"/adventure.php?adv=7&snarfblat=15", {}, 15},
        {"/adventure.php?snarfblat=12abc", {}, 12},
        {"/adventure.php?snarfblat=abc&adv=5", {}, std::nullopt},
        {"/adventure.php?snarfblat=12.5", {}, std::nullopt},
        {"/adventure.php", {{"snarfblat", "30"}}, 30},
        {"/adventure.php?snarfblat=1", {{"snarfblat", "30"}}, 1},
        {"/adventure.php?x=1", {{"adv", "9"}}, 9},
        {"/adventure.php", {}, std::nullopt},
        {"/adventure.php?other=1", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LogParser::adventureId(uri(c.uri), c.extra), c.expected) << c.uri;
}

// Adventure requests are matched by adventure id, whether it comes from the query or from the
// posted parameters. /hiddencity.php is matched by path alone, so which=5 finds the row with
// which=1, the first of the two rows with that path. An equal path is not enough elsewhere:
// /main.php has a row and is still not located.
TEST(LocateEntry, RowsByPathAndAdventureId) {
    const LogParser::LocationTable table{
        {uri("/adventure.php?snarfblat=15"), "The Spooky Forest"},
        {uri("/adventure.php?snarfblat=113"), "The Haunted Pantry"},
        {uri("/hiddencity.php?which=1"), "A Hidden Square"},
        {uri("/main.php"), "Main"},
        {uri("/hiddencity.php"), "The Hidden City"},
    };
    struct Case {
        std::string requested;
        std::optional<Params> parameters;
        LogParser::Location expected;
    };
    // When no row fits, the flag is false and the name is replaced by the requested URL, the
    // question marks and the printed parameters. Nothing and Just [] stay distinguishable in that
    // text.
    const std::vector<Case> cases{
        {"/adventure.php?snarfblat=113", std::nullopt, {true, "The Haunted Pantry"}},
        {"/adventure.php", Params{{"snarfblat", "15"}}, {true, "The Spooky Forest"}},
        {"/adventure.php?snarfblat=99", std::nullopt, {false, "/adventure.php?snarfblat=99 ???    Nothing"}},
        {"/adventure.php", Params{}, {false, "/adventure.php ???    Just []"}},
        {"/hiddencity.php?which=5", std::nullopt, {true, "A Hidden Square"}},
        {"/main.php", Params{{"a", "1"}}, {false, "/main.php ???    Just [(\"a\",\"1\")]"}},
        {"/inventory.php", std::nullopt, {false, "/inventory.php ???    Nothing"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogParser::locateEntry(table, uri(c.requested), c.parameters), c.expected) << c.requested;
}

// ---------------------------------------------------------------------------
// Summary

TEST(SummarizeLog, SmallLog) {
    // Turn numbers in the summary are the turn counts plus one. Counts 0, 1 and 3 lie in the
    // forest, the last by its posted parameter, and count 2 has only a fight page, which does not
    // break the run, so they become [1-4]. Count 4 becomes [5], and so on up to [7]. The group
    // with the highest count, 7, gives no line.
    const std::string pantry = "The Haunted Pantry";
    std::vector<Line> lines{
        turnLine(0, "/adventure.php?snarfblat=15"),
        turnLine(0, "/fight.php?action=attack"),
        turnLine(1, "/adventure.php?snarfblat=15"),
        turnLine(2, "/fight.php"),  // a turn with no turn page
        turnLine(3, "/adventure.php", "The Spooky Forest", "adventure.php?snarfblat=15",
                 "Just [(\"snarfblat\",\"15\")]"),
        turnLine(4, "/hiddencity.php?which=3"),
        turnLine(5, "/main.php"),
        turnLine(6, "/adventure.php?snarfblat=99", pantry, "adventure.php?snarfblat=113"),
        turnLine(6, "/charpane.php", pantry, "adventure.php?snarfblat=113"),
        turnLine(7, "/inventory.php", pantry, "adventure.php?snarfblat=113"),  // the turn under way: dropped
    };
    std::vector<std::string> summary;
    std::string console = stdoutOf([&] { summary = LogParser::summarizeLog(joinLines(lines)); });
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "[1-4] The Spooky Forest",
                           "[5] The Hidden City",
                           "[6] /main.php ???    Nothing -- ???",
                           "[7] /adventure.php?snarfblat=99 ???    Nothing -- ???",
                       }));
    // All ten lines are counted, also those of the turn that is left out of the summary. The place
    // rows come from the last adventures in the statuses, with a slash put before the link.
    // Repeated places give one row, and the fixed row for /hiddencity.php comes last.
    const std::string tail =
        "parsed length OK: 10\n"
        "lastadvstuff:\n"
        "  (/adventure.php?snarfblat=15,\"The Spooky Forest\")\n"
        "  (/adventure.php?snarfblat=113,\"The Haunted Pantry\")\n"
        "  (/hiddencity.php,\"The Hidden City\")\n";
    // The sizes are unsigned: without this check a console text shorter than the tail would wrap
    // the subtraction below around to a huge offset.
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
    EXPECT_EQ(console.substr(0, console.find('\n') + 1), "(1,Just 0,Just /adventure.php?snarfblat=15,Just " + kTime + ")\n");
}

// The last turn count of a log is never summarised, so each log here that expects lines ends with
// an extra /main.php line at a higher count, whose only purpose is to complete the turn before it.
TEST(SummarizeLog, RunsBreakWhereThePlaceChanges) {
    auto summaryOf = [](const std::vector<Line>& lines) {
        std::vector<std::string> summary;
        stdoutOf([&] { summary = LogParser::summarizeLog(joinLines(lines)); });
        return summary;
    };
    // This is the link of the place and not its name, unlike the variable of the same name in the
    // test above.
    const std::string pantry = "adventure.php?snarfblat=113";
    // Turns 5 to 7 (counts 4 to 6) in one place, then a later turn.
    EXPECT_EQ(summaryOf({turnLine(4, "/adventure.php?snarfblat=15"), turnLine(5, "/adventure.php?snarfblat=15"),
                         turnLine(6, "/adventure.php?snarfblat=15"), turnLine(7, "/main.php")}),
              (std::vector<std::string>{"[5-7] The Spooky Forest"}));
    // The middle turn elsewhere.
    EXPECT_EQ(summaryOf({turnLine(4, "/adventure.php?snarfblat=15"),
                         turnLine(5, "/adventure.php?snarfblat=113", "The Haunted Pantry", pantry),
                         turnLine(6, "/adventure.php?snarfblat=15"), turnLine(7, "/main.php")}),
              (std::vector<std::string>{"[5] The Spooky Forest", "[6] The Haunted Pantry", "[7] The Spooky Forest"}));
    // An earlier row for /hiddencity.php names it before the fixed row does.
    EXPECT_EQ(summaryOf({turnLine(4, "/hiddencity.php?which=2", "The Hidden Temple Square", "hiddencity.php?which=1"),
                         turnLine(5, "/main.php")}),
              (std::vector<std::string>{"[5] The Hidden Temple Square"}));
    // One turn count only, and nothing: no lines.
    EXPECT_TRUE(summaryOf({turnLine(3, "/adventure.php?snarfblat=15"), turnLine(3, "/main.php")}).empty());
}

// The summary starts with an element in it, so that finding it empty afterwards proves that the
// call really returned an empty list.
TEST(SummarizeLog, EmptyLogAndFailures) {
    std::vector<std::string> summary{"x"};
    EXPECT_EQ(stdoutOf([&] { summary = LogParser::summarizeLog(""); }),
              "parsed length OK: 0\nlastadvstuff:\n  (/hiddencity.php,\"The Hidden City\")\n");
    EXPECT_TRUE(summary.empty());

    // A link that is no URI reference fails the summary after the rows before it.
    std::vector<Line> badLink{turnLine(0, "/main.php"), turnLine(1, "/main.php", "Broken", "a b<c")};
    std::string console;
    // Output is captured by hand here because the call throws: stdoutOf hands back the text only
    // when its function returns, and the text printed before the failure is what is checked.
    testing::internal::CaptureStdout();
    EXPECT_THROW(LogParser::summarizeLog(joinLines(badLink)), std::runtime_error);
    console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("lastadvstuff:\n  (/adventure.php?snarfblat=15,\"The Spooky Forest\")\n"), std::string::npos);
    // The fixed row is printed after the rows from the log, so its absence shows that the failure
    // came in the middle of the list.
    EXPECT_EQ(console.find("Hidden City"), std::string::npos);

    // A damaged line fails it before anything is counted.
    testing::internal::CaptureStdout();
    // The second line ends with a newline, so it counts as a finished line that is damaged.
    // Without that newline it would be passed over as a torn last line.
    EXPECT_THROW(LogParser::summarizeLog(Line{}.text() + "\ngarbage\n"), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("parsed length"), std::string::npos);
}

// Lines in layouts other than the writer's, and damaged lines. The summary
// passes over most of each line and reads the whole line only where it must;
// what it finds has to be what reading the whole line (decodeLogLine) finds.
namespace layouts {

// A small xorshift generator with a fixed seed, so that a failing log number means the same log on
// the next run. The state must not be zero, because shifts and xors would then keep it at zero for
// good.
struct Random {
    unsigned long long state = 0x2545f4914f6cdd1dULL;
    std::size_t below(std::size_t n) {
        // Gives a number from 0 to n - 1. n must not be zero, as it is the divisor of the
        // remainder.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % n);
    }
    // The list must not be empty, and the reference points into it. A temporary list is fine only
    // while the result is used within the same statement.
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }
};

// A printed text with the reader's other escapes in place of the printer's.
std::string unusualPrint(const std::string& text) {
    // The quote is written as its decimal code 34 followed by an escape that stands for nothing,
    // which keeps a following digit out of the number. The letter a gets a gap in front of it,
    // blanks between two backslashes, which also stands for nothing. Other characters are printed
    // one by one and stripped of their quotes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += "\\34\\&";
        else if (c == '\\') out += "\\x5c\\&";
        else if (c == '\n') out += "\\^J";
        else if (c == 'a') out += "\\   \\a";
        else out += KoL::Printed::showText(std::string(1, c)).substr(1, KoL::Printed::showText(std::string(1, c)).size() - 2);
    }
    return out + "\"";
}

// The page text's value: the printed page, in the writer's layout or another.
std::string pageValue(Random& random, const std::string& page) {
    // The value of a pair is itself a printed text, and the line prints it once more. The changes
    // here touch the inner layer only, so the line can read well while its page text does not.
    std::string printed = show(page);
    // Seven of the twelve draws change the layout and the other five keep the writer's. Cases 4
    // and 5 are meant not to read as a text: one lacks the closing quote, the other has an unknown
    // escape in the middle.
    switch (random.below(12)) {
        case 0: return " " + printed;
        case 1: return "(" + printed + ")";
        case 2: return printed + " ";
        case 3: return unusualPrint(page);
        case 4: return printed.substr(0, printed.size() - 1);  // no closing quote
        case 5: return printed.substr(0, printed.size() / 2) + "\\q" + printed.substr(printed.size() / 2);
        case 6: return "['n','o','|']";
        default: return printed;
    }
}

// The whole line from its pairs: the writer's layout, or another that reads
// the same, or, in a damaged log, now and then one that does not read.
std::string lineText(Random& random, const LogParser::EntryPairs& pairs, bool damaged) {
    std::string line = show(pairs);
    // Layouts 4 to 7 are reserved for damaged lines. An undamaged line that draws one of them gets
    // 15, the writer's layout, so altered layouts are left with 0 to 3 and 8, five draws in
    // sixteen.
    std::size_t layout = damaged ? 4 + random.below(4) : random.below(16);
    if (!damaged && layout >= 4 && layout <= 7) layout = 15;
    switch (layout) {
        case 0: return " [" + line.substr(1, line.size() - 2) + " ]";
        case 1: {
            std::string spaced;
            for (char c : line) spaced += c == ',' || c == '(' ? std::string(1, c) + "\t" : std::string(1, c);
            return spaced;
        }
        case 2: {  // the first pair wrapped
            // A pair is printed the same alone as inside the list, so the rest of the line starts
            // one bracket plus the length of the first pair further on. The list of pairs must not
            // be empty.
            std::string first = show(pairs.front());
            return "[(" + first + ")" + line.substr(1 + first.size());
        }
        // Puts a second page text in front of the others. The first pair with a given key counts,
        // so this line has to be taken for a fight page whatever its own page says, and the scan
        // has to recognise it in spite of the unusual escapes.
        case 3: return "[(\"page text\"," + unusualPrint(show(std::string("no|in a fight"))) + ")," + line.substr(1);
        case 4: return line + "\r";
        // The byte is combined with a value from 1 to 127, never 0, so it is certain to change.
        case 5: line[random.below(line.size())] ^= static_cast<char>(1 + random.below(127)); return line;
        // The cut can fall anywhere from before the first character to just before the last, so at
        // least one character is lost.
        case 6: return line.substr(0, random.below(line.size()));
        case 7: return line + " ";
        case 8: return "(" + line + ")";
        default: return line;
    }
}

std::string randomLine(Random& random, long long turns, bool damaged) {
    // The pages stand close to the cases the scan tells apart: the fight page itself, the same
    // with a blank after it, an empty page, control and high bytes, and a long run of quotes, each
    // of which takes several characters once it is printed twice.
    static const std::vector<std::string> pages{
        "no|in a fight", "", "no|in a fight ", "<a href=\"x.php\">back\\slash</a>\n\tline",
        "\xc8" "5\x0e" "H\x0e\x01\x7f\x00 end", kMonster, std::string(3000, '"') + adventureResults("Lost") + "\\"};
    // "a b" is no URI reference. A line that requests it is read and printed but gives no entry.
    static const std::vector<std::string> requests{"/adventure.php?snarfblat=15", "/adventure.php?snarfblat=113",
                                                   "/adventure.php", "/fight.php?action=attack", "/choice.php",
                                                   "/main.php", "/council.php", "a b", "/hiddencity.php?which=3"};
    // The last one is an unfinished list, which drops the entry. The two before it put a blank or
    // parentheses around Nothing.
    static const std::vector<std::string> parameters{"Nothing", "Just []", "Just [(\"snarfblat\",\"113\")]",
                                                     " Nothing", "(Nothing)", "Just [(\"a\"]"};
    static const std::vector<std::pair<std::string, std::string>> places{
        {"The Spooky Forest", "adventure.php?snarfblat=15"}, {"The \"Haunted\" Pantry", "adventure.php?snarfblat=113"},
        {"Council", "council.php"}, {"A Hidden Square", "hiddencity.php?which=3"}};
    const auto& [place, link] = random.pick(places);
    std::string status = statusText(turns, place, link);
    // In damaged lines the status itself is sometimes bad, which fails inside a line that is
    // otherwise well formed. The second form has a count but no last adventure, so it fails only
    // when the entry would be kept.
    if (damaged && random.below(40) == 0) status = R"({"status":{"turnsthisrun":"12x"}})";
    if (damaged && random.below(40) == 0) status = R"({"status":{"turnsthisrun":1}})";
    Line line;
    line.status = status;
    line.requested = random.pick(requests);
    line.parameters = random.pick(parameters);
    line.retrieved = "http://www.game.test" + line.requested;
    LogParser::EntryPairs pairs = line.pairs();
    for (auto& [key, value] : pairs)
        if (key == "page text") value = pageValue(random, random.pick(pages));
    // The extra pair goes to the end, where it must be ignored as long as the original pair is
    // there. A status five turns ahead would show up in the console line at once if it were used
    // by mistake.
    if (random.below(5) == 0)
        pairs.emplace_back(random.pick(std::vector<std::string>{"status", "page text", "time", "parameters"}),
                           random.pick(std::vector<std::string>{"\"junk\"", show(show(std::string("no|in a fight"))),
                                                                show(statusText(turns + 5)), "Nothing"}));
    // Now and then one pair is missing. If it is the original of a key repeated above, the copy at
    // the end becomes the first and does count.
    if (random.below(10) == 0) pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(random.below(pairs.size())));
    return lineText(random, pairs, damaged);
}

}  // namespace layouts

TEST(SummarizeLog, EveryLayoutReadsAsTheWholeLineReads) {
    // One generator runs through all the logs, so the content of a log depends on the draws of
    // those before it. To look at one log alone, the earlier ones still have to be generated.
    layouts::Random random;
    for (int log = 0; log < 24; ++log) {
        SCOPED_TRACE("log " + std::to_string(log));
        std::vector<std::string> lines;
        long long turns = 0;
        for (int i = 0; i < 30; ++i) {
            // The count rises on about every second line, so turns of one, two and more lines
            // occur.
            if (random.below(2)) ++turns;
            // Only every fourth log may hold damaged lines, about one in six of its lines. The
            // other logs are there to get through to the summary.
            lines.push_back(layouts::randomLine(random, turns, log % 4 == 3 && random.below(6) == 0));
        }
        // The reference: each line read whole, up to the first that fails.
        std::string expectedConsole;
        std::optional<std::string> expectedFailure;
        std::vector<Line> kept;
        // Reading stops at the first line that fails, as the summary does. Lines are numbered from
        // 1, and the number is part of the console output being compared.
        for (std::size_t i = 0; i < lines.size() && !expectedFailure; ++i) {
            std::optional<DecodedEntry> entry;
            testing::internal::CaptureStdout();
            try {
                entry = LogParser::decodeLogLine(static_cast<long long>(i + 1), lines[i]);
            } catch (const std::runtime_error& e) {
                expectedFailure = e.what();
            }
            // The capture is closed after the try block, so whatever a line printed before it
            // failed is part of the expected text too.
            expectedConsole += testing::internal::GetCapturedStdout();
            if (!entry) continue;
            // Only the turn count, the request, the last adventure and the parameters are carried
            // over. The page text and the time are left at their defaults, so the comparison also
            // shows that the summary uses the page for nothing more than keeping or dropping an
            // entry.
            Line canonical = turnLine(entry->turnCount, show(entry->requestedUrl), entry->lastAdventure.first,
                                      entry->lastAdventure.second, show(entry->parameters));
            kept.push_back(canonical);
        }
        std::string logText;
        // Each line gets its newline, the last one included. Otherwise a damaged last line would
        // be passed over, while the reference counts it as a failure.
        for (const auto& line : lines) logText += line + "\n";

        std::vector<std::string> summary;
        std::optional<std::string> failure;
        testing::internal::CaptureStdout();
        try {
            summary = LogParser::summarizeLog(logText);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, expectedFailure);
        if (expectedFailure) {
            // After a failure the console holds the lines up to the failing one and nothing else:
            // no count and no place rows.
            EXPECT_EQ(console, expectedConsole);
            continue;
        }
        // The kept entries, written again in the writer's layout, summarise the same.
        std::vector<std::string> expectedSummary;
        std::string canonicalConsole = stdoutOf([&] { expectedSummary = LogParser::summarizeLog(joinLines(kept)); });
        // The line numbers and times in the canonical run differ from those of the log, so only
        // the part after the lines is taken from it.
        std::string tail = canonicalConsole.substr(canonicalConsole.find("parsed length OK: "));
        EXPECT_EQ(console, expectedConsole + tail);
        EXPECT_EQ(summary, expectedSummary);
    }
}

// ---------------------------------------------------------------------------
// Log pages

TEST_F(LogPagesTest, ListPage) {
    // No name asks for the list page. With no logs at all it is an empty table and not an error.
    EXPECT_EQ(page(std::nullopt), "<html><table>\n</table></html>");
    // The files are empty because the list is made from the names alone. Two of them must not be
    // listed: notes.txt, and X-1-detailedZtxt, where another character stands in place of the dot.
    for (const char* name : {"Bob-2-detailed.txt", "Bob-10-detailed.txt.bz2", "alice-1-detailed.txt",
                             "a-b-3-detailed.txt", "notes.txt", "X-1-detailedZtxt", "Bob-007-detailed.txt",
                             "Eve<i>-4-detailed.txt"})
        write(name, "");
    // Characters are in byte order, capitals first, and their ascensions in falling numeric order,
    // 10 before 7 before 2. The number is what follows the last hyphen of the name part, so a-b-3
    // belongs to a-b. Leading zeros are dropped, compressed logs are set small, and markup in a
    // name is escaped in the text and in the link.
    EXPECT_EQ(page(std::nullopt),
              "<html><table>\n"
              "<tr><td>Bob</td><td><small><a href=\"custom-logs?which=Bob-10\">10</a></small>, "
              "<a href=\"custom-logs?which=Bob-7\">7</a>, <a href=\"custom-logs?which=Bob-2\">2</a></td></tr>\n"
              "<tr><td>Eve&lt;i&gt;</td><td><a href=\"custom-logs?which=Eve&lt;i&gt;-4\">4</a></td></tr>\n"
              "<tr><td>a-b</td><td><a href=\"custom-logs?which=a-b-3\">3</a></td></tr>\n"
              "<tr><td>alice</td><td><a href=\"custom-logs?which=alice-1\">1</a></td></tr>\n"
              "</table></html>");
}

TEST_F(LogPagesTest, SummaryPageOfPlainAndCompressedLogs) {
    write("Hero-3-detailed.txt", smallLog());
    write("Hero-2-detailed.txt.bz2", LogParser::bzip2Compress(smallLog()));
    const std::string expected = "<html><pre>[1] The Spooky Forest</pre></html>";
    EXPECT_EQ(page("Hero-3"), expected);
    EXPECT_EQ(page("Hero-2"), expected);

    // A log that the compression of old logs packed reads as it did before.
    write("Old-1-detailed.txt", smallLog("The Old Place"));
    EXPECT_EQ(page("Old-1"), "<html><pre>[1] The Old Place</pre></html>");
    // With 2 given as the ascension, the log of ascension 1 counts as old and is packed. Its
    // console output is of no interest here.
    stdoutOf([] { LogParser::compressOldLogs("Old", 2); });
    // With the plain file gone, the same page below can only have come from the compressed one.
    ASSERT_FALSE(fs::exists(folder() + "Old-1-detailed.txt"));
    EXPECT_EQ(page("Old-1"), "<html><pre>[1] The Old Place</pre></html>");

    // With both forms the plain one is read: the writer appends to it, and
    // a compressed copy beside it holds at most its lines.
    write("Both-4-detailed.txt", smallLog("The Plain One"));
    // The two forms name different places, so the page shows which of them was read.
    write("Both-4-detailed.txt.bz2", LogParser::bzip2Compress(smallLog("The Packed One")));
    EXPECT_EQ(page("Both-4"), "<html><pre>[1] The Plain One</pre></html>");
    // A plain log listed but gone when it is opened (the compression removed
    // it meanwhile; a link to nothing stands for it here) is read compressed.
    fs::create_symlink(folder() + "nowhere", folder() + "Gone-4-detailed.txt");
    write("Gone-4-detailed.txt.bz2", LogParser::bzip2Compress(smallLog("The Packed One")));
    EXPECT_EQ(page("Gone-4"), "<html><pre>[1] The Packed One</pre></html>");

    // Lines are shown as text; no lines give an empty pre.
    write("Mark-1-detailed.txt", smallLog("<b>Bold</b> & Co"));
    EXPECT_EQ(page("Mark-1"), "<html><pre>[1] &lt;b&gt;Bold&lt;/b&gt; &amp; Co</pre></html>");
    write("Empty-1-detailed.txt", "");
    EXPECT_EQ(page("Empty-1"), "<html><pre></pre></html>");
}

// Integers in file names have no width limit: a twenty-digit ascension is
// listed, in numeric order among the others, newest first.
TEST_F(LogPagesTest, AscensionNumbersOfAnyWidth) {
    // The numbers are chosen to expose narrow types: the value of twenty nines does not fit into
    // 64 bits, and the two values ending in 890 and 891 would be the same number as doubles.
    // Numbers of different lengths check that the order is numeric and not that of the text.
    for (const char* name : {"Big-12345678901234567890-detailed.txt", "Big-9-detailed.txt",
                             "Big-99999999999999999999-detailed.txt.bz2", "Big-0012345678901234567891-detailed.txt",
                             "Big-100000000000000000000000000-detailed.txt", "Big-000-detailed.txt"})
        write(name, "");
    auto link = [](const std::string& number) {
        return "<a href=\"custom-logs?which=Big-" + number + "\">" + number + "</a>";
    };
    EXPECT_EQ(page(std::nullopt), "<html><table>\n<tr><td>Big</td><td>" + link("100000000000000000000000000") + ", <small>" +
                                      link("99999999999999999999") + "</small>, " + link("12345678901234567891") + ", " +
                                      link("12345678901234567890") + ", " + link("9") + ", " + link("0") +
                                      "</td></tr>\n</table></html>");
    write("Big-12345678901234567890-detailed.txt", smallLog());
    EXPECT_EQ(page("Big-12345678901234567890"), "<html><pre>[1] The Spooky Forest</pre></html>");
}

// A compressed log cut short or with a flipped byte gives the error answer
// at once, and the next page works. A decompression that waited for input
// that never comes would hang the page worker: the watchdog ends this test
// program within seconds instead.
TEST_F(LogPagesTest, DamagedCompressedLogsFailPromptly) {
    std::string packed = LogParser::bzip2Compress(smallLog() + smallLog());
    std::string flipped = packed;
    // Flips one bit in the middle of the stream and keeps the length, so the damage has to be
    // noticed from the content and not from a missing end.
    flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x10);
    write("Cut-1-detailed.txt.bz2", packed.substr(0, packed.size() - 10));
    write("Cut-2-detailed.txt.bz2", packed.substr(0, 20));
    write("Flipped-1-detailed.txt.bz2", flipped);
    write("Fine-1-detailed.txt", smallLog());
    for (const char* name : {"Cut-1", "Cut-2", "Flipped-1"}) {
        SCOPED_TRACE(name);
        // Each name gets a new channel and a new thread. The thread holds a reference to the
        // channel and must be joined before the channel goes out of scope.
        KoL::Sync::Channel<bool> finished;
        std::thread watchdog([&finished, name] {
            if (finished.takeFor(std::chrono::seconds(5))) return;
            KoL::Console::errorLine(std::string("the summary page of ") + name + " hangs");
            // Ends the process without unwinding: the main thread would be stuck in the
            // decompression and could not be stopped or joined.
            std::_Exit(1);
        });
        try {
            page(name);
            ADD_FAILURE() << "served";
        } catch (const KoL::IOError& e) {
            EXPECT_NE(std::string(e.what()).find("does not decompress: bzip2 "), std::string::npos) << e.what();
        }
        // Sent whether the page failed as expected or was served by mistake, so that the watchdog
        // ends quietly and the join does not wait out the five seconds.
        finished.put(true);
        watchdog.join();
        EXPECT_EQ(page("Fine-1"), "<html><pre>[1] The Spooky Forest</pre></html>");
    }
}

// A crash, a power cut or a full disk can leave the last line of a log
// half written, without its newline. Such a line that does not read is passed
// over, whether the log is plain, compressed or in memory; one that reads is
// used; a damaged line that has its newline still fails the whole log.
TEST_F(LogPagesTest, ALastLineWithoutItsNewline) {
    const std::string place = "The Spooky Forest";
    // The counts are 0 and 1. Because the last count of a log is left out, these two lines alone
    // give [1]; a readable third line with count 2 completes turn 2 and makes it [1-2]. The
    // summary thus tells whether the third line was used.
    const std::string twoTurns = turnLine(0, "/adventure.php?snarfblat=15").text() + "\n" +
                                 turnLine(1, "/adventure.php?snarfblat=15").text() + "\n";
    const std::string third = turnLine(2, "/main.php").text();
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> summary;  // empty: the log fails
    };
    // The tears fall at different depths: half way through the line, three letters into a key,
    // after the opening bracket, and in a run of zero bytes. Only the last case has a newline
    // after the torn part, and only that one fails.
    const std::vector<Case> cases{
        // The third line closes turn 2: read, it makes the second summary line.
        {"whole last line", twoTurns + third, {"[1-2] " + place}},
        {"torn last line", twoTurns + third.substr(0, third.size() / 2), {"[1] " + place}},
        {"torn within a text", twoTurns + third.substr(0, third.find("page text") + 3), {"[1] " + place}},
        {"only a bracket", twoTurns + "[", {"[1] " + place}},
        {"zeros", twoTurns + std::string(40, '\0'), {"[1] " + place}},
        {"torn line in the middle", twoTurns + third.substr(0, 30) + "\n" + third + "\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("Plain-1-detailed.txt", c.log);
        write("Packed-1-detailed.txt.bz2", LogParser::bzip2Compress(c.log));
        for (const char* name : {"Plain-1", "Packed-1", "memory"}) {
            SCOPED_TRACE(name);
            std::string console;
            std::optional<std::string> answer;
            try {
                // The page is asked for directly and not through the fixture's helper, because the
                // console text is needed for the check of the passed-over line.
                console = stdoutOf([&] {
                    if (std::string(name) == "memory") {
                        std::string joined;
                        for (const auto& line : LogParser::summarizeLog(c.log)) joined += line;
                        answer = joined;
                    } else {
                        answer = LogParser::customLogsPage(std::string(name));
                    }
                });
            } catch (const std::exception& e) {
                // Getting here is right only for the case that has no summary. For the others the
                // message of the exception is shown.
                EXPECT_TRUE(c.summary.empty()) << e.what();
                continue;
            }
            // Stops before the first element is taken from an empty list, which would be the case
            // if a log that has to fail were served.
            ASSERT_FALSE(c.summary.empty()) << "served: " << *answer;
            EXPECT_EQ(*answer, std::string(name) == "memory" ? c.summary[0] : "<html><pre>" + c.summary[0] + "</pre></html>");
            bool passedOver = console.find("line 3 ends without a newline and does not read: passed over") != std::string::npos;
            EXPECT_EQ(passedOver, std::string(c.name) != "whole last line") << console;
        }
    }
}

// A text as a list of quoted characters, a layout the reader takes for any text.
std::string charList(const std::string& text) {
    std::string list = "[";
    for (char c : text) {
        if (list.size() > 1) list += ",";
        // The quote and the backslash need a backslash in front. Bytes outside the printable range
        // are written as decimal numbers, and the cast to unsigned keeps bytes above 127 from
        // becoming negative. The closing quote ends the number, so no separator is needed after
        // it.
        if (c == '\\' || c == '\'')
            list += std::string("'\\") + c + "'";
        else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            list += "'\\" + std::to_string(static_cast<unsigned char>(c)) + "'";
        else
            list += std::string("'") + c + "'";
    }
    return list + "]";
}

// The last line of a log being written has no newline yet. It is read in
// every layout: the writer's, which the fast scan settles without building
// the page text; those the scan reads token by token (blanks between tokens,
// texts as lists of characters, a key given twice, a page text the scan
// reads in full); those only the whole reading takes (parentheses around the
// list, a pair or a value); and one longer than the reading buffer.
TEST_F(LogPagesTest, ALastLineWithoutItsNewlineReadsInEveryLayout) {
    // The text ends with a newline, so a line can be appended directly and becomes the third one.
    const std::string twoTurns = joinLines({turnLine(0, "/adventure.php?snarfblat=15"), turnLine(1, "/adventure.php?snarfblat=15")});
    // The last line closes turn 2: read, it makes the summary line [1-2].
    const Line third = turnLine(2, "/main.php");
    // Builds the text of a list from its pairs with the given way of writing a pair and the given
    // opening, separator and closing. With the defaults and plainPair it gives an ordinary list.
    auto join = [](const LogParser::EntryPairs& pairs, const std::function<std::string(const std::string&, const std::string&)>& pair,
                   const std::string& open = "[", const std::string& between = ",", const std::string& close = "]") {
        std::string text = open;
        for (std::size_t i = 0; i < pairs.size(); ++i) text += (i ? between : "") + pair(pairs[i].first, pairs[i].second);
        return text + close;
    };
    auto plainPair = [](const std::string& key, const std::string& value) { return "(" + show(key) + "," + show(value) + ")"; };
    Line thirteen = third;
    thirteen.page = "thirteen char";  // as long as the fight page's stand-in, so the scan reads it in full
    // The added pairs contradict the earlier ones. If they counted, the console would show the
    // forest as the request, or the fight page would drop the entry and the summary would stop at
    // [1].
    LogParser::EntryPairs twice = third.pairs();
    twice.emplace_back("requested url", "/adventure.php?snarfblat=15");
    twice.emplace_back("page text", show(std::string("no|in a fight")));
    Line huge = third;
    huge.page = std::string(3 << 19, 'p');  // 1.5 MiB: past the reading buffer of 1 MiB
    struct Case {
        const char* layout;
        std::string line;
    };
    const std::vector<Case> cases{
        {"the writer's", third.text()},
        {"blanks between tokens", join(third.pairs(), [](const std::string& key, const std::string& value) {
             return " ( " + show(key) + " , " + show(value) + " ) ";
         }, "  [", " , ", " ]")},
        {"keys as lists of characters", join(third.pairs(), [](const std::string& key, const std::string& value) {
             return "(" + charList(key) + "," + show(value) + ")";
         })},
        {"values as lists of characters", join(third.pairs(), [](const std::string& key, const std::string& value) {
             return "(" + show(key) + "," + charList(value) + ")";
         })},
        {"a page text the scan reads in full", thirteen.text()},
        {"keys given twice, the first counts", show(twice)},
        {"the list in parentheses", "(" + third.text() + ")"},
        {"pairs in parentheses", join(third.pairs(), [&](const std::string& key, const std::string& value) {
             return "((" + plainPair(key, value) + "))";
         })},
        {"values in parentheses", join(third.pairs(), [](const std::string& key, const std::string& value) {
             return "(" + show(key) + ",(" + show(value) + "))";
         })},
        {"longer than the reading buffer", huge.text()},
    };
    const std::string expected = "[1-2] The Spooky Forest";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // The layout reads as a whole line.
        ASSERT_TRUE(KoL::Util::readExact<LogParser::EntryPairs>(c.line));
        // The same line is read with and without its newline, and both have to give the same
        // result, because a last line without a newline is passed over only when it does not read.
        for (const std::string& log : {twoTurns + c.line + "\n", twoTurns + c.line}) {
            SCOPED_TRACE(log.back() == '\n' ? "with its newline" : "without its newline");
            write("Plain-1-detailed.txt", log);
            write("Packed-2-detailed.txt.bz2", LogParser::bzip2Compress(log));
            std::vector<std::string> inMemory;
            // The console text of the reading in memory becomes the reference for the two files
            // below.
            std::string console = stdoutOf([&] { inMemory = LogParser::summarizeLog(log); });
            EXPECT_EQ(inMemory, std::vector<std::string>{expected});
            EXPECT_EQ(console.find("passed over"), std::string::npos) << console;
            // The third line was decoded, with the right number and request, and not merely left
            // out without a message.
            EXPECT_NE(console.find("(3,Just 2,Just /main.php,Just " + kTime + ")"), std::string::npos) << console;
            for (const char* name : {"Plain-1", "Packed-2"}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(LogParser::customLogsPage(std::string(name)),
                                                   "<html><pre>" + expected + "</pre></html>"); }),
                          console);
            }
        }
    }
}

// Lines longer than the reading buffer, and lines across its ends, read as
// the text in memory does, plain and compressed, console lines included.
TEST_F(LogPagesTest, LongLogsReadInPieces) {
    std::vector<Line> lines;
    std::string words = "<a href=\"adventure.php\">lost in the woods\\ \n";
    // Three lines share a count, from 0 to 7. Odd lines are adventure requests and even ones
    // fights, and any three lines in a row contain an odd one, so each count has a turn page.
    // Count 7 is the last and is left out, which gives [1-7].
    for (int i = 0; i < 24; ++i) {
        Line line = turnLine(i / 3, i % 2 ? "/adventure.php?snarfblat=15" : "/fight.php");
        line.page.resize(static_cast<std::size_t>(i == 10 ? 1000000 : 40000 + 13 * i));  // one line beyond 1 MiB
        // A fixed mixture of characters, among them quotes, backslashes and newlines, so that
        // escapes are spread over the text and can fall on the end of a buffer.
        for (std::size_t k = 0; k < line.page.size(); ++k) line.page[k] = words[(k * k + i) % words.size()];
        lines.push_back(line);
    }
    std::string text = joinLines(lines);
    write("Long-1-detailed.txt", text);
    write("Long-2-detailed.txt.bz2", LogParser::bzip2Compress(text));
    std::vector<std::string> expected;
    std::string expectedConsole = stdoutOf([&] { expected = LogParser::summarizeLog(text); });
    ASSERT_EQ(expected, (std::vector<std::string>{"[1-7] The Spooky Forest"}));
    for (const char* name : {"Long-1", "Long-2"}) {
        std::string console = stdoutOf([&] { EXPECT_EQ(LogParser::customLogsPage(std::string(name)), "<html><pre>[1-7] The Spooky Forest</pre></html>"); });
        EXPECT_EQ(console, expectedConsole) << name;
    }
}

TEST_F(LogPagesTest, RefusedAndUnreadableLogs) {
    write("Hero-1-detailed.txt", smallLog());
    write("Bob-007-detailed.txt", smallLog());
    write("Broken-1-detailed.txt.bz2", "this is no bzip2 stream");
    // A directory that bears the name of a log. It exists, so looking for the name alone is not
    // enough to refuse it.
    fs::create_directories(folder() + "Folder-1-detailed.txt");
    // A log outside the folder that a crafted name would reach.
    std::ofstream(dir_.path() + "/logs/Outside-1-detailed.txt") << smallLog();
    std::ofstream(dir_.path() + "/Outside-1-detailed.txt") << smallLog();

    // The length is given for the name with the zero byte, since the constructor without a length
    // would stop at that byte and leave Hero-1, a log that exists and would be served.
    const std::vector<std::string> refused{
        "", ".", "..", "../Outside-1", "../../Outside-1", "/tmp/x", "Hero-1/..", std::string("Hero-1\0x", 8),
        "Hero-9",         // no such log
        "Bob-7",          // the list shows 7, the file says 007
        "Outside-1",      // not in this folder
        "Hero-1&x=1",     // the rest of the query stays in the name
        "Folder-1",       // not a file
        "Broken-1",       // not a bzip2 stream
        "<script>x</script>",
    };
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        try {
            page(name);
            ADD_FAILURE() << "served";
        } catch (const std::exception& e) {
            // The error text can reach a page: the name never comes back as markup.
            EXPECT_EQ(std::string(e.what()).find('<'), std::string::npos) << e.what();
        }
    }
    // A proper name is still served after all the refusals.
    EXPECT_EQ(page("Hero-1"), "<html><pre>[1] The Spooky Forest</pre></html>");
}

}  // namespace
