#include "TarnwickServer/ConnectionPool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
constexpr int kEventsPerWait = 256;
// The timer of the deadlines goes off on steps of this.
constexpr std::chrono::milliseconds kTimerStep{20};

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

}  // namespace

// The event loop's own state: the connections it waits on, by descriptor,
// and their deadlines in the order they were accepted (all heads get the
// same time, so that order is the order of their deadlines). Every idle
// connection thread waits in the one epoll set; the kernel wakes one of them
// per event (the one that waited last, whose caches are warmest), which
// then does the loop's work under the loop's lock. Descriptors are watched
// edge-triggered (a connection's once, and again after each read that
// leaves its head short), so that one event wakes one thread: each is read
// (or accepted from) until it has nothing more.
class HeadGathering {
public:
    // A connection whose head is still coming.
    struct Incoming {
        Socket socket;
        std::string bytes;
        std::uint64_t serial = 0;
        bool watched = false;  // in the epoll set
    };

    // The epoll set with the listener, the stop and the timer in it; an
    // IOError when it cannot be made.
    HeadGathering(int listenerFd, int stopFd, const PoolLimits& limits);

    // Waits as long as it takes for the next whole head; nothing once the
    // stop is readable. A failure to wait or to accept for good is raised as
    // an IOError naming the call. Any number of threads wait here at once.
    std::optional<ArrivedConnection> next();

private:
    void watch(int fd, std::uint32_t events, int op);
    void handle(const epoll_event& event);
    void acceptAll();
    void readFrom(int fd);
    void giveUpLate(Clock::time_point now);
    void armTimer();
    void wakeForMore();
    void keep(Socket socket);
    Incoming* find(int fd);
    void close(int fd);  // closing it leaves the epoll set

    const int listenerFd_, stopFd_;
    const PoolLimits limits_;
    // The timer of the deadlines; and readable while whole heads wait for a
    // thread, so that one more is woken for them.
    Socket set_, timer_, more_;
    std::mutex mutex_;  // guards everything below
    // By descriptor: a slot holds a connection while its socket is valid.
    std::vector<Incoming> connections_;
    std::deque<std::pair<Clock::time_point, std::pair<int, std::uint64_t>>> deadlines_;
    std::deque<ArrivedConnection> whole_;  // heads in, not yet taken by next()
    std::uint64_t nextSerial_ = 0;
    bool listening_ = true;                // false while accept waits out a shortage
    Clock::time_point listenAgainAt_{};
    std::optional<Clock::time_point> timerAt_;  // when the timer is set to go off
    bool shortageTold_ = false;            // reset once the backlog is empty
};

void HeadGathering::watch(int fd, std::uint32_t events, int op) {
    epoll_event event{events, {}};
    event.data.fd = fd;
    if (::epoll_ctl(set_.fd(), op, fd, &event) != 0) throw KoL::IOError(std::string("epoll_ctl: ") + std::strerror(errno));
}

HeadGathering::HeadGathering(int listenerFd, int stopFd, const PoolLimits& limits)
    : listenerFd_(listenerFd),
      stopFd_(stopFd),
      limits_(limits),
      set_(::epoll_create1(EPOLL_CLOEXEC)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      more_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!set_.valid()) throw KoL::IOError(std::string("epoll: ") + std::strerror(errno));
    if (!timer_.valid()) throw KoL::IOError(std::string("timerfd: ") + std::strerror(errno));
    if (!more_.valid()) throw KoL::IOError(std::string("eventfd: ") + std::strerror(errno));
    watch(listenerFd_, EPOLLIN | EPOLLET, EPOLL_CTL_ADD);
    watch(timer_.fd(), EPOLLIN | EPOLLET, EPOLL_CTL_ADD);
    watch(more_.fd(), EPOLLIN | EPOLLET, EPOLL_CTL_ADD);
    // Level-triggered: once readable, every thread that waits sees it.
    watch(stopFd_, EPOLLIN, EPOLL_CTL_ADD);
}

std::optional<ArrivedConnection> HeadGathering::next() {
    epoll_event events[kEventsPerWait];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!whole_.empty()) {
                ArrivedConnection connection = std::move(whole_.front());
                whole_.pop_front();
                if (!whole_.empty()) wakeForMore();
                return connection;
            }
        }
        int ready = ::epoll_wait(set_.fd(), events, kEventsPerWait, -1);
        if (ready < 0 && errno != EINTR) throw KoL::IOError(std::string("epoll_wait: ") + std::strerror(errno));
        // The stop first, so that connections that keep coming do not hide it.
        for (int i = 0; i < ready; ++i)
            if (events[i].data.fd == stopFd_) return std::nullopt;
        std::lock_guard lock(mutex_);
        for (int i = 0; i < ready; ++i) handle(events[i]);
    }
}

void HeadGathering::wakeForMore() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(more_.fd(), &one, sizeof one);
    (void)ignored;
}

// With the lock held.
void HeadGathering::handle(const epoll_event& event) {
    int fd = event.data.fd;
    if (fd == more_.fd()) {
        std::uint64_t count = 0;
        ssize_t ignored = ::read(more_.fd(), &count, sizeof count);
        (void)ignored;
        return;  // the heads are taken at the top of next()
    }
    if (fd == listenerFd_) {
        // Out of descriptors, new connections wait for the timer.
        if (listening_) acceptAll();
        return;
    }
    if (fd != timer_.fd()) {
        if (KoL::runReported(connectionFailureLabel, [&] { readFrom(fd); })) close(fd);  // that connection alone
        return;
    }
    std::uint64_t expirations = 0;
    ssize_t ignored = ::read(timer_.fd(), &expirations, sizeof expirations);
    (void)ignored;
    timerAt_.reset();
    Clock::time_point now = Clock::now();
    KoL::runReported(connectionFailureLabel, [&] { giveUpLate(now); });
    if (!listening_ && now >= listenAgainAt_) {
        // Watched again, the listener reports the connections that wait.
        watch(listenerFd_, EPOLLIN | EPOLLET, EPOLL_CTL_MOD);
        listening_ = true;
    }
    armTimer();
}

// The timer goes off at the first deadline, or when accept is to try again.
void HeadGathering::armTimer() {
    std::optional<Clock::time_point> at;
    if (!deadlines_.empty()) at = deadlines_.front().first;
    if (!listening_ && (!at || listenAgainAt_ < *at)) at = listenAgainAt_;
    if (!at || (timerAt_ && *timerAt_ <= *at)) return;
    // Deadlines close together are given up on in one wake.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
    left = std::max(kTimerStep, (left + kTimerStep - std::chrono::milliseconds(1)) / kTimerStep * kTimerStep);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    if (::timerfd_settime(timer_.fd(), 0, &spec, nullptr) == 0) timerAt_ = *at;
}

void HeadGathering::acceptAll() {
    for (;;) {
        int fd = ::accept4(listenerFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                shortageTold_ = false;  // the burst is over
                return;
            }
            if (isPassing(error)) continue;
            if (!isShortage(error)) throw KoL::IOError(std::string("accept: ") + std::strerror(error));
            // This connection, and those behind it, wait in the backlog
            // until descriptors or memory are given back.
            if (!shortageTold_)
                KoL::Console::line(std::string("accept: ") + std::strerror(error) +
                                   "; new connections wait until some are free");
            shortageTold_ = true;
            listening_ = false;
            listenAgainAt_ = Clock::now() + kShortageWait;
            armTimer();
            return;
        }
        // A connection that cannot be kept (no memory for it) is closed
        // alone; accepting goes on.
        if (KoL::runReported(connectionFailureLabel, [&] { keep(Socket(fd)); })) close(fd);
    }
}

HeadGathering::Incoming* HeadGathering::find(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= connections_.size()) return nullptr;
    Incoming& slot = connections_[static_cast<std::size_t>(fd)];
    return slot.socket.valid() ? &slot : nullptr;
}

void HeadGathering::close(int fd) {
    if (Incoming* incoming = find(fd)) *incoming = Incoming{};
}

void HeadGathering::keep(Socket socket) {
    int fd = socket.fd();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint64_t serial = nextSerial_++;
    deadlines_.emplace_back(Clock::now() + limits_.headTime, std::make_pair(fd, serial));
    armTimer();
    if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(static_cast<std::size_t>(fd) + 1);
    connections_[static_cast<std::size_t>(fd)] = Incoming{std::move(socket), {}, serial, false};
    // A browser sends its head as soon as it is connected, so the head is
    // often in already: then it goes on at once, without a turn of the loop.
    readFrom(fd);
}

// Reads until the socket has nothing more (then it is watched for the next
// bytes, once), the head is whole or the browser's end of the stream comes.
// A connection handed on is not taken out of the epoll set: it fired once
// and is left disabled there until its socket is closed. One that ends
// before its head is whole is dropped here, with its line: no request of
// it is carried out, and it takes no thread.
void HeadGathering::readFrom(int fd) {
    Incoming* incoming = find(fd);
    if (!incoming) return;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                reportUnreadRequest(KoL::HttpLowlevel::ReadError::misc(std::string("recv: ") + std::strerror(errno)));
                return close(fd);
            }
            watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, incoming->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
            incoming->watched = true;
            return;
        }
        if (n == 0) {
            // Closed before its first byte, nobody asked for anything; after
            // some, a head that never ended is nothing to carry out.
            if (!incoming->bytes.empty())
                reportUnreadRequest(KoL::HttpLowlevel::requestCutShort(
                    "its head stopped after " + std::to_string(incoming->bytes.size()) + " bytes"));
            return close(fd);
        }
        incoming->bytes.append(buffer, static_cast<std::size_t>(n));
        if (KoL::HttpLowlevel::requestHeadComplete(incoming->bytes)) break;
    }
    whole_.push_back(ArrivedConnection{std::move(incoming->socket), std::move(incoming->bytes)});
    *incoming = Incoming{};
}

void HeadGathering::giveUpLate(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
        auto [fd, serial] = deadlines_.front().second;
        deadlines_.pop_front();
        Incoming* incoming = find(fd);
        if (!incoming || incoming->serial != serial) continue;  // handed on already
        reportUnreadRequest(
            KoL::HttpLowlevel::ReadError::misc("the time allowed for reading from the connection ran out"));
        close(fd);
    }
}

ConnectionPool::ConnectionPool(Serve serve, PoolLimits limits) : serve_(std::move(serve)), limits_(limits) {}

ConnectionPool::~ConnectionPool() { stop(); }

void ConnectionPool::start(int listenerFd, int stopFd, std::function<void()> failed) {
    {
        std::lock_guard lock(threadsMutex_);
        failed_ = std::move(failed);
    }
    try {
        gathering_ = std::make_unique<HeadGathering>(listenerFd, stopFd, limits_);
    } catch (const KoL::IOError& e) {
        return fail(e.what());
    }
    std::lock_guard lock(threadsMutex_);
    addThread();
}

void ConnectionPool::addThread() {
    if (stopping_ || threads_.size() >= limits_.maxThreads) return;
    // A thread that cannot be had now is asked for again with the next head.
    KoL::runReported("proxyError Some: ", [&] {
        threads_.push_back(KoL::spawn("proxyError Some: ", [this] { serveHeads(); }));
    });
}

// The head a thread gets from the loop it serves itself, so no other thread
// is woken on a request's way; while it serves, the loop goes on in the
// threads still waiting in it (one is started when none is left).
void ConnectionPool::serveHeads() {
    for (;;) {
        std::optional<ArrivedConnection> connection;
        ++waiting_;
        std::exception_ptr failure =
            KoL::runReported("proxyError Some: ", [&] { connection = gathering_->next(); });
        --waiting_;
        if (failure && !stopping_) fail(KoL::describe(failure));
        if (!connection) return;  // the stop, or a loop that cannot go on
        if (waiting_ == 0) {
            std::lock_guard lock(threadsMutex_);
            addThread();
        }
        if (!stopping_) serve_(std::move(*connection));
    }
}

void ConnectionPool::fail(const std::string& what) {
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
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace TarnwickServer
