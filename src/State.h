// The state store of one request (request, session, character, ascension and
// day variables), the state files that keep it between requests, and its JSON
// form for the settings store. Used by the proxy handler, the settings pages,
// the session state loader, the scripting host and the turn-log writer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Core/Json.h"
#include "Core/Printed.h"
#include "KoL/UtilTypes.h"

namespace KoL::Printed {
// A scope prints as its map.
template <>
struct Printer<KoL::ScopeMap> {
    static void print(std::string& out, const KoL::ScopeMap& scope, Pos pos) { printInto(out, *scope, pos); }
};

// The store prints as the tuple of its five maps:
// (fromList [...],fromList [...],fromList [...],fromList [...],fromList [...]).
template <>
struct Printer<KoL::StateType> {
    static void print(std::string& out, const KoL::StateType& state, Pos) {
        out += '(';
        printInto(out, state.request, Pos::Top);
        out += ',';
        printInto(out, state.session, Pos::Top);
        out += ',';
        printInto(out, state.character, Pos::Top);
        out += ',';
        printInto(out, state.ascension, Pos::Top);
        out += ',';
        printInto(out, state.day, Pos::Top);
        out += ')';
    }
};
}  // namespace KoL::Printed

namespace State {

using KoL::StateCell;
using KoL::StringMap;

// The scopes are exactly "request", "session", "character", "ascension" and
// "day". Every operation fails when the cell holds no store or, but for
// resetFightState, when the scope is another name; the store then stays as it was.
void insertState(const StateCell& cell, const std::string& scope, const std::string& key, const std::string& value);
void deleteState(const StateCell& cell, const std::string& scope, const std::string& key);
std::optional<std::string> lookupState(const StateCell& cell, const std::string& scope, const std::string& key);
// Removes every day variable whose key begins with "fight.".
void resetFightState(const StateCell& cell);

// A state file in the data directory's state folder, by its bare name. A
// missing file prints "State file <name> does not already exist." and reads as
// the empty map; a damaged one fails. Names that are not a plain file name
// ("/" or NUL in them, ".", "..", empty) are refused.
StringMap readStateFile(const std::string& name);
// Replaces the file in one step with the printed map and a newline.
void writeStateFile(const std::string& name, const StringMap& map);
// The text of a state file (its name only for the failure texts): one printed
// map and then nothing or a single newline, as the writer leaves it.
StringMap parseStateText(const std::string& name, const std::string& text);

// The character, ascension and day scopes as the settings store keeps them:
// {"character":{"name":..,"state":..},"ascension":{"ascension":..,"state":..},
//  "day":{"ascension-day":..,"state":..}}.
KoL::Json stateToJSON(const StateCell& cell);
// Restores what matches the session's character, ascension number and day,
// and names what it restored ("day flags", "ascension flags", "skills", "account").
std::vector<std::string> loadStateFromJSON(const StateCell& cell, const KoL::Json& value);

}  // namespace State
