// The browser's connections on their way in: one event loop accepts them and
// gathers each one's request head, and only a connection whose head is in
// takes one of the connection threads, which serves it. The Runtime owns the
// pool; the concurrency block in Runtime.h says what these threads do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Sync.h"
#include "KoL/HttpLowlevel.h"

namespace TarnwickServer {

// A browser connection whose request head has come in whole (or past the
// head's size limits, or cut short by the browser's end of the stream): the
// bytes read so far go with it, to be read first.
struct ArrivedConnection {
    KoL::HttpLowlevel::Socket socket;
    std::string bytes;
    bool ended = false;  // the browser's end of the stream came after the bytes
};

// What the pool does with the connections of one listening socket.
struct PoolLimits {
    std::size_t maxThreads = 64;
    // A head not in by then (counted from the accept) is given up on.
    std::chrono::milliseconds headTime{30000};
};

// The event loop (one thread) waits on the listening socket and on every
// connection whose head is still coming: an idle browser connection costs a
// descriptor and a few bytes, never a thread. A whole head goes to an idle
// connection thread; another one is started while fewer than the limit exist,
// and past that the head waits in line. A connection that closes before its
// first byte (a port probe, a speculative connection) is closed without a
// word; one whose head fails (the deadline, a failed read) is reported with
// its "recverror " line and closed. When descriptors or memory run short,
// accept waits a moment and goes on; the console says so once a burst.
class ConnectionPool {
public:
    using Serve = std::function<void(ArrivedConnection)>;
    ConnectionPool(Serve serve, PoolLimits limits);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Serves the connections of the (non-blocking) listening socket until
    // stopFd becomes readable; returns at once. Both stay open until stop.
    // An accept that fails for good (not for want of descriptors, memory or
    // a connection to take) ends the serving and calls `failed`.
    void start(int listenerFd, int stopFd, std::function<void()> failed);
    // Waits for the threads to end, once stopFd is readable; connections
    // still in line are closed unserved.
    void stop();
    // The failure of accept that ended the serving, if any.
    std::exception_ptr failure();

private:
    void gatherHeads(int listenerFd, int stopFd);
    void serveArrived();
    // Puts the connection in line for a connection thread (on the loop's
    // thread only).
    void handOn(ArrivedConnection connection);
    void fail(const char* what);

    Serve serve_;
    const PoolLimits limits_;
    KoL::Sync::Channel<ArrivedConnection> arrived_;
    std::atomic<bool> stopping_{false};
    // Idle connection threads less the heads in line for one: below zero,
    // another thread is wanted.
    std::atomic<long> spare_{0};
    std::mutex threadsMutex_;
    std::jthread loop_;
    std::vector<std::jthread> threads_;
    // Guarded by threadsMutex_.
    std::function<void()> failed_;
    std::exception_ptr failure_;
};

}  // namespace TarnwickServer
