/*
 * Supplies scripts with cached game data, the player's status and inventory, and version strings.
 * Each registration binds a closure to the request record; when a script calls it, the closure
 * gets its data as C++ values first and only then builds Lua tables from them with the push
 * helpers. Problems in the data are thrown as exceptions, which LoggedRawHost turns into Lua
 * errors for the functions registered raw. Item records are parsed once and shared through the
 * session's cell, while the other cache files are read again on every call.
 */
#include "Lua/GameData.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "KoL/Api.h"
#include "KoL/Http.h"
#include "KoL/Network.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "Lua/Api.h"
#include "Lua/ScriptRun.h"
#include "Platform.h"

namespace Lua {

namespace LM = Scripting::LuaModded;
using KoL::RefType;
using KoL::UserError;
using KoL::Printed::readExact;
using KoL::Printed::show;

namespace {

const std::string semiraresFile = "cache/data/semirares";
const std::string choiceSpoilersFile = "cache/data/choice-spoilers";
const std::string pulverizeGroupsFile = "cache/data/pulverize-groups";
const std::string recipesFile = "cache/data/recipes";
// The two error messages in ItemDataLookups spell this path out, so a change here has to be made
// there as well.
const std::string itemsFile = "cache/data/items";

// A linear scan that returns the first match. An absent key gives nullopt, which callers can tell
// apart from a key whose value is empty.
std::optional<std::string> valueOf(const ItemRecord& record, const std::string& key) {
    for (const auto& [k, v] : record)
        if (k == key) return v;
    return std::nullopt;
}

// Ids and counts as Lua integers where they fit, as Lua numbers otherwise.
void pushWholeNumber(LuaState L, long long value) {
    // The range test has to come before the cast, because narrowing would change a value that
    // doesn't fit. Where LuaInteger is 32 bits wide, 7 goes as an integer and 3000000000 as a
    // number.
    if (value >= std::numeric_limits<LM::LuaInteger>::min() && value <= std::numeric_limits<LM::LuaInteger>::max())
        LM::pushinteger(L, static_cast<LM::LuaInteger>(value));
    else
        LM::pushnumber(L, static_cast<LM::LuaNumber>(value));
}

// Reads the whole file and parses its printed form as a T. The argument what completes the error
// text, as in "cache/data/semirares does not hold a list of texts". A failure to read the file
// passes through unchanged.
template <class T>
T readCacheValue(const std::string& path, const char* what) {
    std::string text = readCacheFile(path);
    auto value = readExact<T>(text);
    if (!value) throw UserError(path + " does not hold " + what);
    return std::move(*value);
}

// The status answer, read as `read` reads it. Only a status that is not at
// hand comes from the game (this read asks for it, or waits for the load
// after the last page fetch): only then is the read a wait outside that
// restarts the script's clock, so a loop over the status at hand is the
// script's own time.
template <class F>
auto readStatus(LuaState L, const RefType& ref, F read) {
    // Declared outside the condition so that a started wait lasts until read has returned; inside
    // the if it would end before the question to the game was even asked.
    std::optional<LM::OutsideWait> waiting;
    if (!KoL::Api::statusAtHand(ref)) waiting.emplace(L);
    return read(ref);
}

}  // namespace

// ---------------------------------------------------------------------------
// Item-data cache

ItemDataLookups::ItemDataLookups(std::vector<ItemRecord> records) : records_(std::move(records)) {}

// The index is built on the first lookup. The lock covers both building and searching, since runs
// that share the session's cached object can arrive here at the same time. The result is a copy,
// so it stays valid after the lock is released.
std::optional<ItemRecord> ItemDataLookups::byId(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    if (!idIndex_) {
        std::map<std::int32_t, std::size_t> index;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            auto text = valueOf(records_[i], "id");
            std::optional<std::int32_t> key = text ? readExact<std::int32_t>(*text) : std::nullopt;
            if (!key) throw UserError("cache/data/items: item record without an integer \"id\": " + show(records_[i]));
            // With id 7 in records 0 and 3, the index ends up holding 7 -> 3.
            index[*key] = i;  // a later record replaces an earlier one
        }
        // Stored only once every record has passed. A bad record throws before this point, leaving
        // idIndex_ empty, so the next call tries again instead of searching half an index.
        idIndex_ = std::move(index);
    }
    auto it = idIndex_->find(id);
    if (it == idIndex_->end()) return std::nullopt;
    return records_[it->second];
}

// Works like byId with its own index under the same mutex. The name must match exactly, case
// included, and a later record with the same name wins.
std::optional<ItemRecord> ItemDataLookups::byName(const std::string& name) const {
    std::lock_guard lock(mutex_);
    if (!nameIndex_) {
        std::map<std::string, std::size_t> index;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            auto key = valueOf(records_[i], "name");
            if (!key) throw UserError("cache/data/items: item record without a \"name\": " + show(records_[i]));
            index[*key] = i;
        }
        nameIndex_ = std::move(index);
    }
    auto it = nameIndex_->find(name);
    if (it == nameIndex_->end()) return std::nullopt;
    return records_[it->second];
}

std::shared_ptr<const ItemDataLookups> loadItemDataCache(const RefType& ref) {
    auto& cell = ref.sessionData()->itemDataCache;
    // Only this function stores into the cell, and only ItemDataLookups.
    if (auto cached = cell.get()) return std::static_pointer_cast<const ItemDataLookups>(cached);
    // Two runs that both find the cell empty both read the file; the later
    // store stays, and both hold the same data.
    auto records = readCacheValue<std::vector<ItemRecord>>(itemsFile, "a list of item records");
    auto lookups = std::make_shared<ItemDataLookups>(std::move(records));
    // Reached only after the file has parsed, so a failed load leaves the cell empty and the next
    // call reads the file again.
    cell.set(lookups);
    return lookups;
}

std::string readCacheFile(const std::string& path) { return Platform::readWholeFile(path); }

// ---------------------------------------------------------------------------
// Builders

void pushStringArray(LuaState L, const std::vector<std::string>& texts) {
    // Leaves one new table on top of the stack, with the texts at 1, 2, and so on; an empty list
    // gives an empty table.
    LM::newtable(L);
    LM::LuaInteger i = 0;
    for (const auto& text : texts) {
        LM::pushinteger(L, ++i);
        LM::pushstring(L, text);
        // With key and value pushed, the table sits at -3. settable pops both, which puts the
        // table back on top for the next round.
        LM::settable(L, -3);
    }
}

// Leaves one table on top of the stack. If a key occurs twice, the later pair overwrites the
// earlier one.
void pushStringMap(LuaState L, const std::vector<std::pair<std::string, std::string>>& pairs) {
    LM::newtable(L);
    for (const auto& [key, value] : pairs) {
        LM::pushstring(L, key);
        LM::pushstring(L, value);
        LM::settable(L, -3);
    }
}

// Pushes exactly one Lua value on success, recursing for arrays and objects. The callers' settable
// at -3 relies on that count, so every case must push one value or throw.
void pushJSONValue(LuaState L, const KoL::Json& value) {
    // Every level holds a table, a key and a value; deep nesting must end in
    // an error here, not in a stack overflow.
    if (!LM::checkstack(L, 3)) throw UserError("JSON value nested too deeply for the Lua stack");
    switch (value.type()) {
    case KoL::Json::value_t::null:
    case KoL::Json::value_t::discarded:
        LM::pushnil(L);
        break;
    case KoL::Json::value_t::boolean:
        LM::pushboolean(L, value.get<bool>());
        break;
    case KoL::Json::value_t::number_integer:
    case KoL::Json::value_t::number_unsigned:
    case KoL::Json::value_t::number_float:
        // All three number kinds go through double, so scripts see whole numbers beyond 2^53
        // rounded to the nearest double.
        LM::pushnumber(L, value.get<double>());
        break;
    case KoL::Json::value_t::string:
        LM::pushstring(L, value.get_ref<const std::string&>());
        break;
    case KoL::Json::value_t::array: {
        LM::newtable(L);
        LM::LuaInteger i = 0;
        for (const auto& element : value) {
            // The index advances for null elements too, so positions are kept: [5, null, 6]
            // becomes t[1] = 5 and t[3] = 6, with t[2] absent.
            LM::pushinteger(L, ++i);
            pushJSONValue(L, element);
            LM::settable(L, -3);  // a nil element stores nothing
        }
        break;
    }
    case KoL::Json::value_t::object:
        LM::newtable(L);
        for (const auto& [name, member] : value.items()) {
            LM::pushstring(L, name);
            pushJSONValue(L, member);
            // A member whose value is null leaves no entry, so a script can't tell it from a
            // missing member.
            LM::settable(L, -3);
        }
        break;
    case KoL::Json::value_t::binary:
        throw UserError("binary JSON value has no Lua form");
    }
}

// ---------------------------------------------------------------------------
// Version check

std::string currentVersion() { return "v" + KoL::Util::versionString; }

// Removes all whitespace, inner whitespace included, then accepts only "v" followed by at least
// one letter, digit, dot or hyphen, at most 99 characters in total. " v1.2\n" gives "v1.2"; "v"
// alone, an empty body or an HTML page gives "?".
std::string versionFromAnswer(const std::string& body) {
    std::string text;
    for (char c : body)
        if (!std::isspace(static_cast<unsigned char>(c))) text += c;
    if (text.size() < 100 && !KoL::Util::getMatches("^(v[0-9A-Za-z.-]+)$", text).empty()) return text;
    return "?";
}

std::string latestVersion(std::shared_ptr<const KoL::HttpLowlevel::WaitInterrupt> interrupt) {
    std::string url = HardcodedGameStuff::urlOnServer(HardcodedGameStuff::updateServerUrl(), "/tarnwick/latest-version");
    auto uri = KoL::Uri::parseAbsolute(url);
    if (!uri) throw UserError("update server address is not an absolute URI: " + show(url));
    return versionFromAnswer(KoL::Http::downloadUrl(*uri, std::move(interrupt)));
}

// ---------------------------------------------------------------------------
// Registration

void register_get_semirare_encounters(LuaState L, const RefType& ref) {
    // The closure keeps this pointer for as long as the function is registered, which is why the
    // request record must outlive the interpreter.
    const RefType* r = &ref;
    registerRawFunction(L, ref, "get_semirare_encounters", [r](LuaState L) -> int {
        return scriptTimedLine(*r, "get_semirare_encounters", [&] {
            auto names = readCacheValue<std::vector<std::string>>(semiraresFile, "a list of texts");
            pushStringArray(L, names);
            return 1;
        });
    });
}

void register_get_inventory_counts(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    registerRawFunction(L, ref, "get_inventory_counts", [r](LuaState L) -> int {
        return scriptTimedLine(*r, "get_inventory_counts", [&] {
            // Read before any table is created, so a failing status read throws with nothing
            // pushed yet.
            auto counts = readStatus(L, *r, KoL::Api::getInventoryCounts);
            LM::newtable(L);
            for (const auto& [id, count] : counts) {
                // The item id is the key and the count the value, so the table is indexed by id
                // and is not a sequence.
                pushWholeNumber(L, id);
                pushWholeNumber(L, count);
                LM::settable(L, -3);
            }
            return 1;
        });
    });
}

void register_get_status_info(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    registerRawFunction(L, ref, "get_status_info", [r](LuaState L) -> int {
        return scriptTimedLine(*r, "get_status_info", [&] {
            KoL::Json status = readStatus(L, *r, [](const RefType& ref) { return KoL::Api::getStatusJSON(ref); });
            pushJSONValue(L, status);
            return 1;
        });
    });
}

void register_get_item_data_by_id(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    registerRawFunction(L, ref, "get_item_data_by_id", [r](LuaState L) -> int {
        return scriptTimedLine(*r, "get_item_data_by_id", [&] {
            auto id = LM::peek<LM::LuaInteger>(L, 1);
            // Returning 0 hands the script no result, which reads as nil in an expression. An
            // unusable argument and an unknown id therefore look the same to it, and neither
            // raises an error.
            if (!id) return 0;
            // The temporary shared pointer keeps the lookups alive through the call, and byId
            // returns a copy, so record doesn't depend on the cache afterwards.
            auto record = loadItemDataCache(*r)->byId(*id);
            if (!record) return 0;
            pushStringMap(L, *record);
            return 1;
        });
    });
}

void register_get_item_data_by_name(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    registerRawFunction(L, ref, "get_item_data_by_name", [r](LuaState L) -> int {
        return scriptTimedLine(*r, "get_item_data_by_name", [&] {
            auto name = LM::peek<std::string>(L, 1);
            if (!name) return 0;
            auto record = loadItemDataCache(*r)->byName(*name);
            if (!record) return 0;
            pushStringMap(L, *record);
            return 1;
        });
    });
}

void register_get_fallback_choicespoilers(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    registerRawFunction(L, ref, "get_fallback_choicespoilers", [r](LuaState L) -> int {
        return scriptTimedLine(*r, "get_fallback_choicespoilers", [&] {
            auto records = readCacheValue<std::vector<ItemRecord>>(choiceSpoilersFile, "a list of choice-spoiler records");
            // Every record is checked before anything reaches the script.
            std::vector<std::pair<long long, std::vector<std::string>>> choices;
            for (const auto& record : records) {
                auto number = valueOf(record, "choice number");
                if (!number) throw UserError(choiceSpoilersFile + ": record without \"choice number\": " + show(record));
                auto spoilers = valueOf(record, "spoilers");
                if (!spoilers) throw UserError(choiceSpoilersFile + ": record without \"spoilers\": " + show(record));
                auto choice = readExact<long long>(*number);
                if (!choice) throw UserError(choiceSpoilersFile + ": choice number is not an integer: " + show(*number));
                // The spoilers field is itself a printed list inside a text, so it needs a second
                // parse after the one that read the file.
                auto texts = readExact<std::vector<std::string>>(*spoilers);
                if (!texts) throw UserError(choiceSpoilersFile + ": spoilers are not a list of texts: " + show(*spoilers));
                choices.emplace_back(*choice, std::move(*texts));
            }
            LM::newtable(L);
            for (const auto& [choice, texts] : choices) {
                pushWholeNumber(L, choice);
                pushStringArray(L, texts);
                LM::settable(L, -3);  // a repeated choice keeps its last record
            }
            return 1;
        });
    });
}

void register_get_pulverize_groups(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    registerRawFunction(L, ref, "get_pulverize_groups", [r](LuaState L) -> int {
        return scriptTimedLine(*r, "get_pulverize_groups", [&] {
            using Group = std::pair<std::string, std::vector<long long>>;
            auto groups = readCacheValue<std::vector<Group>>(pulverizeGroupsFile, "a list of pulverize groups");
            // The result is a sequence in file order. A group "a" with items 5 and 9 becomes {
            // label = "a", items = { [5] = true, [9] = true } }.
            LM::newtable(L);
            LM::LuaInteger i = 0;
            for (const auto& [label, items] : groups) {
                LM::pushinteger(L, ++i);
                LM::newtable(L);
                LM::pushstring(L, label);
                LM::setfield(L, -2, "label");
                LM::newtable(L);
                for (long long id : items) {
                    pushWholeNumber(L, id);
                    // Ids are stored as keys so that a script can test membership with items[id];
                    // an id listed twice collapses into one entry.
                    LM::pushboolean(L, true);
                    LM::settable(L, -3);
                }
                LM::setfield(L, -2, "items");
                // By now both setfield calls have popped their values, leaving the outer table,
                // the index and the finished group, so -3 is the outer table again.
                LM::settable(L, -3);
            }
            return 1;
        });
    });
}

void register_get_current_tarnwick_version(LuaState L, const RefType&) {
    LM::registerTyped<LM::ImportNoneToText>(L, "get_current_tarnwick_version", [] { return currentVersion(); });
}

void register_get_latest_tarnwick_version(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportNoneToText>(L, "get_latest_tarnwick_version", [L, r] {
        LM::OutsideWait waiting(L);  // a question to the update server
        return latestVersion(KoL::Network::boundsOf(r->connection().serverConnection).interrupt);
    });
}

void register_get_recipes(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportNoneToText>(L, "get_recipes", [r] {
        // Hands over the file's text as it stands, without the parse the other cache files get, so
        // its format isn't checked here.
        return scriptTimedLine(*r, "get_recipes", [] { return readCacheFile(recipesFile); });
    });
}

}  // namespace Lua
