// The staged program end to end, on scripts that are stopped: an interrupt
// ends the program at once whatever a script or a finaliser is doing, and a
// script stopped at its time bound gives its page the reason while the next
// pages are served as ever.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/StagedPages.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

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
