// The printed notation read from any text, as the kinds the state files, the
// turn logs and the caches hold. The first byte picks the kind; the rest is
// the text. Whatever reads prints to a text that reads back to the same
// value, and a value read from the front of a text is the value that the
// part it used reads to on its own.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Core/Printed.h"
#include "FuzzSupport.h"

using namespace KoL::Printed;

namespace {

template <class T>
void checkReadsBack(const T& value) {
    auto again = readExact<T>(show(value));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == value);
}

template <class T>
void checkKind(std::string_view text) {
    if (auto value = readExact<T>(text)) checkReadsBack(*value);
    if (auto leading = readLeading<T>(text)) {
        checkReadsBack(leading->first);
        std::string_view used = text.substr(0, text.size() - leading->second.size());
        auto alone = readExact<T>(used);
        FUZZ_CHECK(alone.has_value());
        FUZZ_CHECK(*alone == leading->first);
    }
}

using Texts = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text = Fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 16) {
    case 0: checkKind<std::string>(text); break;
    case 1: checkKind<long long>(text); break;
    case 2: checkKind<std::int32_t>(text); break;
    case 3: checkKind<unsigned long long>(text); break;
    case 4: checkKind<bool>(text); break;
    case 5: checkKind<std::vector<std::string>>(text); break;
    case 6: checkKind<Texts>(text); break;
    case 7: checkKind<Pairs>(text); break;
    case 8: checkKind<std::optional<Pairs>>(text); break;
    case 9: checkKind<std::pair<std::string, KoL::UtcTime>>(text); break;
    case 10: checkKind<KoL::ZonedTime>(text); break;
    case 11: checkKind<KoL::UtcTime>(text); break;
    case 12: checkKind<std::optional<long long>>(text); break;
    case 13: checkKind<std::optional<std::optional<std::string>>>(text); break;
    case 14: checkKind<std::tuple<long long, std::optional<Texts>, bool>>(text); break;
    default: checkKind<std::map<long long, std::vector<std::optional<std::int16_t>>>>(text); break;
    }
    return 0;
}
