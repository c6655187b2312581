#include "TarnwickServer/BrowserConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "support/SocketPair.h"
#include "support/TempDir.h"

using namespace TarnwickServer;

namespace {

const KoL::Uri page = *KoL::Uri::parseAbsolute("http://www.game.test/main.php");

}  // namespace

TEST(BrowserConnection, ABrowserTricklingItsHeadIsCutOffAtTheDeadline) {
    TestSupport::TempDir dir;
    KoL::HttpLowlevel::Timeouts timeouts;
    timeouts.browserHead = std::chrono::milliseconds(300);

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

    SessionDatabase database;
    SessionMap sessions(KoL::HttpLowlevel::WaitBounds{timeouts, nullptr});
    KoL::Sync::Turn pageTurn, chatTurn;
    bool handled = false;
    Handler handler = [&handled](const KoL::Uri&, const KoL::FormFields&, const HandlerContext&) {
        handled = true;
        return plainResponse("", page, {});
    };
    auto logChannel = std::make_shared<KoL::LogChannel>();
    BackgroundWork background;
    ServerParts server{database, sessions, pageTurn, chatTurn, handler, handler, logChannel, background, timeouts};
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    handleConnection(server, browser);
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    ::shutdown(peer.fd(), SHUT_RDWR);
    trickler.join();

    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(out.rfind("recverror ErrorMisc", 0), 0u) << out;
    EXPECT_FALSE(browser.isOpen());
    // No handler ran for it.
    EXPECT_FALSE(handled);
}

namespace {

// A server's parts with a page handler that only counts its calls, in a data
// folder of its own.
struct CountingServer {
    TestSupport::TempDir dir;
    KoL::HttpLowlevel::Timeouts timeouts;
    SessionDatabase database;
    SessionMap sessions{KoL::HttpLowlevel::WaitBounds{timeouts, nullptr}};
    KoL::Sync::Turn pageTurn, chatTurn;
    std::atomic<int> handled{0};
    Handler handler = [this](const KoL::Uri&, const KoL::FormFields&, const HandlerContext&) {
        ++handled;
        return plainResponse("served", page, {});
    };
    std::shared_ptr<KoL::LogChannel> logChannel = std::make_shared<KoL::LogChannel>();
    BackgroundWork background;
    ServerParts parts{database, sessions, pageTurn, chatTurn, handler, handler, logChannel, background, timeouts};

    // The browser sends the bytes (and with `end` closes its side after
    // them); what it gets back, and the console lines.
    std::pair<std::string, std::string> exchange(const std::string& bytes, bool end) {
        TestSupport::SocketPair browser(bytes, end);
        testing::internal::CaptureStdout();
        handleConnection(parts, browser.stream());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(browser.stream().isOpen());
        return {browser.written(), out};
    }
};

// A head of `lines` lines (the request line included, the empty last one
// not); with `bytes`, padded in its last header to that many bytes in all.
std::string headOf(std::size_t lines, std::size_t bytes = 0) {
    std::string head = "GET /main.php HTTP/1.1\r\n";
    for (std::size_t i = 1; i < lines; ++i) head += "X-Line-" + std::to_string(i) + ": 1\r\n";
    if (bytes > 0) head.insert(head.size() - 2, std::string(bytes - head.size() - 2, 'p'));
    return head + "\r\n";
}

}  // namespace

// A request that the browser ends before it is whole is carried out nowhere:
// no handler runs, no session entry is made (and with it no connection
// channel), one console line says why, and the connection is closed without
// an answer.
TEST(BrowserConnection, ARequestCutShortIsNotCarriedOut) {
    const std::string form = "action=use&whichitem=1&quantity=100&" + std::string(1527 - 36, 'x');
    ASSERT_EQ(form.size(), 1527u);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"the body's last 60 bytes never came",
         "POST /inv_use.php HTTP/1.1\r\nCookie: PHPSESSID=abc\r\nContent-Length: 1527\r\n\r\n" +
             form.substr(0, 1527 - 60)},
        {"the head cut inside the cookie", "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=ab"},
        {"the head without its empty line", "GET /main.php HTTP/1.1\r\nCookie: PHPSESSID=abc\r\n"},
        {"a chunked body before its last chunk",
         "POST /inv_use.php HTTP/1.1\r\nCookie: PHPSESSID=abc\r\nTransfer-Encoding: chunked\r\n\r\n"
         "8\r\nquantity\r\n4\r\n=100\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingServer server;
        auto [answer, out] = server.exchange(c.bytes, true);
        EXPECT_EQ(answer, "");
        EXPECT_EQ(server.handled, 0);
        EXPECT_EQ(server.sessions.size(), 0u);
        EXPECT_EQ(out.rfind("recverror ErrorMisc \"the browser closed the connection before its request was whole: ", 0),
                  0u)
            << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

// A head past the limits is answered with 431 and one line that says so,
// after its console line; a head exactly at a limit is served.
TEST(BrowserConnection, AHeadPastTheLimitsIsAnswered431AndOneAtThemIsServed) {
    using KoL::HttpLowlevel::maxHeadBytes;
    using KoL::HttpLowlevel::maxHeadLines;
    struct Case {
        const char* name;
        std::string head;
        bool served;
    };
    const Case cases[] = {
        {"as many lines as the limit", headOf(maxHeadLines), true},
        {"one line more", headOf(maxHeadLines + 1), false},
        {"as many bytes as the limit", headOf(3, maxHeadBytes), true},
        {"one byte more", headOf(3, maxHeadBytes + 1), false},
        {"far more bytes", headOf(3, 4 * maxHeadBytes), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingServer server;
        auto [answer, out] = server.exchange(c.head, true);
        if (c.served) {
            EXPECT_EQ(answer, "HTTP/1.1 200 \r\n\r\nserved");
            EXPECT_EQ(server.handled, 1);
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 431 \r\n", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("The request head is too large"), std::string::npos) << answer;
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(body.find('\n'), std::string::npos) << body;
        EXPECT_EQ(server.handled, 0);
        EXPECT_EQ(server.sessions.size(), 0u);
        EXPECT_EQ(out, "recverror ErrorParse \"receiveHTTP Request head too large\"\n");
    }
}
