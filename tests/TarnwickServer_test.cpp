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
    const std::string standard = "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n";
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

// ---------------------------------------------------------------------------
// Browser connections

TEST(BrowserConnection, ABrowserTricklingItsHeadIsCutOffAtTheDeadline) {
    TestSupport::TempDir dir;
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
        std::string head = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x');
        for (char byte : head) {
            if (::send(peer.fd(), &byte, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    auto db = KoL::Util::openDb("state", "sessionmap.sqlite3");
    SessionMap sessions;
    JobQueue pageQueue, chatQueue;
    auto logChannel = std::make_shared<KoL::LogChannel>();
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    handleConnection(*db, sessions, pageQueue, chatQueue, browser, logChannel);
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    ::shutdown(peer.fd(), SHUT_RDWR);
    trickler.join();
    KoL::HttpLowlevel::setNetworkTimeouts(saved);

    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(out.rfind("recverror ErrorMisc", 0), 0u) << out;
    EXPECT_FALSE(browser.isOpen());
    // No job was made for the worker.
    EXPECT_THROW(pageQueue.takeFor(std::chrono::milliseconds(1)), KoL::Sync::TimeoutError);
}
