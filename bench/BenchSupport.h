// What the benchmarks share: printing through the console writer, medians,
// and one timed page fetch on a new connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Console.h"
#include "support/StagedProxy.h"

namespace Bench {

using Clock = std::chrono::steady_clock;

// A printf-style console line.
[[gnu::format(printf, 1, 2)]] inline void say(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    KoL::Console::line(buffer);
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double elapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// One request on a new connection, timed from before the connect until the
// server has closed it; a page that does not come back whole with a 200 ends
// the run, since its time would mean nothing.
inline double timedFetchMs(int port, const std::string& target, const std::string& cookie) {
    auto start = Clock::now();
    TestSupport::HttpReply reply = TestSupport::httpRequest(port, "GET", target, {{"Cookie", cookie}});
    double ms = elapsedMs(start);
    if (reply.status != 200)
        throw std::runtime_error("GET " + target + " on port " + std::to_string(port) + " gave \"" + reply.statusLine +
                                 "\"");
    return ms;
}

// The page through the road on `port`, checked to be the origin's page and not
// an error page in its place (those come with a 200 too); its size in bytes.
inline std::size_t checkedPageBytes(int port, const std::string& target, const std::string& cookie,
                                    const std::string& mark) {
    TestSupport::HttpReply reply = TestSupport::httpRequest(port, "GET", target, {{"Cookie", cookie}});
    if (reply.status != 200 || reply.body.find(mark) == std::string::npos ||
        reply.body.find("Error:") != std::string::npos)
        throw std::runtime_error("GET " + target + " on port " + std::to_string(port) +
                                 " did not give the page: " + reply.raw.substr(0, 300));
    return reply.body.size();
}

// The game's hashed login through the proxy on `port`, sent to `target`
// ("/login.php", or with a query the origin uses to pick the character).
inline void logIn(int port, const std::string& target, const std::string& name) {
    TestSupport::HttpReply reply =
        TestSupport::httpRequest(port, "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "loginname=" + name + "&password=&secure=1&loggingin=Yup.");
    if (reply.status != 302 || !reply.header("Set-Cookie"))
        throw std::runtime_error("the login of " + name + " gave \"" + reply.statusLine + "\"");
}

}  // namespace Bench
