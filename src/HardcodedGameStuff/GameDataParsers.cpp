/*
 * Turns the text of data tables and of page scripts into records. Tables go through tabDataRows
 * and then a row parser, which gives nothing for a row it cannot use; buildItemRecords joins the
 * parsed item rows by lower-cased name. Script text is split into lines, narrowed to a block where
 * one is needed, and searched with patterns. Unusable table rows and choice lines are skipped,
 * while the pulverize extraction throws on entries it cannot read. No state is kept between calls.
 */
#include "HardcodedGameStuff/GameDataParsers.h"

#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "Core/Printed.h"
#include "KoL/Util.h"

namespace HardcodedGameStuff {

using KoL::Printed::show;
using KoL::Util::getMatches;

bool lineMatches(const std::string& pattern, const std::string& line) {
    return !getMatches(pattern, line).empty();
}

namespace {

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// stay as they are. Names and count keys both pass through here, so they meet in the same form.
std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The lines of a block: from the first line that matches `first` up to, not
// including, the first line from there on (the first line itself included)
// that matches `end`; to the end of the text when none does. No first line,
// no block.
std::vector<std::string> blockLines(const std::vector<std::string>& lines, const std::string& first,
                                    const std::string& end) {
    std::vector<std::string> block;
    std::size_t i = 0;
    while (i < lines.size() && !lineMatches(first, lines[i])) ++i;
    // The index is not moved between the two loops, so a block whose first line also matches the
    // end pattern comes out empty.
    for (; i < lines.size() && !lineMatches(end, lines[i]); ++i) block.push_back(lines[i]);
    return block;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
}

long long itemIdFromDigits(const std::string& digits) {
    long long value = 0;
    // from_chars reports a value too large for the type instead of wrapping, so an oversized item
    // id throws here, unlike an oversized group number.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        throw std::runtime_error("pulverize groups: item id out of range: " + digits);
    return value;
}

// The group number is a 32-bit number: longer digit runs wrap around.
std::int32_t groupNumberFromDigits(const std::string& digits) {
    // The sum is unsigned because signed overflow would be undefined. "4294967297" becomes 1, and
    // "4294967295" becomes -1 on return, which equals no group position.
    std::uint32_t value = 0;
    for (char c : digits) value = value * 10u + static_cast<std::uint32_t>(c - '0');
    return static_cast<std::int32_t>(value);
}

// Braces and parentheses are written as bracket expressions, which every ERE
// engine reads as literal characters.
const std::string semirarePattern = "[{] *\"(.*)\", *SEMIRARE *[}]";
// Matches the text "});", the end of both blocks that extractPulverizeGroups reads.
const std::string scriptBlockEnd = "[}][)];";

// The fields of a line are the groups of the successive matches of
// "([^\t]*)\t" in the line with one tab appended: the pieces between tabs,
// empty ones included. Cut directly, as a search per field would cost more
// than the rest of the update's parsing together.
TabRow tabFields(const std::string& line) {
    TabRow fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            // What follows the last tab is a field too, so there is at least one: "a" and a tab
            // give "a" and an empty field.
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

std::vector<TabRow> tabDataRows(const std::string& text) {
    std::vector<std::string> lines = splitLines(text);
    if (lines.empty()) throw std::runtime_error("loadTabDataFile: empty data file");
    std::vector<TabRow> rows;
    // The first line is skipped whatever it holds. A text with that line alone gives no rows, but
    // no error either.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == '#') continue;
        rows.push_back(tabFields(line));
    }
    return rows;
}

std::optional<ItemDescRow> parseItemDescRow(const TabRow& fields) {
    // The id comes from the first field and the name from the fourth, so a shorter row cannot be
    // used.
    if (fields.size() < 4) return std::nullopt;
    auto id = KoL::Util::readExact<long long>(fields[0]);
    if (!id) return std::nullopt;
    return ItemDescRow{*id, fields[3]};
}

std::optional<ItemCountRow> parseItemCountRow(const TabRow& fields) {
    if (fields.size() < 2) return std::nullopt;
    auto value = KoL::Util::readExact<long long>(fields[1]);
    if (!value) return std::nullopt;
    return ItemCountRow{lowerCased(fields[0]), *value};
}

std::vector<TextPairs> buildItemRecords(const std::vector<ItemDescRow>& descriptions,
                                        const std::vector<ItemCountRow>& fullness,
                                        const std::vector<ItemCountRow>& spleen) {
    // The first row of a key decides, as a search in file order would.
    auto firstByKey = [](const std::vector<ItemCountRow>& rows) {
        std::unordered_map<std::string, long long> values;
        // emplace leaves an existing key alone; assigning through the index operator would let the
        // last row win.
        for (const auto& row : rows) values.emplace(row.key, row.value);
        return values;
    };
    auto fullnessByKey = firstByKey(fullness);
    auto spleenByKey = firstByKey(spleen);

    std::vector<TextPairs> records;
    records.reserve(descriptions.size());
    // One record for each description, in their order, with repeated names kept. A name without a
    // fullness or spleen row gets no such pair rather than a zero.
    for (const auto& [id, name] : descriptions) {
        TextPairs record{{"name", name}, {"id", show(id)}};
        std::string key = lowerCased(name);
        if (auto it = fullnessByKey.find(key); it != fullnessByKey.end())
            record.emplace_back("fullness", show(it->second));
        if (auto it = spleenByKey.find(key); it != spleenByKey.end()) record.emplace_back("spleen", show(it->second));
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<Recipe> parseRecipeRow(const TabRow& fields) {
    if (fields.size() < 2) return std::nullopt;
    const std::string& method = fields[1];
    // The size check above keeps this start within the row; with exactly two fields the list is
    // empty.
    std::vector<std::string> ingredients(fields.begin() + 2, fields.end());
    // Ingredients are numbered from 1: a row of "X", "MIX", "a", "b" gives the pairs (1, "a") and
    // (2, "b") under the name "X".
    if (method == "ACOCK" || method == "MIX" || method == "SCOCK") {
        std::vector<std::pair<long long, std::string>> numbered;
        for (std::size_t i = 0; i < ingredients.size(); ++i)
            numbered.emplace_back(static_cast<long long>(i + 1), ingredients[i]);
        return Recipe{fields[0], {{"type", "cocktailcrafting"}, {"ingredients", show(numbered)}}};
    }
    // A still takes exactly one ingredient. With another count, or another method, the row gives
    // no recipe.
    if ((method == "BSTILL" || method == "MSTILL") && ingredients.size() == 1)
        return Recipe{fields[0], {{"type", "still"}, {"ingredient", show(ingredients[0])}}};
    return std::nullopt;
}

std::vector<std::string> extractSemirares(const std::string& text) {
    std::vector<std::string> names;
    // Index 0 of a match is its first group, here the quoted name, not the whole matched text.
    for (const auto& line : splitLines(text))
        for (auto& match : getMatches(semirarePattern, line)) names.push_back(std::move(match.at(0)));
    return names;
}

std::vector<TextPairs> extractChoiceSpoilers(const std::string& text) {
    std::vector<TextPairs> records;
    for (const auto& line : blockLines(splitLines(text), "var advOptions", "[}];")) {
        // The list part is greedy and runs to the last "]," on the line, so brackets inside a
        // spoiler do not cut it short.
        auto matches = getMatches("([0-9]+):(\\[.*\\]),", line);
        if (matches.empty()) continue;
        const auto& groups = matches.front();
        auto spoilers = KoL::Util::readExact<std::vector<std::string>>(groups.at(1));
        // The check for an empty list also protects the step past the first element below.
        if (!spoilers || spoilers->empty()) continue;
        // The first string of the list is left out: 12:["T","a","b"], gives the choice number "12"
        // and the spoilers "a" and "b".
        std::vector<std::string> rest(spoilers->begin() + 1, spoilers->end());
        records.push_back(TextPairs{{"choice number", groups.at(0)}, {"spoilers", show(rest)}});
    }
    return records;
}

std::vector<PulverizeGroup> extractPulverizeGroups(const std::string& text) {
    std::vector<std::string> lines = splitLines(text);

    std::vector<long long> worthless;
    // The block's lines are joined first, so an entry that is broken across two lines is still
    // found.
    for (const auto& match : getMatches("([0-9]+):1", joined(blockLines(lines, "var worthless", scriptBlockEnd))))
        worthless.push_back(itemIdFromDigits(match.at(0)));

    std::vector<std::pair<long long, std::int32_t>> itemGroups;
    for (const auto& entry :
         getMatches("([0-9]+:\\[[0-9,]+\\])", joined(blockLines(lines, "var groupList", scriptBlockEnd)))) {
        // The outer pattern finds whole entries and this one takes the id and only the first
        // number in the brackets: 123:[4,5] puts item 123 in group 4. An entry such as 1:[,2]
        // passes the outer pattern but not this one, and throws.
        auto parts = getMatches("([0-9]+):\\[([0-9]+)", entry.at(0));
        if (parts.empty()) throw std::runtime_error("pulverize groups: unreadable group-list entry " +
                                                 show(KoL::Util::excerpt(entry.at(0))));
        itemGroups.emplace_back(itemIdFromDigits(parts.front().at(0)), groupNumberFromDigits(parts.front().at(1)));
    }

    // Points into lines, which must therefore not change or go away before the names are read
    // below.
    std::vector<const std::string*> nameLines;
    for (const auto& line : lines)
        if (lineMatches("var groupNames", line)) nameLines.push_back(&line);
    // Group numbers are positions in this one list, so with no such line or several the numbering
    // would have no clear meaning.
    if (nameLines.size() != 1)
        throw std::runtime_error("pulverize groups: expected one \"var groupNames\" line, found " +
                                 std::to_string(nameLines.size()));

    std::vector<PulverizeGroup> groups;
    // Counts the names from 0, so the first quoted name collects the items of group 0. Each name
    // gives a group, even one without items, as leaving one out would shift the numbers after it.
    std::int32_t number = 0;
    for (const auto& match : getMatches("\"([^\"]+)\"", *nameLines.front())) {
        PulverizeGroup group{match.at(0), {}};
        // Items keep the order of the group list. One whose number has no name at that position
        // ends up in no group.
        for (const auto& [item, groupNumber] : itemGroups)
            if (groupNumber == number) group.second.push_back(item);
        // These ids come from a list of their own and are added after whatever the group list put
        // here.
        if (group.first == "Worthless") group.second.insert(group.second.end(), worthless.begin(), worthless.end());
        groups.push_back(std::move(group));
        ++number;
    }
    return groups;
}

}  // namespace HardcodedGameStuff
