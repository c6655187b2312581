// The parsers of the game-data update: they cut the downloaded sources (the
// other client's tab data files and two published user scripts) into the
// records that the cache files hold. Pure text work; GameDataUpdate calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KoL/Util.h"

namespace HardcodedGameStuff {

// One row of a tab data file: its fields, empty ones included.
using TabRow = std::vector<std::string>;
// The records of the cache files are ordered (key, value) text pairs.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

using KoL::Util::splitLines;
// Whether the pattern matches anywhere in the line.
bool lineMatches(const std::string& pattern, const std::string& line);

// The rows of a tab data text: the header line dropped, empty lines and lines
// that begin with "#" skipped, the rest cut at every tab. The empty text is no
// tab data file and fails.
std::vector<TabRow> tabDataRows(const std::string& text);

// Items: a description row (id, name) from itemdescs.txt, a count row
// (lower-cased name, value) from fullness.txt or spleenhit.txt.
struct ItemDescRow {
    long long id = 0;
    std::string name;
    friend bool operator==(const ItemDescRow&, const ItemDescRow&) = default;
};
struct ItemCountRow {
    std::string key;
    long long value = 0;
    friend bool operator==(const ItemCountRow&, const ItemCountRow&) = default;
};

std::optional<ItemDescRow> parseItemDescRow(const TabRow& fields);
std::optional<ItemCountRow> parseItemCountRow(const TabRow& fields);
// One record per description row: ("name", ..), ("id", ..) and, when the count
// rows know the name, ("fullness", ..) and ("spleen", ..).
std::vector<TextPairs> buildItemRecords(const std::vector<ItemDescRow>& descriptions,
                                        const std::vector<ItemCountRow>& fullness,
                                        const std::vector<ItemCountRow>& spleen);
// The name the items file must hold before it is written.
inline const std::string itemCheckName = "Orcish Frat House blueprints";

// Recipes: the product and its ("type", ..) and ("ingredients", ..) or
// ("ingredient", ..) pairs.
using Recipe = std::pair<std::string, TextPairs>;
std::optional<Recipe> parseRecipeRow(const TabRow& fields);

// Semi-rare encounter names from the other client's main source file.
std::vector<std::string> extractSemirares(const std::string& text);
inline const std::string semirareCheckName = "All The Rave";

// Choice-spoiler records: ("choice number", digits), ("spoilers", printed list).
std::vector<TextPairs> extractChoiceSpoilers(const std::string& text);

// Pulverize groups: each group name with its item ids.
using PulverizeGroup = std::pair<std::string, std::vector<long long>>;
// Fails when the source has no single group-name line or holds a group-list
// entry without a leading group number.
std::vector<PulverizeGroup> extractPulverizeGroups(const std::string& text);

}  // namespace HardcodedGameStuff
