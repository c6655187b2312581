#include "TarnwickServer.h"

#include <signal.h>

#include <atomic>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Util.h"
#include "TarnwickServer/Runtime.h"

namespace TarnwickServer {

using KoL::Printed::show;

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
    if (!portText) return 18481;
    auto port = KoL::Util::readExact<long long>(*portText);
    if (!port) throw KoL::UserError("TARNWICK_PORT is not a whole number: " + show(*portText));
    if (*port < 0 || *port > 65535) throw KoL::UserError("TARNWICK_PORT is not a TCP port: " + show(*portText));
    return static_cast<std::uint16_t>(*port);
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
    if (interruptPending) runtime.requestStop();
    try {
        runtime.serve(parsePort(portText));
    } catch (...) {
        interruptTarget = nullptr;
        runtime.stop();
        throw;
    }
    interruptTarget = nullptr;
    runtime.stop();
    throw InterruptedError();
}

}  // namespace TarnwickServer
