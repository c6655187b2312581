// The staged program end to end, on the requests a browser does not send
// as it should: one it ends before it is whole reaches no game and leaves
// no thread behind; a head past the limits is answered with 431.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// What the browser got: every byte, and whether the connection then ended
// in order (not reset, not timed out).
struct RawAnswer {
    std::string bytes;
    bool closedInOrder = false;
};

// Sends all of the bytes and only then reads the answer, as a browser that
// writes its whole request first; with `end`, its side is shut after them.
RawAnswer sendThenRead(int port, const std::string& bytes, bool end) {
    RawAnswer answer;
    int fd = connectTo(port);
    if (fd < 0) return answer;
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (end) ::shutdown(fd, SHUT_WR);
    char buffer[65536];
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 20000) > 0;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        answer.closedInOrder = n == 0;
        if (n <= 0) break;
        answer.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::size_t threadsOf(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++count;
    return count;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace

// A request the browser ends before it is whole (a POST whose last 60 bytes
// never come, a head cut inside its cookie, 250 half-sent heads closed at
// once) reaches no game and leaves no thread behind, with one line each. A
// head past the limits gets 431, also when the browser sends all of it
// before it reads; a head at the limits is served.
TEST(ProxyRequests, ACutShortRequestReachesNoGameAndAnOverlongHeadGets431) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the start's threads are up
    const std::size_t threadsBefore = threadsOf(proxy.pid());

    const std::string form = "action=use&whichitem=1&quantity=100&" + std::string(1527 - 36, 'x');
    const std::string post = "POST /inv_use.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + kPlayableCookie +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1527\r\n\r\n";
    EXPECT_EQ(sendThenRead(proxy.port(), post + form.substr(0, 1527 - 60), true).bytes, "");
    EXPECT_EQ(sendThenRead(proxy.port(), "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=abc1", true).bytes,
              "");
    std::vector<int> halfSent;
    for (int i = 0; i < 250; ++i) {
        halfSent.push_back(connectTo(proxy.port()));
        std::string head = "GET /main.php HTTP/1.1\r\nCookie: PHPSESSID=" + std::to_string(1000 + i);
        EXPECT_EQ(::send(halfSent.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    for (int fd : halfSent) ::close(fd);
    const std::string cutLine = "recverror ErrorMisc \"the browser closed the connection before its request was whole: ";
    for (int i = 0; i < 500 && occurrences(proxy.output(), cutLine) < 252; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for what should not come
    std::string out = proxy.output();
    EXPECT_EQ(occurrences(out, cutLine), 252u) << out.substr(0, 2000);
    EXPECT_EQ(occurrences(out, "recverror"), 252u);
    EXPECT_NE(out.find("its body stopped after 1467 of 1527 bytes"), std::string::npos);
    EXPECT_EQ(game.requestCount(), 0u);
    EXPECT_LE(threadsOf(proxy.pid()), threadsBefore + 2);

    std::string manyLines = "GET /main.php HTTP/1.1\r\n";
    for (int i = 1; i <= 100; ++i) manyLines += "X-Line-" + std::to_string(i) + ": 1\r\n";
    const std::string huge = "GET /main.php HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'y') + "\r\n\r\n";
    for (const std::string& refused : {manyLines + "\r\n", huge}) {
        SCOPED_TRACE(refused.size());
        RawAnswer answer = sendThenRead(proxy.port(), refused, false);
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 431 \r\n", 0), 0u) << answer.bytes.substr(0, 300);
        EXPECT_NE(answer.bytes.find("The request head is too large"), std::string::npos) << answer.bytes;
        EXPECT_TRUE(answer.closedInOrder);
    }
    EXPECT_EQ(game.requestCount(), 0u);
    // Without the last header line the head is at the limit.
    std::string atTheLimit = manyLines.substr(0, manyLines.rfind("X-Line-100")) + "\r\n";
    RawAnswer served = sendThenRead(proxy.port(), atTheLimit, false);
    EXPECT_EQ(served.bytes.rfind("HTTP/1.1 200 ", 0), 0u) << served.bytes.substr(0, 300);
    EXPECT_TRUE(game.waitForRequests(1));
}

