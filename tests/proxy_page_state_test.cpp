// The staged program end to end, on the state a page reads and saves: a
// page whose state cannot be saved (a full data disk, a new run or a new day
// begun on one) is still served with a red box that says why, and so is one
// whose state cannot be read, the guarded fight and choice pages too; a
// damaged state file costs one short console line.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/SmallDisk.h"
#include "support/StagedPages.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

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
    options.scripts["intercept.lua"] = "error('intercept must not run')";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());

    // Without a session cookie there is no state to load. A fight or a choice
    // goes to the browser with the red box in front and is not printed; any
    // other page still goes through the printer.
    struct Case {
        const char* target;
        const char* pageText;
        bool guarded;
    };
    const std::vector<Case> cases = {
        {"/fight.php", "a monster", true},
        {"/choice.php?whichchoice=1", "a choice", true},
        {"/main.php", "the main page", false},
    };
    const std::string box = "Error: tarnwick can't read state!";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = httpRequest(proxy.port(), "GET", c.target);
        EXPECT_EQ(reply.status, 200);
        std::size_t text = reply.body.find(c.pageText);
        ASSERT_NE(text, std::string::npos) << reply.body;
        if (c.guarded) {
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

TEST(ProxyPages, ADamagedStateFileGivesAShortConsoleLine) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    int damaged = 0;
    for (const auto& entry : fs::directory_iterator(proxy.dataDir() + "/state")) {
        if (entry.path().filename().string().rfind("session-", 0) != 0) continue;
        std::ofstream(entry.path()) << "fromList [] " << std::string(1 << 20, '#');
        ++damaged;
    }
    ASSERT_EQ(damaged, 1);

    EXPECT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    ASSERT_TRUE(proxy.waitForOutput("###..."));
    std::istringstream out(proxy.output());
    int quoting = 0;
    for (std::string line; std::getline(out, line);) {
        if (line.find("loadstate exception: ") == std::string::npos) continue;
        EXPECT_LT(line.size(), 500u) << line.substr(0, 300);
        quoting += line.find("###...") != std::string::npos;
    }
    EXPECT_EQ(quoting, 1);
    EXPECT_LT(proxy.output().size(), 100000u);
}
