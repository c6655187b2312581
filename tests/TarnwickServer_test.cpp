/*
 * Checks how the server shapes its answers, chooses where a request goes and gives up on a slow
 * browser. The response tests build records and send them through a socket pair, so the expected
 * values are the exact bytes a browser would get. The route tests feed chooseRoute a request, a
 * pair of lookup functions and an optional fixed server, and check both the result and whether the
 * server lookup was needed. The last test runs handleConnection on a real socket while a second
 * thread sends the head one byte at a time.
 */
#include "TarnwickServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/SocketPair.h"
#include "support/TempDir.h"

using namespace TarnwickServer;
using KoL::HeaderPairs;
using KoL::HttpLowlevel::headerPairs;

namespace {

// The builders take this address, yet none of the expected wire texts contains it.
const KoL::Uri page = *KoL::Uri::parseAbsolute("http://www.game.test/main.php");

// The bytes the browser receives for a response.
std::string onTheWire(const Response& response) {
    TestSupport::SocketPair pair;
    KoL::HttpLowlevel::sendResponse(pair.stream(), response);
    KoL::HttpLowlevel::closeConnection(pair.stream());
    return pair.written();
}

}  // namespace

TEST(ResponseBuilders, BuildTheRecordsTheHandlersAnswerWith) {
    struct Case {
        const char* name;
        Response response;
        std::string wire;
    };
    // These two lines follow the headers passed by the caller in HTML pages and redirects. Plain
    // answers and the general builder do not get them.
    const std::string standard = "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n";
    // The reason is empty, but the blank after the status code is still sent, as in "HTTP/1.1 200
    // ". A Content-Type from the caller does not replace the standard one: both go out, the
    // caller's first.
    const std::vector<Case> cases = {
        {"html page", htmlResponse("abc", page, {}), "HTTP/1.1 200 \r\n" + standard + "\r\nabc"},
        {"login redirect", redirectResponse("", page, {{"Set-Cookie", "PHPSESSID=1"}, {"Location", "/main.php"}}),
         "HTTP/1.1 302 \r\nSet-Cookie: PHPSESSID=1\r\nLocation: /main.php\r\n" + standard + "\r\n"},
        {"chat answer", plainResponse("chat text", page, {}), "HTTP/1.1 200 \r\n\r\nchat text"},
        {"extra content type comes first",
         htmlResponse("x", page, {{"Content-Type", "text/plain"}}),
         "HTTP/1.1 200 \r\nContent-Type: text/plain\r\n" + standard + "\r\nx"},
        {"names as given", plainResponse("", page, {{"x-lower", "v"}}), "HTTP/1.1 200 \r\nx-lower: v\r\n\r\n"},
        {"general builder", makeResponse({4, 0, 4}, {{"Server", "t"}}, "no"), "HTTP/1.1 404 \r\nServer: t\r\n\r\nno"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.response.reason, "");
        EXPECT_EQ(onTheWire(c.response), c.wire);
    }
}

TEST(ResponseBuilders, KeepTheBodyAndTheHeaderOrderUnchanged) {
    // The length of 4 keeps the leading zero byte. The line break and the byte 0xff show that the
    // body is neither cut, translated nor re-encoded.
    const std::string body = std::string("\0\r\n\xff", 4) + "</html>";
    Response html = htmlResponse(body, page, {{"A", "1"}, {"B", "2"}});
    EXPECT_EQ(html.code, (KoL::HttpLowlevel::StatusCode{2, 0, 0}));
    EXPECT_EQ(html.body, body);
    HeaderPairs expected{{"A", "1"},
                         {"B", "2"},
                         {"Content-Type", "text/html; charset=UTF-8"},
                         {"Cache-Control", "no-cache"}};
    EXPECT_EQ(headerPairs(html.headers), expected);
    EXPECT_EQ(redirectResponse("", page, {}).code, (KoL::HttpLowlevel::StatusCode{3, 0, 2}));
    EXPECT_TRUE(plainResponse("", page, {}).headers.empty());
}

namespace {

// A sessionmap as the route choice sees it: session id -> (character, server).
TarnwickServer::StoredSession storedRows(std::map<std::string, std::pair<std::string, std::string>> rows) {
    // Both lookups need the rows after this function has returned, so they hold one shared map
    // between them and keep it alive.
    auto shared = std::make_shared<decltype(rows)>(std::move(rows));
    return {[shared](const std::string& id) -> std::optional<std::string> {
                auto it = shared->find(id);
                if (it == shared->end()) return std::nullopt;
                return it->second.first;
            },
            [shared](const std::string& id) -> std::optional<std::string> {
                auto it = shared->find(id);
                if (it == shared->end()) return std::nullopt;
                return it->second.second;
            }};
}

}  // namespace

TEST(RouteChoice, FindsCharacterServerAndQueue) {
    const std::string cookie = "PHPSESSID=abc";
    // The rows are keyed by the MD5 hex of the cookie's value and not by the value itself, so a
    // row stored under "abc" would not be found.
    const std::string id = KoL::Util::md5hex("abc");
    const auto stored = storedRows({{id, {"Hero", "http://stored.test/"}}});
    const KoL::Params login{{"loginname", "brindle7"}, {"password", ""}};
    struct Case {
        const char* name;
        RouteRequest request;
        std::optional<std::string> fixed;
        std::optional<std::string> character;
        std::string server;
        bool chat;
    };
    // A fixed server comes before everything else. Next, a login post takes its name from the form
    // and its server from that name: brindle7 goes to the development server, Brindle11 to the
    // main one, and the stored row is ignored. Other requests use the stored row, and the main
    // server is left when there is none. Having form parameters is what makes a request a post
    // here, so a get of /login.php uses the row.
    const std::vector<Case> cases = {
        {"stored session", {"/main.php", cookie, std::nullopt}, std::nullopt, "Hero", "http://stored.test/", false},
        {"fixed server wins", {"/main.php", cookie, std::nullopt}, "http://fixed.test/", "Hero", "http://fixed.test/",
         false},
        {"no cookie", {"/main.php", std::nullopt, std::nullopt}, std::nullopt, std::nullopt, mainServerUrl, false},
        {"unknown session", {"/main.php", "PHPSESSID=zzz", std::nullopt}, std::nullopt, std::nullopt, mainServerUrl,
         false},
        {"login post ignores the stored server", {"/login.php", cookie, login}, std::nullopt, "brindle7", devServerUrl,
         false},
        {"login post of another name", {"/login.php", cookie, KoL::Params{{"loginname", "Brindle11"}}}, std::nullopt,
         "Brindle11", mainServerUrl, false},
        {"login get uses the stored values", {"/login.php", cookie, std::nullopt}, std::nullopt, "Hero",
         "http://stored.test/", false},
        {"chat path", {"/newchatmessages.php", cookie, std::nullopt}, std::nullopt, "Hero", "http://stored.test/",
         true},
        {"chat paths keep their case", {"/NewChatMessages.php", cookie, std::nullopt}, std::nullopt, "Hero",
         "http://stored.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Route route = chooseRoute(c.request, stored, c.fixed);
        EXPECT_EQ(route.characterName, c.character);
        EXPECT_EQ(route.serverUrl, c.server);
        EXPECT_EQ(route.chat, c.chat);
        // Without a cookie there is no session id. An unknown session still has one, even though
        // no character is found for it.
        EXPECT_EQ(route.sessionId, c.request.cookie ? KoL::Util::sessionIdFromCookie(c.request.cookie) : std::nullopt);
    }
}

TEST(RouteChoice, DevelopmentNamesAreBrindleOneToTenInAnyCase) {
    // The number must be 1 to 10 without a leading zero, and the whole name must match, so a
    // prefix or a trailing blank is enough to refuse it.
    for (const char* name : {"Brindle1", "brindle3", "BRINDLE10", "bRiNdLe5"}) EXPECT_TRUE(isDevelopmentName(name)) << name;
    for (const char* name : {"Brindle0", "Brindle11", "Brindle01", "Brindle", "xBrindle1", "Brindle1 "})
        EXPECT_FALSE(isDevelopmentName(name)) << name;
}

TEST(RouteChoice, AStoredServerIsAskedForOnlyWhenItCanDecide) {
    int serverLookups = 0;
    TarnwickServer::StoredSession counting{[](const std::string&) { return std::optional<std::string>("Hero"); },
                                           [&](const std::string&) {
                                               ++serverLookups;
                                               return std::optional<std::string>("http://stored.test/");
                                           }};
    // In these three calls the stored server cannot affect the result: a fixed one is given, a
    // login post goes by name, or there is no session to look up. The empty Params in the second
    // call still counts as a post because the optional is set.
    chooseRoute({"/main.php", "PHPSESSID=abc", std::nullopt}, counting, "http://fixed.test/");
    chooseRoute({"/login.php", "PHPSESSID=abc", KoL::Params{}}, counting, std::nullopt);
    chooseRoute({"/main.php", std::nullopt, std::nullopt}, counting, std::nullopt);
    EXPECT_EQ(serverLookups, 0);
    // The same request as the first, but with no fixed server, so the stored one now decides and
    // is asked for once.
    chooseRoute({"/main.php", "PHPSESSID=abc", std::nullopt}, counting, std::nullopt);
    EXPECT_EQ(serverLookups, 1);
}

// ---------------------------------------------------------------------------
// Browser connections

TEST(BrowserConnection, ABrowserTricklingItsHeadIsCutOffAtTheDeadline) {
    TestSupport::TempDir dir;
    // The time-outs are shared settings outside this test, so the old values are kept here and put
    // back at the end.
    auto saved = KoL::HttpLowlevel::networkTimeouts();
    auto timeouts = saved;
    timeouts.browserHead = std::chrono::milliseconds(300);
    KoL::HttpLowlevel::setNetworkTimeouts(timeouts);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Each byte comes well within the read time-out; only the head's
    // deadline can end the wait. The trickle ends by itself after some 12 s.
    KoL::HttpLowlevel::Stream browser(KoL::HttpLowlevel::Socket(fds[0]), std::chrono::seconds(5),
                                      std::chrono::seconds(5));
    KoL::HttpLowlevel::Socket peer(fds[1]);
    std::thread trickler([&peer] {
        // The head never gets its closing blank line. It has 249 bytes, which at 50 ms each take
        // about 12.5 s.
        std::string head = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x');
        for (char byte : head) {
            // Once the server has closed its end, send fails. MSG_NOSIGNAL turns that into a
            // return value where SIGPIPE would end the test process, and the thread then stops
            // early.
            if (::send(peer.fd(), &byte, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    SessionDatabase database;
    SessionMap sessions;
    KoL::Sync::Turn pageTurn, chatTurn;
    bool handled = false;
    Handler handler = [&handled](const KoL::Uri&, const KoL::FormFields&, const HandlerContext&) {
        handled = true;
        return plainResponse("", page, {});
    };
    auto logChannel = std::make_shared<KoL::LogChannel>();
    BackgroundWork background;
    // The same handler fills both handler places, so one flag tells whether either of them was
    // called.
    ServerParts server{database, sessions, pageTurn, chatTurn, handler, handler, logChannel, background};
    testing::internal::CaptureStdout();
    // The steady clock is not moved by changes to the system time, which could otherwise distort
    // the measured wait.
    auto start = std::chrono::steady_clock::now();
    handleConnection(server, browser);
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    ::shutdown(peer.fd(), SHUT_RDWR);
    // The thread uses peer by reference, so it must end before peer is destroyed. The shutdown
    // just before makes its next send fail, so the join does not wait for the rest of the trickle.
    trickler.join();
    KoL::HttpLowlevel::setNetworkTimeouts(saved);

    // Three seconds is well above the 300 ms deadline but below both the 5 s read time-out and the
    // length of the trickle, so neither of those can explain a pass.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(out.rfind("recverror ErrorMisc", 0), 0u) << out;
    EXPECT_FALSE(browser.isOpen());
    // No handler ran for it.
    EXPECT_FALSE(handled);
}
