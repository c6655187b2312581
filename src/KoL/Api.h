// The game's api.php status: loading it (checked to be one JSON object) and
// reading its "status" and "inventory" members. Called by the page record's
// status read, the chat record, and the scripts' status and inventory
// functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Core/Json.h"
#include "KoL/UtilTypes.h"

namespace KoL::Api {

// The path the status is asked for with.
std::string apiStatusPath();

// The answer of api.php exactly as received; PageErrorException (after a
// console dump of the answer) when it is not one JSON object.
std::string loadApiStatus(const RefType& ref);

// The game's texts are bytes. A status text that is valid UTF-8 is read as
// UTF-8; any other is read as Latin-1, one character per byte, and every
// text in the result is turned back into those bytes. So a text read out of
// the status is always the bytes the game sent, and no answer is refused
// for its character set. Fails as parseJson does; a repeated member name
// reads as RepeatedMember::lastValue.
Json parseGameJson(const std::string& text);

// The member "status" / "inventory" of the status object that readstatus of
// the record gives. Fails when the text is not an object or the member is
// missing or not of the asked-for form.
Json getStatusJSON(const RefType& ref);
Json getInventoryJSON(const RefType& ref);
template <class T>
T getStatusJSON(const RefType& ref) {
    return getStatusJSON(ref).get<T>();
}
template <class T>
T getInventoryJSON(const RefType& ref) {
    return getInventoryJSON(ref).get<T>();
}

// Whether the record's session holds the status answer, so that readstatus
// gives it without asking the game (a page fetch empties it).
bool statusAtHand(const RefType& ref);

// (item id, count) for every inventory member, in the order of the answer.
// A count may be a JSON number (a fraction is cut off towards zero) or a
// string holding an integer.
std::vector<std::pair<long long, long long>> getInventoryCounts(const RefType& ref);

}  // namespace KoL::Api
