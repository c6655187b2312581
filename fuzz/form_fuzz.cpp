// Form data both ways. Whatever pairs a text decodes to encode to a text that
// decodes to the same pairs; pairs of any bytes (the input cut at NUL bytes
// into names and values) survive the same trip, and as the query of a page
// address they read back from the address.
#include "FuzzSupport.h"
#include "KoL/Util.h"
#include "Lua/Api.h"

using KoL::Params;

namespace {

Params pairsOf(std::string_view bytes) {
    Params pairs;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t nul = bytes.find('\0', start);
        pieces.emplace_back(bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    for (std::size_t i = 0; i < pieces.size(); i += 2)
        pairs.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : "");
    return pairs;
}

void checkRoundTrip(const Params& pairs) {
    FUZZ_CHECK(KoL::Util::decodeFormData(KoL::Util::encodeFormData(pairs)) == pairs);
}

}  // namespace

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = Fuzz::bytesOf(data, size);
    checkRoundTrip(KoL::Util::decodeFormData(text));

    Params pairs = pairsOf(text);
    checkRoundTrip(pairs);
    auto uri = Lua::composeQueryUri("/place.php", pairs);
    FUZZ_CHECK(uri.has_value());
    FUZZ_CHECK(uri->path == "/place.php");
    FUZZ_CHECK(KoL::Util::getQueryParams(*uri) == pairs);
    return 0;
}
