#include "TarnwickServer/BrowserConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
