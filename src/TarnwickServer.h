// The local server the browser talks to, as the main program starts it:
// runproxyserver runs a Runtime (TarnwickServer/Runtime.h) on the port until
// it fails or the terminal interrupts it. The parts of the server sit in
// TarnwickServer/: the responses, the route choice, the sessions, the
// browser connection, the connection pool and the runtime that owns them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "TarnwickServer/Handler.h"

namespace TarnwickServer {

// The failure that ends the server when the terminal interrupts it.
class InterruptedError : public std::runtime_error {
public:
    InterruptedError() : std::runtime_error("user interrupt (SIGINT)") {}
};

// Runs the server on the port that `portText` names (parsePort) until
// it fails or is interrupted (InterruptedError); everything it started is
// stopped and joined before the failure reaches the caller.
[[noreturn]] void runproxyserver(const Handler& pageHandler, const Handler& chatHandler,
                                 const std::optional<std::string>& portText);
// The port of TARNWICK_PORT's text: a whole number from 1 to 65535, 18481
// when unset or empty; anything else fails, naming the variable.
inline constexpr const char* portVariable = "TARNWICK_PORT";
std::uint16_t parsePort(const std::optional<std::string>& portText);

// Makes SIGINT stop the running server with an InterruptedError.
void installInterruptHandler();

}  // namespace TarnwickServer
