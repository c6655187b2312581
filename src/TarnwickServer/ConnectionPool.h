// The connection threads of the server: long-lived threads that accept the
// browser's connections and serve each one on the thread that accepted it.
// The Runtime owns the pool; the concurrency block in Runtime.h says what
// these threads do.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KoL/HttpLowlevel.h"

namespace TarnwickServer {

// Long-lived threads for browser connections, each accepting its own: an
// idle thread waits on the listening socket, and the one the kernel wakes
// serves what it accepted, so no connection is handed from thread to thread.
// When the last idle thread takes a connection, another one is started while
// fewer than the limit exist; past that, connections wait in the listen
// backlog.
class ConnectionPool {
public:
    using Serve = std::function<void(KoL::HttpLowlevel::Socket)>;
    explicit ConnectionPool(Serve serve);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Serves the connections of the (non-blocking) listening socket until
    // stopFd becomes readable; returns at once. Both stay open until stop.
    // A failing accept ends the serving and calls `failed`.
    void start(int listenerFd, int stopFd, std::function<void()> failed);
    // Waits for the threads to end, once stopFd is readable.
    void stop();
    // The failure of accept that ended the serving, if any.
    std::exception_ptr failure();

private:
    static constexpr std::size_t maxThreads = 64;
    void acceptAndServe(int listenerFd, int stopFd);
    void addThread();  // with threadsMutex_ held

    Serve serve_;
    int listenerFd_ = -1;
    int stopFd_ = -1;
    std::atomic<std::size_t> idle_{0};
    std::mutex threadsMutex_;
    std::vector<std::jthread> threads_;
    // Guarded by threadsMutex_, as are listenerFd_ and stopFd_.
    std::function<void()> failed_;
    std::exception_ptr failure_;
};

}  // namespace TarnwickServer
