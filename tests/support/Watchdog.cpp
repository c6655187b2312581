/*
 * A thread waits on a channel for the destructor's value; if none comes within the limit, it ends
 * the whole process.
 */
#include "support/Watchdog.h"

#include <cstdlib>

#include "Core/Console.h"

namespace TestSupport {

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit)
    : thread_([this, what = std::move(what), limit] {
          if (done_.takeFor(limit)) return;
          KoL::Console::errorLine("watchdog: " + what + " still waits after " + std::to_string(limit.count()) +
                                  " ms; its time-out was not kept");
          // Runs no destructors, which could block on the stuck wait.
          std::_Exit(EXIT_FAILURE);
      }) {}

Watchdog::~Watchdog() {
    done_.put(true);
    thread_.join();
}

}  // namespace TestSupport
