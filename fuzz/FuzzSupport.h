// What the fuzz targets share: a property that fails stops the run like a
// crash does (libFuzzer then keeps the input), and the console stays quiet.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Core/Console.h"

namespace Fuzz {

[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
    KoL::Console::errorLine(std::string("property does not hold: ") + what + " (" + file + ":" +
                            std::to_string(line) + ")");
    std::abort();
}

// The parsers print their diagnostic lines on standard output; thousands of
// inputs a second would bury libFuzzer's own report, which goes to standard
// error.
inline void quietConsole() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace Fuzz

#define FUZZ_CHECK(condition) ((condition) ? void() : ::Fuzz::propertyFailed(#condition, __FILE__, __LINE__))

// Every target silences the console once, before the first input.
#define FUZZ_QUIET_CONSOLE                                       \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {         \
        ::Fuzz::quietConsole();                                  \
        return 0;                                                \
    }
