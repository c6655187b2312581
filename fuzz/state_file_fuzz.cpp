// State files as they may be found on disk: damaged ones fail with an
// exception the loader reports, and whatever reads is written (with or
// without the final newline) to a text that reads back to the same map.
#include <stdexcept>

#include "FuzzSupport.h"
#include "State.h"

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(Fuzz::bytesOf(data, size));
    KoL::StringMap map;
    try {
        map = State::parseStateText("fuzzed", text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::string written = KoL::Printed::show(map);
    FUZZ_CHECK(State::parseStateText("fuzzed", written) == map);
    FUZZ_CHECK(State::parseStateText("fuzzed", written + "\n") == map);
    return 0;
}
