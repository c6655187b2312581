// Work a handler starts and does not wait for, done in order on one thread of
// the server's own: the game-data check of every page request and the
// compression of old logs after a login. The Runtime owns one.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "Core/Threads.h"

namespace TarnwickServer {

class BackgroundWork {
public:
    // Runs the check unless one is already waiting to run.
    void checkGameData(std::function<void()> check);
    void post(std::function<void()> job) { worker_.post(std::move(job)); }
    void stop() { worker_.stop(); }

private:
    std::atomic<bool> checkWaiting_{false};
    KoL::SerialWorker worker_{"background work error: "};
};

}  // namespace TarnwickServer
