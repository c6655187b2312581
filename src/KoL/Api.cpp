/*
 * Gets the game's api.php answer and turns it into JSON values. loadApiStatus fetches the text and
 * checks that it parses to an object, but hands on the raw text. The readers do not call it
 * themselves: they take the text from the record's readstatus through statusObject and parse it
 * again on each call. Both sides share parseGameJson, so a text accepted at loading is decoded by
 * the same rules when it is read.
 */
#include "KoL/Api.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Connection.h"
#include "KoL/Util.h"

namespace KoL::Api {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned long code;
        // The lead byte fixes the length and gives the top bits of the code. Starting at C2 shuts
        // out C0 and C1, which could only begin overlong two-byte forms, so the range check
        // further down needs no case for length 2.
        if (byte >= 0xC2 && byte <= 0xDF) length = 2, code = byte & 0x1F;
        else if (byte >= 0xE0 && byte <= 0xEF) length = 3, code = byte & 0x0F;
        else if (byte >= 0xF0 && byte <= 0xF4) length = 4, code = byte & 0x07;
        else return false;
        // A character cut off by the end of the text is invalid; the check also keeps the loop
        // below from reading past the end.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // These cases can only be told from the finished code: E0 80 80 gives 0, which is below
        // 0x800 and so overlong; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000,
        // past the last character.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // A byte from 80 up becomes two: E9 gives C0 | 3 = C3 and 80 | 29 = A9. The lead is C2
            // or C3 in every case, which is what utf8ToLatin1 looks for on the way back.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// Back to the bytes of a Latin-1 text: every character up to U+00FF becomes
// its byte; a character beyond (only a \u escape can make one) stays UTF-8.
std::string utf8ToLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Expects valid UTF-8. C2 and C3 are never continuation bytes, so a match here is the
        // start of a character up to U+00FF: C3 A9 gives (3 << 6) | 29 = E9. Bytes of longer
        // characters fall to the else branch one at a time and are copied as they are.
        if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size()) {
            out += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Rebuilds the value recursively, since texts can sit at any depth. Numbers, booleans and null
// hold no text and come back unchanged.
Json latin1Texts(const Json& value) {
    if (value.is_string()) return utf8ToLatin1(value.get_ref<const std::string&>());
    if (value.is_array()) {
        Json array = Json::array();
        for (const auto& element : value) array.push_back(latin1Texts(element));
        return array;
    }
    if (value.is_object()) {
        Json object = Json::object();
        // Member names are turned back too, so a look-up by name compares the game's own bytes.
        for (const auto& [key, member] : value.items()) object[utf8ToLatin1(key)] = latin1Texts(member);
        return object;
    }
    return value;
}

Json statusObject(const RefType& ref) {
    Json status = parseGameJson(ref.readstatus()(ref));
    if (!status.is_object()) throw std::runtime_error("the api.php status is not a JSON object");
    return status;
}

long long wholeCount(const Json& count, const std::string& itemId) {
    if (count.is_number_integer()) {
        // An unsigned value above the largest long long would turn negative in the conversion
        // below, so it is refused first.
        if (count.is_number_unsigned() && count.get<unsigned long long>() >
                                              static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            throw std::runtime_error("inventory count of item " + itemId + " is too large");
        return count.get<long long>();
    }
    if (count.is_number_float()) {
        double value = std::trunc(count.get<double>());
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well. The bound 9.2e18 lies just under 2^63 (about 9.22e18), beyond which the cast would
        // be undefined. A count of 2.9 has become 2 by now, and -2.9 has become -2.
        if (!(value >= -9.2e18 && value <= 9.2e18))
            throw std::runtime_error("inventory count of item " + itemId + " is out of range");
        return static_cast<long long>(value);
    }
    if (count.is_string()) return Util::read_e<long long>(count.get_ref<const std::string&>(), "Integer");
    throw std::runtime_error("inventory count of item " + itemId + " is neither a number nor a string: " +
                             Util::excerpt(count.dump()));
}

}  // namespace

// One request asks for both parts, so a single answer serves getStatusJSON and getInventoryJSON.
std::string apiStatusPath() {
    return "/api.php?what=status,inventory&for=tarnwick+" + Util::versionString + "+by+Velmoor&format=json";
}

Json parseGameJson(const std::string& text) {
    if (isValidUtf8(text)) return parseJson(text);
    // Widening each byte to a character makes the text valid UTF-8 for the parser; latin1Texts
    // then undoes it in the parsed texts. A lone byte E9 is parsed as C3 A9 and ends as E9 again.
    return latin1Texts(parseJson(latin1ToUtf8(text)));
}

std::string loadApiStatus(const RefType& ref) {
    std::string text = Connection::nochangeRawGetPage(apiStatusPath(), ref);
    // Stays false when parsing throws one of the two caught kinds, so broken JSON and JSON of
    // another form, such as an array, end in the same page error. Failures of the fetch itself
    // happen before the try and pass through.
    bool isObject = false;
    try {
        isObject = parseGameJson(text).is_object();
    } catch (const Json::exception&) {
    } catch (const UserError&) {  // nested too deeply to use
    }
    if (isObject) return text;
    Console::line("API status,inventory returned:\n  ===\n\n" + text + "\n\n  ===\n\n");
    throw ConnectionException::pageError("api returned: " + Util::excerpt(text));
}

Json getStatusJSON(const RefType& ref) { return statusObject(ref).at("status"); }

bool statusAtHand(const RefType& ref) {
    const SessionData& session = ref.sessionData();
    // The session pointer may be null and is tested before its cache is read; without a session
    // the answer is false.
    return session != nullptr && session->statusCache.get().text.has_value();
}

Json getInventoryJSON(const RefType& ref) { return statusObject(ref).at("inventory"); }

std::vector<std::pair<long long, long long>> getInventoryCounts(const RefType& ref) {
    // Held in a local because items() only refers to the object, which has to outlive the loop.
    Json inventory = getInventoryJSON(ref);
    if (!inventory.is_object()) throw std::runtime_error("the api.php inventory is not a JSON object");
    std::vector<std::pair<long long, long long>> counts;
    counts.reserve(inventory.size());
    // One unreadable item id or count fails the whole call; no partial list is returned.
    for (const auto& [key, count] : inventory.items())
        counts.emplace_back(Util::read_e<long long>(key, "Integer"), wholeCount(count, key));
    return counts;
}

}  // namespace KoL::Api
