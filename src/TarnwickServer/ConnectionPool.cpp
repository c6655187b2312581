#include "TarnwickServer/ConnectionPool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Threads.h"
#include "TarnwickServer/BrowserConnection.h"

namespace TarnwickServer {

namespace {

using Clock = std::chrono::steady_clock;
using KoL::HttpLowlevel::Socket;

// Out of descriptors or memory, accept waits this long before it tries
// again: the connections wait in the listen backlog meanwhile, and the ones
// being served give theirs back.
constexpr auto kShortageWait = std::chrono::milliseconds(50);
// Accepts in a row before the heads that are coming get their turn.
constexpr int kAcceptsPerTurn = 64;
constexpr int kEventsPerWait = 256;

bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// What accept reports of one connection that went wrong on its way in (the
// next one may do), or of a connection another taker got first.
bool isPassing(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// A connection whose head is still coming.
struct Incoming {
    Socket socket;
    std::string bytes;
    std::uint64_t serial = 0;
};

// The event loop's own state: the connections it waits on, by descriptor,
// and their deadlines in the order they were accepted (all heads get the
// same time, so that order is the order of their deadlines).
class HeadGathering {
public:
    HeadGathering(int listenerFd, int stopFd, const PoolLimits& limits,
                  std::function<void(ArrivedConnection)> handOn)
        : listenerFd_(listenerFd), stopFd_(stopFd), limits_(limits), handOn_(std::move(handOn)) {}

    // Runs until the stop; a failure to wait or to accept for good is
    // raised as an IOError naming the call.
    void run();

private:
    void watch(int fd, std::uint32_t events, int op);
    void acceptSome();
    void readFrom(int fd);
    void giveUpLate(Clock::time_point now);
    int waitMillis(Clock::time_point now) const;
    void keep(Socket socket);
    void close(int fd) { connections_.erase(fd); }  // closing it leaves the epoll set

    const int listenerFd_, stopFd_;
    const PoolLimits limits_;
    std::function<void(ArrivedConnection)> handOn_;
    Socket set_;
    std::unordered_map<int, Incoming> connections_;
    std::deque<std::pair<Clock::time_point, std::pair<int, std::uint64_t>>> deadlines_;
    std::uint64_t nextSerial_ = 0;
    bool listening_ = true;                // false while accept waits out a shortage
    Clock::time_point listenAgainAt_{};
    bool shortageTold_ = false;            // reset once the backlog is empty
};

void HeadGathering::watch(int fd, std::uint32_t events, int op) {
    epoll_event event{events, {}};
    event.data.fd = fd;
    if (::epoll_ctl(set_.fd(), op, fd, &event) != 0) throw KoL::IOError(std::string("epoll_ctl: ") + std::strerror(errno));
}

void HeadGathering::run() {
    set_ = Socket(::epoll_create1(EPOLL_CLOEXEC));
    if (!set_.valid()) throw KoL::IOError(std::string("epoll: ") + std::strerror(errno));
    watch(listenerFd_, EPOLLIN, EPOLL_CTL_ADD);
    watch(stopFd_, EPOLLIN, EPOLL_CTL_ADD);
    epoll_event events[kEventsPerWait];
    for (;;) {
        int ready = ::epoll_wait(set_.fd(), events, kEventsPerWait, waitMillis(Clock::now()));
        if (ready < 0 && errno != EINTR) throw KoL::IOError(std::string("epoll_wait: ") + std::strerror(errno));
        // The stop first, so that connections that keep coming do not hide it.
        for (int i = 0; i < ready; ++i)
            if (events[i].data.fd == stopFd_) return;
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenerFd_)
                acceptSome();
            else if (KoL::runReported(connectionFailureLabel, [&] { readFrom(fd); }))
                close(fd);  // that connection alone
        }
        Clock::time_point now = Clock::now();
        KoL::runReported(connectionFailureLabel, [&] { giveUpLate(now); });
        if (!listening_ && now >= listenAgainAt_) {
            watch(listenerFd_, EPOLLIN, EPOLL_CTL_MOD);
            listening_ = true;
        }
    }
}

int HeadGathering::waitMillis(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (!deadlines_.empty()) next = deadlines_.front().first;
    if (!listening_ && (!next || listenAgainAt_ < *next)) next = listenAgainAt_;
    if (!next) return -1;
    if (*next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

void HeadGathering::acceptSome() {
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
        int fd = ::accept4(listenerFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) shortageTold_ = false;  // the burst is over
            if (isPassing(error)) {
                if (error == EAGAIN || error == EWOULDBLOCK) return;
                continue;
            }
            if (!isShortage(error)) throw KoL::IOError(std::string("accept: ") + std::strerror(error));
            // This connection, and those behind it, wait in the backlog
            // until descriptors or memory are given back.
            if (!shortageTold_)
                KoL::Console::line(std::string("accept: ") + std::strerror(error) +
                                   "; new connections wait until some are free");
            shortageTold_ = true;
            watch(listenerFd_, 0, EPOLL_CTL_MOD);
            listening_ = false;
            listenAgainAt_ = Clock::now() + kShortageWait;
            return;
        }
        // A connection that cannot be kept (no memory for it) is closed
        // alone; accepting goes on.
        if (KoL::runReported(connectionFailureLabel, [&] { keep(Socket(fd)); })) close(fd);
    }
}

void HeadGathering::keep(Socket socket) {
    int fd = socket.fd();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint64_t serial = nextSerial_++;
    deadlines_.emplace_back(Clock::now() + limits_.headTime, std::make_pair(fd, serial));
    connections_.emplace(fd, Incoming{std::move(socket), {}, serial});
    watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
}

void HeadGathering::readFrom(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Incoming& incoming = it->second;
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        reportUnreadRequest(KoL::HttpLowlevel::ReadError::misc(std::string("recv: ") + std::strerror(errno)));
        return close(fd);
    }
    // Closed before its first byte: nobody asked for anything.
    if (n == 0 && incoming.bytes.empty()) return close(fd);
    incoming.bytes.append(buffer, static_cast<std::size_t>(n));
    if (n > 0 && !KoL::HttpLowlevel::requestHeadComplete(incoming.bytes)) return;
    ArrivedConnection arrived{std::move(incoming.socket), std::move(incoming.bytes), n == 0};
    ::epoll_ctl(set_.fd(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(it);
    handOn_(std::move(arrived));
}

void HeadGathering::giveUpLate(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
        auto [fd, serial] = deadlines_.front().second;
        deadlines_.pop_front();
        auto it = connections_.find(fd);
        if (it == connections_.end() || it->second.serial != serial) continue;  // handed on already
        reportUnreadRequest(
            KoL::HttpLowlevel::ReadError::misc("the time allowed for reading from the connection ran out"));
        close(fd);
    }
}

}  // namespace

ConnectionPool::ConnectionPool(Serve serve, PoolLimits limits) : serve_(std::move(serve)), limits_(limits) {}

ConnectionPool::~ConnectionPool() { stop(); }

void ConnectionPool::start(int listenerFd, int stopFd, std::function<void()> failed) {
    std::lock_guard lock(threadsMutex_);
    failed_ = std::move(failed);
    loop_ = KoL::spawn("proxyError Some: ", [this, listenerFd, stopFd] {
        HeadGathering gathering(listenerFd, stopFd, limits_,
                                [this](ArrivedConnection connection) { handOn(std::move(connection)); });
        try {
            gathering.run();
        } catch (const KoL::IOError& e) {
            fail(e.what());
        }
    });
}

// When more heads wait than threads are idle, another thread is started (up
// to the limit); a thread that cannot be had leaves the head in line for one
// that can.
void ConnectionPool::handOn(ArrivedConnection connection) {
    arrived_.put(std::move(connection));
    if (--spare_ >= 0) return;
    std::lock_guard lock(threadsMutex_);
    if (threads_.size() >= limits_.maxThreads) return;
    KoL::runReported("proxyError Some: ", [&] {
        threads_.push_back(KoL::spawn("proxyError Some: ", [this] { serveArrived(); }));
        ++spare_;
    });
}

void ConnectionPool::serveArrived() {
    while (auto connection = arrived_.next()) {
        if (!stopping_) serve_(std::move(*connection));
        ++spare_;
    }
}

void ConnectionPool::fail(const char* what) {
    std::function<void()> failed;
    {
        std::lock_guard lock(threadsMutex_);
        if (!failure_) failure_ = std::make_exception_ptr(KoL::IOError(what));
        failed = failed_;
    }
    if (failed) failed();
}

std::exception_ptr ConnectionPool::failure() {
    std::lock_guard lock(threadsMutex_);
    return failure_;
}

void ConnectionPool::stop() {
    stopping_ = true;
    std::jthread loop;
    {
        std::lock_guard lock(threadsMutex_);
        loop = std::move(loop_);
    }
    if (loop.joinable()) loop.join();
    // No head is handed on any more; what is still in line is closed.
    arrived_.close();
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace TarnwickServer
