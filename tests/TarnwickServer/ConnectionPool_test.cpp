// The way in of the browser's connections: heads gathered by the event loop
// without holding a thread, the head's deadline (each connection's own),
// heads that come together served together, connections that ask for
// nothing or end before their head is whole, and an accept that finds the
// connection taken goes on.
#include "TarnwickServer/ConnectionPool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KoL/Network.h"
#include "support/Watchdog.h"

using namespace TarnwickServer;
using KoL::HttpLowlevel::Socket;

namespace {

// A listening socket on 127.0.0.1 and the stop pipe of a pool serving it.
class Listener {
public:
    Listener() : socket_(KoL::Network::newTcpSocket()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_.fd(), 128) != 0 || ::pipe(stop_) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        for (int fd : stop_) ::close(fd);
    }
    int fd() const { return socket_.fd(); }
    int stopFd() const { return stop_[0]; }
    void stop() const {
        if (::write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop";
    }
    // A connection from a browser; -1 when it cannot be made.
    Socket connect() const {
        Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket();
        return socket;
    }

private:
    Socket socket_;
    int stop_[2] = {-1, -1};
    int port_ = 0;
};

void sendAll(const Socket& socket, const std::string& bytes) {
    ASSERT_EQ(::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything the peer sends until it closes, waiting at most `limit`.
std::string readUntilClosed(const Socket& socket, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{socket.fd(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return text + "<timed out>";
        ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

const std::string kHead = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}
std::size_t threadCount() { return entriesIn("/proc/self/task"); }
std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }

// A pool whose connection threads read the request as the server does (the
// bytes that came with the connection first) and answer with its target and
// body, or with the reading's failure.
class ServedPool {
public:
    // `beforeAnswer` runs on the connection thread before it reads and
    // answers.
    explicit ServedPool(PoolLimits limits, std::function<void(ServedPool&)> beforeAnswer = {})
        : pool_([this](ArrivedConnection connection) { serve(std::move(connection)); }, limits),
          beforeAnswer_(std::move(beforeAnswer)) {
        pool_.start(listener.fd(), listener.stopFd(), [this] { ++failures_; });
    }
    ~ServedPool() { stop(); }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        listener.stop();
        pool_.stop();
    }
    void serve(ArrivedConnection connection) {
        {
            std::lock_guard lock(mutex_);
            arrived_.push_back(connection.bytes);
            arrivedFds_.push_back(connection.socket.fd());
        }
        if (beforeAnswer_) beforeAnswer_(*this);
        KoL::HttpLowlevel::Stream browser(std::move(connection.socket), std::chrono::seconds(5),
                                          std::chrono::seconds(5));
        browser.preload(std::move(connection.bytes), false);
        auto request = KoL::HttpLowlevel::receiveHTTP(browser);
        std::string answer = request ? "got " + request.value().uri.rawText() + " " + request.value().body
                                     : "failed " + KoL::HttpLowlevel::printedFailure(request.error());
        browser.write(answer);
        KoL::HttpLowlevel::closeConnection(browser);
    }
    std::vector<std::string> arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    // The descriptor each arrived connection had in the pool.
    std::vector<int> arrivedFds() {
        std::lock_guard lock(mutex_);
        return arrivedFds_;
    }
    int failures() const { return failures_; }

    Listener listener;
    ConnectionPool pool_;

private:
    const std::function<void(ServedPool&)> beforeAnswer_;
    std::mutex mutex_;
    std::vector<std::string> arrived_;
    std::vector<int> arrivedFds_;
    std::atomic<int> failures_{0};
    bool stopped_ = false;
};

}  // namespace

// Idle connections are waited on by the loop alone: a pool of two threads
// beside many connections that have sent nothing still serves the browser
// at once, however many there are.
TEST(ConnectionPool, IdleConnectionsHoldNoThread) {
    TestSupport::Watchdog watchdog("a request beside idle connections", std::chrono::seconds(20));
    ServedPool served(PoolLimits{2, std::chrono::seconds(30)});
    std::vector<Socket> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(served.listener.connect());
    Socket browser = served.listener.connect();
    sendAll(browser, kHead);
    EXPECT_EQ(readUntilClosed(browser), "got /main.php ");
    EXPECT_EQ(served.arrived(), std::vector<std::string>{kHead});
}

// What reaches a connection thread: the whole head however it was split,
// with the start of a body behind it; a head past the size limits. A
// connection that closes before its first byte reaches nobody and leaves no
// line.
TEST(ConnectionPool, OnlyAWholeHeadIsHandedOn) {
    TestSupport::Watchdog watchdog("heads handed on", std::chrono::seconds(20));
    ServedPool served(PoolLimits{4, std::chrono::seconds(30)});
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) served.listener.connect();  // closed at once, nothing sent

    struct Case {
        const char* name;
        std::vector<std::string> parts;
        std::string answer;
    };
    const std::string post = "POST /login.php HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    // One byte past the head's limit, without a line's end.
    const std::string huge = "GET /" + std::string(KoL::HttpLowlevel::maxHeadBytes - 4, 'x');
    const Case cases[] = {
        {"split head", {"GET /main.php HT", "TP/1.1\r\nHost: 127.0.0.1\r", "\n\r\n"}, "got /main.php "},
        {"body after the head", {post + "a=1", "23"}, "got /login.php a=123"},
        {"too large", {huge}, "failed Left (ErrorParse \"receiveHTTP Request head too large\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket browser = served.listener.connect();
        for (const auto& part : c.parts) {
            sendAll(browser, part);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        EXPECT_EQ(readUntilClosed(browser), c.answer);
    }
    served.stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(served.arrived().size(), std::size(cases));
}

// A head that does not come in time is given up on with its line, trickled
// or never begun, and the connection is closed; nothing is handed on.
TEST(ConnectionPool, AHeadNotInByItsDeadlineIsGivenUp) {
    TestSupport::Watchdog watchdog("the head's deadline", std::chrono::seconds(20));
    ServedPool served(PoolLimits{2, std::chrono::milliseconds(300)});
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    Socket silent = served.listener.connect();
    Socket trickling = served.listener.connect();
    std::thread trickle([&] {
        for (char byte : std::string("GET /main.php HTTP/1.1\r\nX-Slow: ")) {
            if (::send(trickling.fd(), &byte, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(readUntilClosed(silent), "");
    EXPECT_EQ(readUntilClosed(trickling), "");
    trickle.join();
    auto took = std::chrono::steady_clock::now() - start;
    served.stop();
    std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "recverror ErrorMisc \"the time allowed for reading from the connection ran out\"\n";
    EXPECT_EQ(out, line + line);
    EXPECT_TRUE(served.arrived().empty());
    EXPECT_LT(took, std::chrono::seconds(8));
}

// Browsers that end their side before their heads are whole, many at once
// (one cut inside its cookie): none of them reaches a connection thread or
// makes the pool grow, each leaves one line, and the pool serves as before.
TEST(ConnectionPool, HeadsCutShortAreDroppedWithoutTakingAThread) {
    TestSupport::Watchdog watchdog("heads cut short", std::chrono::seconds(30));
    ServedPool served(PoolLimits{64, std::chrono::seconds(30)});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pool's first thread is up
    testing::internal::CaptureStdout();
    const std::size_t threadsBefore = threadCount();
    const std::size_t fdsBefore = openDescriptors();
    constexpr int kCut = 250;
    const std::string cut = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=8a3f";
    std::vector<Socket> browsers;
    for (int i = 0; i < kCut; ++i) {
        browsers.push_back(served.listener.connect());
        sendAll(browsers.back(), cut);
    }
    browsers.clear();  // all closed at once
    // The pool has closed its ends of them once the descriptors are back.
    for (int i = 0; i < 1000 && openDescriptors() > fdsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t threadsAfter = threadCount();
    Socket whole = served.listener.connect();
    sendAll(whole, kHead);
    EXPECT_EQ(readUntilClosed(whole), "got /main.php ");
    served.stop();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(served.arrived(), std::vector<std::string>{kHead});
    EXPECT_EQ(threadsAfter, threadsBefore);
    std::string line = "recverror ErrorMisc \"the browser closed the connection before its request was whole: its "
                       "head stopped after " + std::to_string(cut.size()) + " bytes\"\n";
    std::string lines;
    for (int i = 0; i < kCut; ++i) lines += line;
    EXPECT_EQ(out, lines);
}

// Each connection has its own head deadline, also when it gets the
// descriptor of one that was served and closed before it: the first one's
// deadline passes while the second is still within its own, and the second
// is served when the rest of its head comes.
TEST(ConnectionPool, AClosedConnectionsDeadlineNeverPassesToTheNextOnItsDescriptor) {
    using namespace std::chrono_literals;
    TestSupport::Watchdog watchdog("deadlines by descriptor", std::chrono::seconds(30));
    constexpr auto kHeadTime = 6s;
    ServedPool served(PoolLimits{4, kHeadTime});
    testing::internal::CaptureStdout();
    // Made now, so that once the first connection's descriptor is free in
    // the pool, the next descriptor made is the second one's in the pool.
    Socket second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto start = std::chrono::steady_clock::now();
    Socket first = served.listener.connect();
    sendAll(first, kHead);
    EXPECT_EQ(readUntilClosed(first), "got /main.php ");

    // Half the head time later, so that the two deadlines are far apart.
    std::this_thread::sleep_until(start + kHeadTime / 2);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(served.listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::connect(second.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sendAll(second, "GET /game.php HTTP/1.1\r\n");
    // Past the first one's deadline by a quarter of the head time, as far
    // before the second one's.
    std::this_thread::sleep_until(start + kHeadTime * 5 / 4);
    sendAll(second, "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(second), "got /game.php ");
    served.stop();

    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<int> fds = served.arrivedFds();
    ASSERT_EQ(fds.size(), 2u);
    EXPECT_EQ(fds[0], fds[1]) << "the second connection was to have the first one's descriptor";
}

// Whole heads that come together are each taken by a thread at once: every
// thread that takes one wakes another for the rest, so none waits for a
// later event or the (distant) deadline. Each connection thread here waits
// until all heads of its round are being served, which only happens when
// they are served side by side. The first round starts the threads; in the
// later ones they wait in the loop together.
TEST(ConnectionPool, HeadsThatArriveTogetherAreEachServedAtOnce) {
    using namespace std::chrono_literals;
    TestSupport::Watchdog watchdog("heads served together", std::chrono::seconds(50));
    constexpr int kTogether = 8;
    constexpr int kRounds = 4;
    std::atomic<std::size_t> target{0};
    ServedPool served(PoolLimits{64, std::chrono::seconds(60)}, [&target](ServedPool& pool) {
        auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (pool.arrived().size() < target && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(1ms);
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        target = static_cast<std::size_t>(kTogether * (round + 1));
        std::vector<Socket> browsers;
        for (int i = 0; i < kTogether; ++i) browsers.push_back(served.listener.connect());
        std::this_thread::sleep_for(100ms);  // all accepted, waited on by the loop
        auto start = std::chrono::steady_clock::now();
        for (auto& browser : browsers) sendAll(browser, kHead);
        for (auto& browser : browsers) EXPECT_EQ(readUntilClosed(browser, 30s), "got /main.php ");
        // Far below the deadline, and below the 20 s a thread waits for
        // the others of its round.
        ASSERT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

// The listener is shared with another taker that wins some of the races, so
// the pool's accept keeps finding the connection gone (EAGAIN): it goes on,
// and serves every connection it gets, before and after.
TEST(ConnectionPool, AnAcceptThatLosesTheRaceGoesOn) {
    TestSupport::Watchdog watchdog("accepts that lose the race", std::chrono::seconds(30));
    ServedPool served(PoolLimits{4, std::chrono::seconds(30)});
    std::atomic<bool> stealing{true};
    std::atomic<int> stolen{0};
    std::thread thief([&] {
        while (stealing) {
            int fd = ::accept4(served.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++stolen;
                ::close(fd);
            }
        }
    });
    int answered = 0;
    for (int i = 0; i < 200 && (stolen < 20 || answered < 20); ++i) {
        Socket browser = served.listener.connect();
        sendAll(browser, kHead);
        std::string answer = readUntilClosed(browser);
        if (!answer.empty()) ++answered;
    }
    stealing = false;
    thief.join();
    EXPECT_GE(stolen, 1);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        Socket browser = served.listener.connect();
        sendAll(browser, kHead);
        EXPECT_EQ(readUntilClosed(browser), "got /main.php ");
    }
    EXPECT_EQ(served.failures(), 0);
    EXPECT_FALSE(served.pool_.failure());
}

// Out of descriptors, accept waits a moment and goes on: it says so once for
// the burst, and every connection of the burst is served as the ones before
// it give their descriptors back.
TEST(ConnectionPool, OutOfDescriptorsAcceptWaitsAndGoesOn) {
    TestSupport::Watchdog watchdog("accepts out of descriptors", std::chrono::seconds(30));
    ServedPool served(PoolLimits{4, std::chrono::seconds(30)});
    constexpr int kBurst = 24;
    std::vector<Socket> browsers;
    for (int i = 0; i < kBurst; ++i) browsers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    testing::internal::CaptureStdout();
    // A few descriptors past those open now: the burst cannot all be taken.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    // The free numbers below it taken too, so that the limit leaves exactly
    // the few above it.
    std::vector<Socket> holes;
    for (;;) {
        Socket filler(::dup(served.listener.stopFd()));
        if (!filler.valid() || filler.fd() > highest) break;
        holes.push_back(std::move(filler));
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    few.rlim_cur = static_cast<rlim_t>(highest) + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::getsockname(served.listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    for (auto& browser : browsers)
        EXPECT_EQ(::connect(browser.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (auto& browser : browsers) sendAll(browser, kHead);
    std::vector<std::string> answers;
    for (auto& browser : browsers) answers.push_back(readUntilClosed(browser));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(answers, std::vector<std::string>(kBurst, "got /main.php "));
    EXPECT_EQ(out, "accept: Too many open files; new connections wait until some are free\n");
    EXPECT_EQ(served.failures(), 0);
}
