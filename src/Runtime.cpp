#include "Runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "KoL/Console.h"
#include "KoL/Errors.h"
#include "KoL/Network.h"
#include "KoL/Threads.h"
#include "LogWriter.h"
#include "Platform.h"

namespace TarnwickServer {

namespace {

// How long a browser may keep each read of its request waiting (the whole
// head has its own bound besides, Timeouts::browserHead), and each write.
constexpr auto kBrowserReadTimeout = std::chrono::seconds(30);
constexpr auto kBrowserWriteTimeout = std::chrono::seconds(60);
// At the end the log lines queued so far get this long to be written.
constexpr auto kLogDrainWait = std::chrono::seconds(2);

KoL::HttpLowlevel::Socket listenOn(std::uint16_t port) {
    KoL::HttpLowlevel::Socket socket = KoL::Network::newTcpSocket();
    int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw KoL::IOError(std::string("setsockopt SO_REUSEADDR: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw KoL::IOError("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    if (::listen(socket.fd(), 128) != 0) throw KoL::IOError(std::string("listen: ") + std::strerror(errno));
    // Several connection threads wait on it: one that finds the connection
    // taken by another must not block (the socket is made non-blocking).
    return socket;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection threads

ConnectionPool::ConnectionPool(Serve serve) : serve_(std::move(serve)) {}

ConnectionPool::~ConnectionPool() { stop(); }

void ConnectionPool::start(int listenerFd, int stopFd, std::function<void()> failed) {
    std::lock_guard lock(threadsMutex_);
    listenerFd_ = listenerFd;
    stopFd_ = stopFd;
    failed_ = std::move(failed);
    addThread();
}

void ConnectionPool::addThread() {
    if (listenerFd_ < 0 || threads_.size() >= maxThreads) return;
    ++idle_;
    threads_.push_back(KoL::spawn("proxyError Some: ", [this, listener = listenerFd_, stop = stopFd_] {
        acceptAndServe(listener, stop);
    }));
}

// Each thread waits on its own epoll set: the listening socket, of which the
// kernel wakes one waiter per connection, and the stop, which wakes them all.
void ConnectionPool::acceptAndServe(int listenerFd, int stopFd) {
    struct Idle {
        std::atomic<std::size_t>& idle;
        ~Idle() { --idle; }
    } counted{idle_};
    KoL::HttpLowlevel::Socket set(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event listening{EPOLLIN | EPOLLEXCLUSIVE, {}}, stopping{EPOLLIN, {}};
    listening.data.fd = listenerFd;
    stopping.data.fd = stopFd;
    // A thread that cannot wait or accept ends the serving: the stop is
    // asked for, and the server throws the failure.
    auto fail = [this](const char* what) {
        std::function<void()> failed;
        {
            std::lock_guard lock(threadsMutex_);
            if (!failure_) failure_ = std::make_exception_ptr(KoL::IOError(std::string(what) + ": " + std::strerror(errno)));
            failed = failed_;
        }
        if (failed) failed();
    };
    if (!set.valid() || ::epoll_ctl(set.fd(), EPOLL_CTL_ADD, listenerFd, &listening) != 0 ||
        ::epoll_ctl(set.fd(), EPOLL_CTL_ADD, stopFd, &stopping) != 0)
        return fail("epoll");
    for (;;) {
        // Both at once, so that connections that keep coming do not hide the
        // stop.
        epoll_event events[2]{};
        int ready = ::epoll_wait(set.fd(), events, 2, -1);
        if (ready < 0 && errno != EINTR) return fail("epoll_wait");
        if (ready <= 0) continue;
        if (events[0].data.fd == stopFd || (ready > 1 && events[1].data.fd == stopFd)) return;
        int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail("accept");
        }
        KoL::HttpLowlevel::Socket accepted(fd);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (--idle_ == 0) {
            std::lock_guard lock(threadsMutex_);
            addThread();
        }
        serve_(std::move(accepted));
        ++idle_;
    }
}

std::exception_ptr ConnectionPool::failure() {
    std::lock_guard lock(threadsMutex_);
    return failure_;
}

void ConnectionPool::stop() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
        listenerFd_ = -1;
    }
    for (auto& thread : threads) thread.join();
}

// ---------------------------------------------------------------------------
// The runtime

Runtime::Runtime(Handler pageHandler, Handler chatHandler)
    : pageHandler_(std::move(pageHandler)),
      chatHandler_(std::move(chatHandler)),
      logChannel_(std::make_shared<KoL::LogChannel>()),
      pool_([this](KoL::HttpLowlevel::Socket socket) { serveConnection(std::move(socket)); }) {
    LogWriter::startLogWriter(logChannel_);
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw KoL::IOError(std::string("pipe: ") + std::strerror(errno));
    LogWriter::log_debug_msg(KoL::RefType::logOnly(logChannel_), "runproxyserver");
}

Runtime::~Runtime() {
    stop();
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

void Runtime::requestStop() noexcept {
    stopRequested_ = true;
    char byte = 1;
    ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
    (void)ignored;
}

void Runtime::serve(std::uint16_t port) {
    listener_ = listenOn(port);
    Platform::platformServerHook();
    database_ = std::make_unique<SessionDatabase>();
    pool_.start(listener_.fd(), wakePipe_[0], [this] { requestStop(); });
    // The connection threads serve; this one waits for the stop, which a
    // failing accept asks for too.
    while (!stopRequested_) {
        pollfd stop{wakePipe_[0], POLLIN, 0};
        int ready = ::poll(&stop, 1, -1);
        if (ready < 0 && errno != EINTR) throw KoL::IOError(std::string("poll: ") + std::strerror(errno));
        if (ready > 0) break;
    }
    if (std::exception_ptr failure = pool_.failure()) std::rethrow_exception(failure);
}

void Runtime::serveConnection(KoL::HttpLowlevel::Socket socket) {
    // Once the browser connection is closed, the interpreters the request's
    // runs took are made again, then its game connections are closed.
    KoL::Network::DeferredCloses closedAfter;
    Lua::InterpreterPreparation::DeferredWakes preparedAfter(interpreters_);
    KoL::HttpLowlevel::Stream browser(std::move(socket), kBrowserReadTimeout, kBrowserWriteTimeout);
    ServerParts parts{*database_, sessions_,    pageTurn_,   chatTurn_,
                      pageHandler_, chatHandler_, logChannel_, background_};
    try {
        handleConnection(parts, browser);
    } catch (const KoL::IOError& e) {
        KoL::Console::line("proxyError IO: " + KoL::describe(e));
    } catch (...) {
        std::string description = KoL::describe(std::current_exception());
        KoL::Console::line("proxyError Some: " + description);
        KoL::Console::errorLine("tarnwick: " + description);
    }
    // A connection thread that failed must not leave its browser waiting.
    KoL::HttpLowlevel::closeConnection(browser);
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Whatever waits on a peer now gives up at once, so every thread comes
    // to its end promptly; then the threads are joined, the last log lines
    // written and the log writer joined with the channel.
    KoL::HttpLowlevel::interruptWaits();
    requestStop();  // the connection threads end on it
    pool_.stop();
    background_.stop();
    sessions_.stopRefreshers();
    LogWriter::drainLogChannel(logChannel_, kLogDrainWait);
    KoL::HttpLowlevel::resumeWaits();
}

}  // namespace TarnwickServer
