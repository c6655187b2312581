/*
 * Changes a request's five variable maps in place inside its cell, reads and writes single maps as
 * printed text files, and turns three of the maps into JSON and back. The cell operations first
 * get past a missing cell and an unloaded store, then pick a map by scope name, all within one
 * modify call. File reading and writing never touch the cell; they take or return a plain map. The
 * JSON functions work on a copy of the store and use the session map's character, ascension number
 * and day to label what is saved and to decide what may be restored, so those three keys must be
 * set first.
 */
#include "State.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "KoL/Util.h"
#include "Platform.h"

namespace State {

using KoL::StateType;
using KoL::Printed::show;

// ---------------------------------------------------------------------------
// The store

namespace {
// The result refers into the optional passed in, so it must not outlive that optional or the
// modify call that lent it.
StateType& loadedStore(std::optional<StateType>& store) {
    if (!store) throw std::logic_error("the state store is not loaded for this request");
    return *store;
}

// Names are matched exactly, case included. An unknown one throws before the caller has changed a
// map.
KoL::ScopeMap& scopeMap(StateType& state, const std::string& scope) {
    if (scope == "request") return state.request;
    if (scope == "session") return state.session;
    if (scope == "character") return state.character;
    if (scope == "ascension") return state.ascension;
    if (scope == "day") return state.day;
    throw KoL::DataError("unknown state scope " + show(scope));
}

KoL::Sync::Cell<std::optional<StateType>>& cellOf(const StateCell& cell) {
    if (!cell) throw std::logic_error("the request has no state cell");
    return *cell;
}

// The whole store as it stands; fails when it is not loaded.
StateType currentStore(const StateCell& cell) {
    // The local keeps the fetched store alive while loadedStore's reference into it is copied out.
    auto store = cellOf(cell).get();
    return loadedStore(store);
}
}  // namespace

void insertState(const StateCell& cell, const std::string& scope, const std::string& key, const std::string& value) {
    // Finding the map and assigning happen in one modify call, so no other change to the cell can
    // fall between them. A value already under the key is replaced.
    cellOf(cell).modify([&](std::optional<StateType>& store) { scopeMap(loadedStore(store), scope)[key] = value; });
}

void deleteState(const StateCell& cell, const std::string& scope, const std::string& key) {
    cellOf(cell).modify([&](std::optional<StateType>& store) { scopeMap(loadedStore(store), scope).erase(key); });
}

std::optional<std::string> lookupState(const StateCell& cell, const std::string& scope, const std::string& key) {
    // The return type is spelled out because the two returns, nullopt and a string, would not
    // deduce to one type. The value is copied out, so nothing refers to the map once modify
    // returns.
    return cellOf(cell).modify([&](std::optional<StateType>& store) -> std::optional<std::string> {
        const StringMap& map = scopeMap(loadedStore(store), scope);
        auto found = map.find(key);
        if (found == map.end()) return std::nullopt;
        return found->second;
    });
}

void resetFightState(const StateCell& cell) {
    cellOf(cell).modify([&](std::optional<StateType>& store) {
        StringMap& day = loadedStore(store).day.edit();
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // steps forward only past a kept key.
        for (auto it = day.begin(); it != day.end();) {
            // 6 is the length of the prefix with its dot: "fight.round" is removed, while "fight"
            // and "fights" stay.
            if (it->first.compare(0, 6, "fight.") == 0)
                it = day.erase(it);
            else
                ++it;
        }
    });
}

// ---------------------------------------------------------------------------
// State files

namespace {
// State file names are built from character names, which come from the game;
// anything that could leave the state folder is refused.
void checkFileName(const std::string& name) {
    if (!KoL::Util::isPlainFileName(name))
        throw KoL::DataError("not a plain state file name: " + show(name));
}
}  // namespace

// One printed map and then nothing or a single newline, as the writer leaves it.
StringMap parseStateText(const std::string& name, const std::string& text) {
    // Yields the map together with whatever text follows it, which the next check inspects.
    auto read = KoL::Printed::readLeading<StringMap>(text);
    if (!read) throw std::runtime_error("state file " + name + " does not hold a printed map");
    // A second newline or a trailing space is already refused, so a file with leftover text fails
    // instead of being read in part.
    if (!read->second.empty() && read->second != "\n")
        throw std::runtime_error("state file " + name + " has " + show(KoL::Util::excerpt(read->second)) +
                                 " after its map");
    return std::move(read->first);
}

StringMap readStateFile(const std::string& name) {
    // The name must pass before it becomes part of a path.
    checkFileName(name);
    auto text = Platform::readFileIfExists(KoL::Util::dataFilePath("state", name));
    if (!text) {
        KoL::Console::line("State file " + name + " does not already exist.");
        return {};
    }
    return parseStateText(name, *text);
}

void writeStateFile(const std::string& name, const StringMap& map) {
    checkFileName(name);
    // The name is appended directly, so this relies on the folder text ending in a separator.
    std::string folder = KoL::Util::dataDirectory("state");
    Platform::atomicWriteFile(folder + name, folder, show(map));
}

// ---------------------------------------------------------------------------
// JSON form

namespace {
using KoL::Json;

struct SessionKeys {
    std::string character, ascension, day;
};

SessionKeys sessionKeys(const StateType& state) {
    auto get = [&](const char* key) {
        auto found = state.session.find(key);
        if (found == state.session.end())
            throw std::runtime_error(std::string("the session state has no ") + show(std::string(key)));
        // The auto return type drops the reference, so each key is a copy that does not depend on
        // the state's lifetime.
        return found->second;
    };
    SessionKeys keys;
    keys.character = get("character");
    keys.ascension = get("ascension number");
    keys.day = get("day");
    return keys;
}

// The whole text must be a number: "12" gives 12, while "12x" throws with an excerpt of the text.
long long sessionNumber(const std::string& key, const std::string& text) {
    if (auto number = KoL::Util::readExact<long long>(text)) return *number;
    throw std::runtime_error("the session's " + show(key) + " is not a whole number: " +
                             show(KoL::Util::excerpt(text)));
}

// An object whose every member is an object of strings.
void checkShape(const Json& value) {
    if (!value.is_object()) throw std::runtime_error("the stored state is not a JSON object");
    for (const auto& [name, member] : value.items()) {
        if (!member.is_object())
            throw std::runtime_error("the stored state's member " + show(std::string(name)) + " is not an object");
        for (const auto& [inner, text] : member.items())
            if (!text.is_string())
                throw std::runtime_error("the stored state's member " + show(std::string(name)) + "." +
                                         show(std::string(inner)) + " is not a string");
    }
}

// Expects a value that checkShape has accepted, since get_ref throws on a member that is not a
// string. The result points into the JSON value and lives only as long as it.
const std::string& member(const Json& object, const std::string& name, const std::string& where) {
    auto found = object.find(name);
    if (found == object.end())
        throw std::runtime_error("the stored state lacks " + show(where + "." + name));
    return found->template get_ref<const std::string&>();
}

const Json& level(const Json& value, const std::string& name) {
    auto found = value.find(name);
    if (found == value.end()) throw std::runtime_error("the stored state lacks " + show(name));
    return *found;
}

// The map is held as printed text inside a JSON string, so it is parsed a second time here, and
// text left over after the map is a failure.
StringMap storedMap(const Json& object, const std::string& where) {
    const std::string& text = member(object, "state", where);
    if (auto map = KoL::Util::readExact<StringMap>(text)) return *map;
    throw std::runtime_error("the stored " + where + " state is not one printed map");
}

}  // namespace

Json stateToJSON(const StateCell& cell) {
    // One copy serves the whole function, so the labels and the maps come from the same moment.
    StateType state = currentStore(cell);
    SessionKeys keys = sessionKeys(state);
    // Reading the number and writing it again gives one spelling: a session value of "007" is
    // stored as "7", the form the loader builds for its day comparison.
    std::string ascension = std::to_string(sessionNumber("ascension number", keys.ascension));
    std::string day = std::to_string(sessionNumber("day", keys.day));

    Json value = Json::object();
    value["character"] = Json::object();
    value["character"]["name"] = keys.character;
    value["character"]["state"] = show(state.character);
    value["ascension"] = Json::object();
    value["ascension"]["ascension"] = ascension;
    value["ascension"]["state"] = show(state.ascension);
    value["day"] = Json::object();
    // Ascension 12 on day 3 becomes "12-3". The day is stored with its ascension because day
    // numbers repeat from one ascension to the next.
    value["day"]["ascension-day"] = ascension + "-" + day;
    value["day"]["state"] = show(state.day);
    return value;
}

std::vector<std::string> loadStateFromJSON(const StateCell& cell, const Json& value) {
    // Everything below changes this copy, so a throw at any point leaves the cell's store as it
    // was.
    StateType state = currentStore(cell);
    SessionKeys keys = sessionKeys(state);
    KoL::Console::line("loading character state");
    // Must come before the level and member calls, which assume objects holding strings.
    checkShape(value);

    const Json& character = level(value, "character");
    // State of another character is not an error: the empty list tells the caller that nothing was
    // restored, and the cell is not set.
    if (member(character, "name", "character") != keys.character) return {};
    StringMap characterMap = storedMap(character, "character");
    KoL::Console::line("loading ascension state");

    std::vector<std::string> labels;
    long long sessionAscension = sessionNumber("ascension number", keys.ascension);
    const Json& ascension = level(value, "ascension");
    auto storedAscension = KoL::Util::readExact<long long>(member(ascension, "ascension", "ascension"));
    // A stored ascension that does not read as a number counts as a different one, whereas a bad
    // session number throws. Only the character map is then taken; the ascension and day maps keep
    // their present content, and the stored ones are not parsed.
    if (!storedAscension || *storedAscension != sessionAscension) {
        state.character = std::move(characterMap);
        labels = {"skills", "account"};
    } else {
        StringMap ascensionMap = storedMap(ascension, "ascension");
        KoL::Console::line("loading day state");

        long long sessionDay = sessionNumber("day", keys.day);
        const Json& day = level(value, "day");
        const std::string& storedDay = member(day, "ascension-day", "day");
        // With a session at ascension 12, day 4, a stored "12-3" restores the character and
        // ascension maps but leaves the current day map alone. The comparison is of text, so a
        // stored "12-04" would not match either.
        if (storedDay != std::to_string(sessionAscension) + "-" + std::to_string(sessionDay)) {
            state.character = std::move(characterMap);
            state.ascension = std::move(ascensionMap);
            labels = {"ascension flags", "skills", "account"};
        } else {
            // May still throw on a damaged day map, in which case the character and ascension maps
            // are not restored either.
            state.day = storedMap(day, "day");
            state.character = std::move(characterMap);
            state.ascension = std::move(ascensionMap);
            labels = {"day flags", "ascension flags", "skills", "account"};
        }
    }
    // The only write to the cell, reached once every map to be restored has parsed.
    cellOf(cell).set(std::move(state));
    return labels;
}

}  // namespace State
