// JSON answers of the game, in either character set. A value that reads
// writes out (for a UTF-8 answer) to a text that reads back equal, is copied
// without trouble at the depth the reader allows, and a text member holds
// exactly the bytes the game sent.
#include <nlohmann/json.hpp>

#include "Core/Errors.h"
#include "FuzzSupport.h"
#include "KoL/Api.h"

using Json = nlohmann::ordered_json;

namespace {

bool isUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

std::optional<Json> parsed(const std::string& text) {
    try {
        return KoL::Api::parseGameJson(text);
    } catch (const Json::exception&) {
    } catch (const KoL::UserError&) {  // nested too deeply
    }
    return std::nullopt;
}

// A JSON text member of the bytes, with nothing in them that JSON escapes.
std::string plainBytes(std::string_view bytes) {
    std::string out;
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') out += c;
    return out;
}

}  // namespace

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(Fuzz::bytesOf(data, size));
    if (auto value = parsed(text)) {
        Json copy = *value;
        FUZZ_CHECK(copy == *value);
        if (isUtf8(text)) {
            auto again = parsed(value->dump());
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(*again == *value);
        }
    }

    std::string bytes = plainBytes(text);
    auto member = parsed("{\"name\":\"" + bytes + "\",\"keys\":{\"" + bytes + "\":1}}");
    FUZZ_CHECK(member.has_value());
    FUZZ_CHECK(member->at("name") == bytes);
    FUZZ_CHECK(member->at("keys").contains(bytes));
    return 0;
}
