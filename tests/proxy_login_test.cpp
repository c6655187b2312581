// The staged program end to end, on the login: a non-secure login is
// refused and never reaches the game, the hashed one is forwarded once and
// sets up the session and its state, a session database damaged while the
// program runs is set aside, and credentials in a query reach no log and no
// console line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KoL/Util.h"
#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/StagedPages.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

TEST(ProxyLogin, NonSecureLoginIsRefusedAndNeverForwarded) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    game.clearRequests();
    for (std::string body : {"loginname=Hero&password=secret", "loginname=Hero"}) {
        HttpReply reply = httpRequest(proxy.port(), "POST", "/login.php", {}, body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.rfind("Non-secure login rejected.", 0), 0u) << reply.body;
        EXPECT_EQ(reply.headers.size(), 2u);
    }
    for (const auto& request : game.requests()) EXPECT_NE(request.path(), "/login.php");
    // The password never reaches a log file.
    EXPECT_EQ(readFile(proxy.resources() + "/files-downloaded.txt").find("secret"), std::string::npos);
    EXPECT_EQ(readFile(proxy.resources() + "/debug-log.txt").find("secret"), std::string::npos);
}

TEST(ProxyLogin, HashedLoginIsForwardedOnceAndSetsUpTheSession) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    game.clearRequests();

    HttpReply reply = login(proxy);
    ASSERT_EQ(reply.status, 302) << reply.raw << proxy.output();
    ASSERT_GE(reply.headers.size(), 4u);
    EXPECT_EQ(reply.headers[0].first, "Set-Cookie");
    EXPECT_EQ(reply.headers[1].first, "Location");
    EXPECT_EQ(reply.headers[2], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=UTF-8"}));
    EXPECT_EQ(reply.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));

    int loginPosts = 0;
    for (const auto& request : game.requests()) {
        if (request.path() != "/login.php") continue;
        ++loginPosts;
        EXPECT_FALSE(request.header("Cookie").has_value());
        EXPECT_EQ(request.body, "loginname=Hero&password=&secure=1&loggingin=Yup.");
        EXPECT_EQ(request.header("User-Agent").value_or(""), "tarnwick/2.17b-vostel (macosx) TestBrowser/1.0");
    }
    EXPECT_EQ(loginPosts, 1);

    std::string out = proxy.output();
    EXPECT_NE(out.find("Logging in as Hero (ascension 7)"), std::string::npos) << out;
    EXPECT_EQ(out.find("abc123def"), std::string::npos) << "the cookie value reached the console";
    auto rows = sessionRows(proxy.dataDir());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], game.url());
    EXPECT_EQ(rows[0][2], "Hero");
    for (const char* file : {"char-Hero.state", "ascension-Hero-7.state", "day-Hero-7-3.state",
                             "daymap-Hero-1200-1700000000.state"})
        EXPECT_TRUE(fs::exists(proxy.dataDir() + "/state/" + file)) << file;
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

TEST(ProxyLogin, CredentialsInAQueryReachNoLogAndNoConsoleLine) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    const std::string password = "Pw9hidden", response = "Rs7hidden";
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

    std::map<std::string, std::string> sinks{{"console", proxy.output()}, {"standard error", proxy.errors()}};
    for (const char* file : {"debug-log.txt", "timing-log.txt", "lua-log.txt", "http-log.txt", "files-downloaded.txt"})
        sinks[file] = readFile(proxy.resources() + "/" + file);
    for (const auto& entry : fs::recursive_directory_iterator(proxy.dataDir() + "/logs"))
        if (entry.is_regular_file()) sinks[entry.path().string()] = readFile(entry.path().string());
    for (const auto& [sink, text] : sinks) {
        EXPECT_EQ(text.find(password), std::string::npos) << sink;
        EXPECT_EQ(text.find(response), std::string::npos) << sink;
    }
    // The redaction keeps the names and the rest of the request.
    EXPECT_NE(sinks["files-downloaded.txt"].find("/login.php?loginname=X&password=&response="), std::string::npos)
        << sinks["files-downloaded.txt"];
    for (const char* file : {"lua-log.txt", "http-log.txt"}) EXPECT_FALSE(sinks[file].empty()) << file;
}
