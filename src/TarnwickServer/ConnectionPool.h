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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KoL/HttpLowlevel.h"

namespace TarnwickServer {

// A browser connection whose request head has come in whole (or past the
// head's size limits): the bytes read so far go with it, to be read first.
struct ArrivedConnection {
    KoL::HttpLowlevel::Socket socket;
    std::string bytes;
};

class HeadGathering;

// What the pool does with the connections of one listening socket.
struct PoolLimits {
    std::size_t maxThreads = 64;
    // A head not in by then (counted from the accept) is given up on.
    std::chrono::milliseconds headTime{30000};
};

// The event loop waits on the listening socket and on every connection
// whose head is still coming: an idle browser connection costs a descriptor
// and a few bytes, never a thread. The idle connection threads wait in the
// loop, and the one woken for a whole head serves it itself; one more is
// started when none is left waiting, while fewer than the limit exist. With
// every thread serving, the loop waits for one to be done. A connection that
// closes before its first byte (a port probe, a speculative connection) is
// closed without a word; one whose head fails (the deadline, a failed read,
// the browser's end of the stream before the head is whole) is reported with
// its "recverror " line and closed, without taking a thread. When
// descriptors or memory run short, accept waits a moment and goes on; the
// console says so once a burst.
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
    // Waits for the threads to end, once stopFd is readable; heads still
    // coming are closed unserved.
    void stop();
    // The failure of accept that ended the serving, if any.
    std::exception_ptr failure();

private:
    void serveHeads();
    void addThread();  // with threadsMutex_ held
    void fail(const std::string& what);

    Serve serve_;
    const PoolLimits limits_;
    std::unique_ptr<HeadGathering> gathering_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> waiting_{0};  // threads waiting in the loop
    std::mutex threadsMutex_;
    std::vector<std::jthread> threads_;
    // Guarded by threadsMutex_.
    std::function<void()> failed_;
    std::exception_ptr failure_;
};

}  // namespace TarnwickServer
