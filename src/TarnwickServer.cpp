/*
 * Runs a Runtime on the calling thread and turns SIGINT into its stop: the signal handler finds
 * the running one through an atomic pointer, or leaves a flag for the next.
 */
#include "TarnwickServer.h"

#include <signal.h>

#include <atomic>

#include "Core/Errors.h"
#include "Core/Settings.h"
#include "TarnwickServer/Runtime.h"

namespace TarnwickServer {

namespace {

std::atomic<Runtime*> interruptTarget{nullptr};
std::atomic<bool> interruptPending{false};

void onInterrupt(int) {
    if (Runtime* runtime = interruptTarget.load())
        runtime->requestStop();
    else
        interruptPending = true;
}

}  // namespace

std::uint16_t parsePort(const std::optional<std::string>& portText) {
    return static_cast<std::uint16_t>(KoL::Settings::wholeNumber(portVariable, portText, 18481, 1, 65535));
}

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

void runproxyserver(const Handler& pageHandler, const Handler& chatHandler, const std::optional<std::string>& portText) {
    Runtime runtime(pageHandler, chatHandler, KoL::HttpLowlevel::Timeouts{});
    interruptTarget = &runtime;
    // Checked after the pointer is set: a SIGINT that came earlier found no runtime and left only
    // the flag.
    if (interruptPending) runtime.requestStop();
    try {
        runtime.serve(parsePort(portText));
    } catch (...) {
        // Cleared before the stop, so a later SIGINT sets the flag and does not reach a runtime
        // about to be destroyed.
        interruptTarget = nullptr;
        runtime.stop();
        throw;
    }
    interruptTarget = nullptr;
    runtime.stop();
    // A serve that returns without throwing counts as an interrupt.
    throw InterruptedError();
}

}  // namespace TarnwickServer
