#include "TarnwickServer/ConnectionPool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Core/Errors.h"
#include "Core/Threads.h"

namespace TarnwickServer {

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

}  // namespace TarnwickServer
