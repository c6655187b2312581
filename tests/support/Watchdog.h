// A bound on a test whose own waits are bounded: a time-out test that waits
// for a read, a write or a hand-off to give up. Should the code under test
// ignore its time-out, the wait would last until the test program's own
// time-out many minutes later; the watchdog ends the program after a few
// seconds instead, naming what was still waiting.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "Core/Sync.h"

namespace TestSupport {

class Watchdog {
public:
    Watchdog(std::string what, std::chrono::milliseconds limit = std::chrono::seconds(5));
    ~Watchdog();  // the test is done in time: the watchdog goes quietly
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    KoL::Sync::Channel<bool> done_;
    std::thread thread_;
};

}  // namespace TestSupport
