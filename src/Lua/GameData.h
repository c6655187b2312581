// The game data that scripts read: the cache files under cache/data (items
// through the per-session item-data cache, recipes, semi-rares, choice
// spoilers, pulverize groups), the api.php status and inventory, and the
// version check; plus the builders of Lua tables from host data. The script
// runner (Lua.cpp) registers the script functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Json.h"
#include "KoL/HttpLowlevel.h"
#include "KoL/UtilTypes.h"
#include "Scripting/LuaModded.h"

namespace Lua {

using Scripting::LuaModded::LuaState;

// One element of cache/data/items: ("name", ..), ("id", ..) and, when known,
// ("fullness", ..) and ("spleen", ..); every value a text.
using ItemRecord = std::vector<std::pair<std::string, std::string>>;

// The item lookups of one session entry (SessionDataType::itemDataCache),
// over the records of one complete read of the items file. Each map is built
// on its first lookup; page and chat workers may look up at the same time.
struct ItemDataLookups : KoL::ItemDataCache {
    explicit ItemDataLookups(std::vector<ItemRecord> records);

    // Fails when a record has no "id" that reads as an integer.
    std::optional<ItemRecord> byId(std::int32_t id) const;
    // Exact comparison; fails when a record has no "name".
    std::optional<ItemRecord> byName(const std::string& name) const;

private:
    std::vector<ItemRecord> records_;
    mutable std::mutex mutex_;
    mutable std::optional<std::map<std::int32_t, std::size_t>> idIndex_;  // id -> last record with it
    mutable std::optional<std::map<std::string, std::size_t>> nameIndex_;
};

// The lookups of the request's session entry, reading cache/data/items the
// first time. Only a file that read whole as item records is kept: a missing
// or unreadable file fails, and the next call reads the file again.
std::shared_ptr<const ItemDataLookups> loadItemDataCache(const KoL::RefType& ref);

// The whole text of a cache file such as "cache/data/recipes" (relative to the
// working directory); fails (IOError) when it cannot be read.
std::string readCacheFile(const std::string& path);

// Builders: each leaves one new value on the stack top.
void pushStringArray(LuaState L, const std::vector<std::string>& texts);
void pushStringMap(LuaState L, const std::vector<std::pair<std::string, std::string>>& pairs);
// null -> nil, numbers -> Lua numbers, arrays and objects -> tables (members
// in order). Nested too deep for the Lua stack: fails, never overflows.
void pushJSONValue(LuaState L, const KoL::Json& value);

// "v" followed by the program's version text.
std::string currentVersion();
// The version text published on the update server, or "?" when its answer
// does not look like a version. Downloads on every call.
// The interrupt, when given, is that of the server the script runs in.
std::string latestVersion(std::shared_ptr<const KoL::HttpLowlevel::WaitInterrupt> interrupt);
// The test of latestVersion on a downloaded answer.
std::string versionFromAnswer(const std::string& body);

// Registration of the script functions of this module.
void register_get_semirare_encounters(LuaState L, const KoL::RefType& ref);
void register_get_inventory_counts(LuaState L, const KoL::RefType& ref);
void register_get_status_info(LuaState L, const KoL::RefType& ref);
void register_get_item_data_by_id(LuaState L, const KoL::RefType& ref);
void register_get_item_data_by_name(LuaState L, const KoL::RefType& ref);
void register_get_fallback_choicespoilers(LuaState L, const KoL::RefType& ref);
void register_get_pulverize_groups(LuaState L, const KoL::RefType& ref);
void register_get_current_tarnwick_version(LuaState L, const KoL::RefType& ref);
void register_get_latest_tarnwick_version(LuaState L, const KoL::RefType& ref);
void register_get_recipes(LuaState L, const KoL::RefType& ref);

}  // namespace Lua
