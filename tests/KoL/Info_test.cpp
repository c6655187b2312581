/*
 * Checks the facts read from the character pane and character sheet, using pages assembled from
 * small HTML pieces. A list of pieces becomes a page, the page becomes a canned reference with a
 * made-up address, and that reference goes to the getter under test. Fields are derived when they
 * are read, so where stderr is captured, the place of the capture decides whose error lines are
 * compared. The last test uses a fake game server instead, because a redirect to the login page
 * has to happen during a real fetch.
 */
#include "KoL/Info.h"

#include <gtest/gtest.h>

#include "Core/Errors.h"
#include "support/FakeGameServer.h"
#include "support/GamePages.h"
#include "support/TestRecords.h"

using namespace KoL;
using namespace KoL::Info;
using namespace TestSupport::GamePages;

namespace {

// Compared as plain text inside the expected error lines and not run as a pattern here, so it has
// to equal the reader's own pattern character for character.
const std::string boldPattern = "<a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>";

RefType serving(const std::string& path, const std::string& page) {
    return TestSupport::cannedParts(PageResult{page, *Uri::parseAbsolute("http://www.game.test" + path), {}}).build();
}

CharpaneInfo pane(const std::vector<std::string>& pieces) {
    return getCharpaneInfo(serving("/charpane.php", charpane(pieces)));
}
CharsheetInfo sheet(const std::vector<std::string>& rows) {
    return getCharsheetInfo(serving("/charsheet.php", charsheet(rows)));
}

TEST(CharpaneInfo, NameRules) {
    struct Case {
        std::vector<std::string> pieces;
        std::string name, stderrText;
    };
    // A lone plain link wins even when a bold one stands before it. With no plain link, or with
    // two, the bold link is tried, and it must be the one bold link on the page: {First, Second,
    // Bold One} gives "Bold One", while bold A and bold B give "?" and an error line.
    const Case cases[] = {
        {{nameLink("Plain One")}, "Plain One", ""},
        {{boldNameLink("Bold One"), nameLink("Plain One")}, "Plain One", ""},
        {{boldNameLink("Bold One")}, "Bold One", ""},
        {{nameLink("First"), nameLink("Second"), boldNameLink("Bold One")}, "Bold One", ""},
        {{"<p>no link</p>"}, "?", "getMatchStr error: " + boldPattern + "\n"},
        {{boldNameLink("A"), boldNameLink("B")}, "?", "getMatchStr error: " + boldPattern + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CharpaneInfo info = pane(c.pieces);
        // Capture starts once the record exists, so the compared text comes from the two name
        // reads below.
        testing::internal::CaptureStderr();
        EXPECT_EQ(info.charName(), c.name);
        EXPECT_EQ(info.charName(), c.name);  // kept: no second error line
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
    }
}

TEST(CharpaneInfo, CountersAreReadOnDemandAndFailAlone) {
    // Commas have to be dropped before the conversion: "1,234,567" reads as 1234567 and does not
    // stop at 1.
    CharpaneInfo full = getCharpaneInfo(serving("/charpane.php", standardCharpane("Someone", "1,234,567", "89", "1300000000")));
    EXPECT_EQ(full.charName(), "Someone");
    EXPECT_EQ(full.turnsplayed(), 1234567);
    EXPECT_EQ(full.turnsthisrun(), 89);
    EXPECT_EQ(full.rollover(), 1300000000);

    // No rollover: the other fields still read; rollover fails at its read,
    // after its error line, and again at every later read.
    testing::internal::CaptureStderr();
    CharpaneInfo noRollover =
        pane({boldNameLink("Someone"), paneVar("turnsplayed", "10"), paneVar("turnsthisrun", "5")});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing derived yet
    EXPECT_EQ(noRollover.charName(), "Someone");
    EXPECT_EQ(noRollover.turnsplayed(), 10);
    EXPECT_EQ(noRollover.turnsthisrun(), 5);
    // Both reads throw, yet the expected text holds a single line: a failure is kept like a value
    // and thrown again without being printed again.
    testing::internal::CaptureStderr();
    EXPECT_THROW(noRollover.rollover(), KoL::DataError);
    EXPECT_THROW(noRollover.rollover(), KoL::DataError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getMatchStr error: var rollover = ([0-9,]+);\n");

    // A variable that appears twice is a failure, not a case of the first one winning. With
    // turnsthisrun given as 5 and 6 that field throws, while rollover still reads 7.
    CharpaneInfo twice = pane({paneVar("turnsthisrun", "5"), paneVar("turnsthisrun", "6"), paneVar("rollover", "7")});
    testing::internal::CaptureStderr();
    EXPECT_THROW(twice.turnsthisrun(), KoL::DataError);
    EXPECT_EQ(twice.rollover(), 7);
    // Ends the capture and drops its text; gtest allows one stderr capture at a time, so leaving
    // it open would break the next test that starts one.
    testing::internal::GetCapturedStderr();
}

TEST(CharpaneInfo, PwdHash) {
    const std::string hash = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(getPwdHash(serving("/charpane.php", standardCharpane("X", "1", "1", "1", hash))), hash);
    testing::internal::CaptureStderr();
    // The pattern accepts lower-case hex digits, so an upper-case hash counts as missing. A
    // missing hash gives "?" and an error line instead of an exception, and each of the two pages
    // prints its own line.
    EXPECT_EQ(getPwdHash(serving("/charpane.php", standardCharpane("X", "1", "1", "1", "ABCDEF0123"))), "?");
    EXPECT_EQ(getPwdHash(serving("/charpane.php", charpane({}))), "?");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "getMatchStr error: var pwdhash = \"([0-9a-f]+)\";\ngetMatchStr error: var pwdhash = \"([0-9a-f]+)\";\n");
}

TEST(CharsheetInfo, AscensionNumber) {
    struct Case {
        std::vector<std::string> rows;
        std::optional<long long> number;  // absent: the field fails
    };
    // The row counts past ascensions and the field gives the current one, so it is one more: "12"
    // gives 13 and "1,024" gives 1025. No row counts as zero and gives 1, but two rows are
    // ambiguous and fail.
    const Case cases[] = {
        {{}, 1},
        {{ascensionsRow("12")}, 13},
        {{ascensionsRow("1,024")}, 1025},
        {{ascensionsRow("1"), ascensionsRow("2")}, std::nullopt},
    };
    for (const auto& c : cases) {
        CharsheetInfo info = sheet(c.rows);
        if (c.number) {
            EXPECT_EQ(info.ascensionNumber(), *c.number);
        } else {
            EXPECT_THROW(info.ascensionNumber(), KoL::DataError);
        }
    }
}

TEST(CharsheetInfo, DaysRows) {
    struct Case {
        std::string label;
        std::vector<std::string> rows;
        std::optional<std::pair<long long, long long>> days;  // (total, this run); absent: both fail
    };
    // Every case below carries this row, so that the checks at the end of the loop can show the
    // sign surviving a failure of the days fields.
    const std::string sign = sheetRow("Sign", "Mongoose");
    // Two layouts are accepted: one "Days Played" row, which supplies both numbers, or the "this
    // run" and "total" rows together. Half a pair, a mix of both layouts, a repeated single row
    // and no row at all leave both numbers failing.
    const Case cases[] = {
        {"single row", {sheetRow("Days Played", "57"), sign}, std::make_pair(57LL, 57LL)},
        {"pair", {sheetRow("Days Played (this run)", "3"), sheetRow("Days Played (total)", "900"), sign},
         std::make_pair(900LL, 3LL)},
        {"commas", {sheetRow("Days Played", "1,057"), sign}, std::make_pair(1057LL, 1057LL)},
        {"this run only", {sheetRow("Days Played (this run)", "3"), sign}, std::nullopt},
        {"total only", {sheetRow("Days Played (total)", "900"), sign}, std::nullopt},
        {"single and pair",
         {sheetRow("Days Played", "57"), sheetRow("Days Played (this run)", "3"),
          sheetRow("Days Played (total)", "900"), sign},
         std::nullopt},
        {"single twice", {sheetRow("Days Played", "57"), sheetRow("Days Played", "58"), sign}, std::nullopt},
        {"none", {sign}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CharsheetInfo info = sheet(c.rows);
        if (c.days) {
            EXPECT_EQ(info.dayTotal(), c.days->first);
            EXPECT_EQ(info.dayThisRun(), c.days->second);
        } else {
            // The two numbers stand or fall together: a lone "this run" row of 3 does not make
            // dayThisRun 3.
            EXPECT_THROW(info.dayTotal(), KoL::DataError);
            EXPECT_THROW(info.dayThisRun(), KoL::DataError);
        }
        // The other fields are not spoilt.
        EXPECT_EQ(info.moonSign(), "Mongoose");
        EXPECT_EQ(info.ascensionNumber(), 1);
    }
}

TEST(CharsheetInfo, SignAndPathAreOptionalWithoutErrorLines) {
    // Capture starts before the records are built, so building them must be as quiet as reading
    // them.
    testing::internal::CaptureStderr();
    CharsheetInfo bare = sheet({sheetRow("Days Played", "1")});
    EXPECT_EQ(bare.moonSign(), std::nullopt);
    EXPECT_EQ(bare.path(), std::nullopt);
    // Two Sign rows read as absent, where doubled days rows throw. The Path row beside them is
    // unaffected.
    CharsheetInfo twice = sheet({sheetRow("Sign", "Wombat"), sheetRow("Sign", "Wallaby"), sheetRow("Path", "Teetotaler")});
    EXPECT_EQ(twice.moonSign(), std::nullopt);
    EXPECT_EQ(twice.path(), "Teetotaler");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FactRecords, PrintedForms) {
    EXPECT_EQ(Printed::show(CharpaneInfo("Name", 123, 45, 678)),
              "ChrpInf {charName = \"Name\", turnsplayed = 123, turnsthisrun = 45, rollover = 678}");
    EXPECT_EQ(Printed::show(CharsheetInfo(13, 900, 3, "Mongoose", std::nullopt)),
              "ChrsInf {ascensionNumber = 13, dayTotal = 900, dayThisRun = 3, moonSign = Just \"Mongoose\", path = "
              "Nothing}");
    // The name holds the single byte 0xEB, which is 14 * 16 + 11 = 235, so it prints as the
    // decimal escape \235. Showing a record built from a page has to read all its fields first.
    CharpaneInfo fromPage = getCharpaneInfo(serving("/charpane.php", standardCharpane("Zo\xEB", "1,000", "2", "3")));
    EXPECT_EQ(Printed::show(std::optional<CharpaneInfo>(fromPage)),
              "Just (ChrpInf {charName = \"Zo\\235\", turnsplayed = 1000, turnsthisrun = 2, rollover = 3})");
}

TEST(CharFacts, PaneRedirectedToLoginGivesNoRecord) {
    TestSupport::FakeGameServer game;
    game.route("/charpane.php", TestSupport::FakeGameServer::redirect("/login.php"));
    game.route("/login.php", TestSupport::FakeGameServer::html("log in"));
    RefType ref = TestSupport::pipeRecord(game.url());
    testing::internal::CaptureStdout();
    // The getter itself must throw here, before any field is read, unlike a page that merely lacks
    // a field. The exception is caught by hand because its kind is checked too.
    try {
        getCharpaneInfo(ref);
        ADD_FAILURE() << "a record";
    } catch (const ConnectionException& e) {
        EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
    }
    // The same reference is used a second time, and must fail for this getter as well.
    EXPECT_THROW(getPwdHash(ref), ConnectionException);
    testing::internal::GetCapturedStdout();
}

}  // namespace
