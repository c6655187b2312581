// The row rules and extractors of the game-data update, on small texts and on
// the other client's real data files of 2012.
#include "HardcodedGameStuff/GameDataParsers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "Core/Printed.h"

using namespace HardcodedGameStuff;
using KoL::Printed::show;

namespace {

// A file that can't be opened records a failure and gives empty text, and the test goes on from
// there. Binary mode hands the bytes over unchanged, carriage returns included, which the row
// rules care about.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/game-sources/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the row function over the rows of a tab text, header already dropped, and keeps the values
// it returns in file order. A row for which it returns an empty optional is left out without a
// trace, so tests that need to notice a lost row count the expected ones themselves.
template <class RowFunction>
auto parsedRows(const std::string& text, RowFunction rowFunction) {
    // The element type is read off the optional the row function returns, so one helper serves
    // item descriptions, counts and recipes alike.
    std::vector<typename std::invoke_result_t<RowFunction, const TabRow&>::value_type> values;
    for (const auto& row : tabDataRows(text))
        if (auto value = rowFunction(row)) values.push_back(*value);
    return values;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tab data files

TEST(TabDataRows, CutsLinesIntoFields) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<TabRow> rows;
    };
    // The last case traced: the header "1\r" is dropped, "a\tb\r" gives "a" and "b\r", and the
    // line holding just "\r" is not empty, so it becomes a row of one field. The cutter strips no
    // carriage returns; the row functions have to cope with them.
    const Case cases[] = {
        {"header only", "1", {}},
        {"header only with newline", "1\n", {}},
        {"header is dropped even when it looks like a row", "a\tb\nc\n", {{"c"}}},
        {"empty and comment lines skipped", "1\n\n# comment\na\t\tb\nc", {{"a", "", "b"}, {"c"}}},
        {"trailing tab gives an empty last field", "1\na\t\n", {{"a", ""}}},
        {"blank before # is a row", "1\n #x\n", {{" #x"}}},
        {"only tabs", "1\n\t\t\n", {{"", "", ""}}},
        {"carriage returns stay", "1\r\na\tb\r\n\r\n", {{"a", "b\r"}, {"\r"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tabDataRows(c.text), c.rows) << c.name;
}

TEST(TabDataRows, FieldsAreTheMatchesOfTheFieldPattern) {
    // The rows are cut without a search per field; they must stay what the
    // field pattern finds in each line with a tab appended, on any bytes.
    auto patternFields = [](const std::string& line) {
        // The tab appended to the line lets the last field end like the others: "a\t" becomes
        // "a\t\t" and gives "a" and "". A line without any tab gives one field.
        TabRow fields;
        for (auto& match : KoL::Util::getMatches("([^\t]*)\t", line + "\t")) fields.push_back(match.at(0));
        return fields;
    };
    // The explicit length of 5 keeps the zero byte inside the string, which a plain literal would
    // end at. Other lines hold bytes that are not valid UTF-8, so the cutter may not depend on a
    // text encoding.
    const std::string lines[] = {
        "a",       "a\tb",     "\ta",         "a\t",                         "\t\t\t",       " \t \t ",
        "x\r",     "a\tb\r",   "caf\xe9\t\xff", std::string("a\0b\tc", 5), "\t\xc3\xa9\t", "a\t\t\tb",
    };
    // A header goes in front because the first line is dropped unread. None of these lines is
    // empty or starts with #, so each must give exactly one row.
    for (const auto& line : lines)
        EXPECT_EQ(tabDataRows("header\n" + line), std::vector<TabRow>{patternFields(line)}) << show(line);

    for (const char* file : {"itemdescs.txt", "concoctions.txt"}) {
        std::string text = fixture(file);
        std::vector<TabRow> expected;
        auto fileLines = splitLines(text);
        // Starts at 1 to pass over the header. The emptiness test has to come before the look at
        // the first character.
        for (std::size_t i = 1; i < fileLines.size(); ++i)
            if (!fileLines[i].empty() && fileLines[i][0] != '#') expected.push_back(patternFields(fileLines[i]));
        EXPECT_EQ(tabDataRows(text), expected) << file;
    }
}

// Text without a single byte throws, while a lone header line gives an empty list: a caller can
// tell no file from a file without rows.
TEST(TabDataRows, EmptyTextIsAnError) { EXPECT_THROW(tabDataRows(""), std::exception); }

// ---------------------------------------------------------------------------
// Items

TEST(ItemRows, DescriptionRowRules) {
    struct Case {
        TabRow fields;
        std::optional<ItemDescRow> row;
    };
    // The number is the first field and the name the fourth; the two between may be empty and a
    // fifth is ignored. Blanks before the number, a sign and leading zeros are accepted (" 5" is
    // 5, "0012" is 12), but anything left after the digits refuses the row, as in "5 " or "1.5". A
    // carriage return stays part of the name.
    const Case cases[] = {
        {{"1", "868780591", "club.gif", "seal-clubbing club", "seal-clubbing clubs"}, ItemDescRow{1, "seal-clubbing club"}},
        {{"7", "", "", "x"}, ItemDescRow{7, "x"}},
        {{"0012", "d", "i", "n"}, ItemDescRow{12, "n"}},
        {{" 5", "d", "i", "n"}, ItemDescRow{5, "n"}},
        {{"-3", "d", "i", "n"}, ItemDescRow{-3, "n"}},
        {{"7", "d", "i"}, std::nullopt},
        {{"13"}, std::nullopt},
        {{"id", "d", "i", "n"}, std::nullopt},
        {{"5 ", "d", "i", "n"}, std::nullopt},
        {{"1.5", "d", "i", "n"}, std::nullopt},
        {{"7", "d", "i", "name\r"}, ItemDescRow{7, "name\r"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseItemDescRow(c.fields), c.row) << show(c.fields);
}

TEST(ItemRows, CountRowRules) {
    struct Case {
        TabRow fields;
        std::optional<ItemCountRow> row;
    };
    // The name comes out lower-cased because it is the key of the join in buildItemRecords. Fields
    // after the count are ignored. A count that is the last field of a line ending in "\r\n"
    // arrives as "3\r" and is refused, not read as 3.
    const Case cases[] = {
        {{"Hot Wing", "1", "1", "crappy"}, ItemCountRow{"hot wing", 1}},
        {{"Beer", "-2"}, ItemCountRow{"beer", -2}},
        {{"beer"}, std::nullopt},
        {{"beer", "3\r"}, std::nullopt},
        {{"beer", "many"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseItemCountRow(c.fields), c.row) << show(c.fields);
}

TEST(ItemRecords, JoinsCountsByLowerCasedName) {
    // The order of this list is the order of the records, not that of the numbers: 7 comes first.
    // "BEER" is there to find the count kept under "beer" while its record keeps the capitals.
    std::vector<ItemDescRow> descriptions{{7, "x"}, {1, "beer"}, {2, "BEER"}, {3, "pill"}, {4, "snack"}, {5, "plain"}};
    // "beer" stands here twice, and the first count, 1, must win over the later 9.
    std::vector<ItemCountRow> fullness{{"beer", 1}, {"beer", 9}, {"snack", 2}, {"x", 2}};
    std::vector<ItemCountRow> spleen{{"pill", 4}, {"snack", 3}};
    // The pairs come in a fixed order: name, id, then fullness, then spleen. A count the item does
    // not have leaves its pair out, so "plain" has two pairs and "snack" has four.
    std::vector<TextPairs> expected{
        {{"name", "x"}, {"id", "7"}, {"fullness", "2"}},
        {{"name", "beer"}, {"id", "1"}, {"fullness", "1"}},
        {{"name", "BEER"}, {"id", "2"}, {"fullness", "1"}},
        {{"name", "pill"}, {"id", "3"}, {"spleen", "4"}},
        {{"name", "snack"}, {"id", "4"}, {"fullness", "2"}, {"spleen", "3"}},
        {{"name", "plain"}, {"id", "5"}},
    };
    auto records = buildItemRecords(descriptions, fullness, spleen);
    EXPECT_EQ(records, expected);
    EXPECT_EQ(show(std::vector<TextPairs>{records.front()}), R"([[("name","x"),("id","7"),("fullness","2")]])");
}

TEST(ItemRecords, RealSourcesParseAndHoldTheCheckItem) {
    // Every line of four fields or more is an item with a number; the lines of
    // one field are items the file gives no description for.
    auto rows = tabDataRows(fixture("itemdescs.txt"));
    // Counted apart from the parser, so that comparing it with the number of parsed descriptions
    // shows both that no long row was lost and that no short one got in.
    std::size_t described = 0;
    for (const auto& row : rows) {
        if (row.size() < 4) continue;
        ++described;
        EXPECT_TRUE(parseItemDescRow(row).has_value()) << show(row);
    }
    auto descriptions = parsedRows(fixture("itemdescs.txt"), parseItemDescRow);
    EXPECT_EQ(descriptions.size(), described);
    // The count compared above comes from the same file and would agree for a nearly empty one
    // too; this bound catches that.
    EXPECT_GT(descriptions.size(), 5000u);

    for (const char* file : {"fullness.txt", "spleenhit.txt"})
        for (const auto& row : tabDataRows(fixture(file)))
            if (row.size() >= 2) {
                EXPECT_TRUE(parseItemCountRow(row).has_value()) << file << " " << show(row);
            }

    auto records = buildItemRecords(descriptions, parsedRows(fixture("fullness.txt"), parseItemCountRow),
                                    parsedRows(fixture("spleenhit.txt"), parseItemCountRow));
    // Finds the first record of that name, which relies on the name being the first pair. An
    // unknown name gives no pairs, and the comparisons with a full record then fail.
    auto named = [&](const std::string& name) {
        for (const auto& record : records)
            if (record.front().second == name) return record;
        return TextPairs{};
    };
    // Comparing the whole record also says that the check item has neither a fullness nor a spleen
    // pair.
    EXPECT_EQ(named(itemCheckName), (TextPairs{{"name", itemCheckName}, {"id", "2951"}}));
    // The id is taken from the record itself, so this pins the pairs, their order and the
    // fullness, but not the number.
    EXPECT_EQ(named("hot wing"), (TextPairs{{"name", "hot wing"}, {"id", named("hot wing").at(1).second}, {"fullness", "1"}}));
    EXPECT_EQ(named("beastly paste").back(), (std::pair<std::string, std::string>{"spleen", "4"}));
}

// ---------------------------------------------------------------------------
// Recipes

TEST(RecipeRows, MethodRules) {
    // Ingredients are numbered from 1 and stored as printed text, here [(1,"a"),(2,"b")].
    const std::string ab = show(std::vector<std::pair<long long, std::string>>{{1, "a"}, {2, "b"}});
    struct Case {
        TabRow fields;
        std::optional<Recipe> recipe;
    };
    // For the three cocktail methods everything from the third field on is an ingredient: none
    // gives "[]", and an empty field keeps its place, so "a", "", "c" are numbered 1, 2 and 3. A
    // still recipe needs exactly three fields. The method must match to the letter, so "mix", "MIX
    // " and "MIX\r" give no recipe.
    const Case cases[] = {
        {{"drink", "MIX", "a", "b"}, Recipe{"drink", {{"type", "cocktailcrafting"}, {"ingredients", ab}}}},
        {{"drink", "ACOCK", "a", "b"}, Recipe{"drink", {{"type", "cocktailcrafting"}, {"ingredients", ab}}}},
        {{"drink", "SCOCK"}, Recipe{"drink", {{"type", "cocktailcrafting"}, {"ingredients", "[]"}}}},
        {{"drink", "MIX", "a", "", "c"},
         Recipe{"drink", {{"type", "cocktailcrafting"}, {"ingredients", R"([(1,"a"),(2,""),(3,"c")])"}}}},
        {{"drink", "MIX", "a", "b\r"},
         Recipe{"drink", {{"type", "cocktailcrafting"}, {"ingredients", R"([(1,"a"),(2,"b\r")])"}}}},
        {{"gin", "BSTILL", "bottle of \"gin\""}, Recipe{"gin", {{"type", "still"}, {"ingredient", R"("bottle of \"gin\"")"}}}},
        {{"gin", "MSTILL", "x"}, Recipe{"gin", {{"type", "still"}, {"ingredient", "\"x\""}}}},
        {{"gin", "MSTILL", "x", "y"}, std::nullopt},
        {{"gin", "MSTILL"}, std::nullopt},
        {{"drink", "mix", "a"}, std::nullopt},
        {{"drink", "MIX ", "a"}, std::nullopt},
        {{"drink", "MIX\r"}, std::nullopt},
        {{"stew", "COOK", "a", "b"}, std::nullopt},
        {{"drink"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRecipeRow(c.fields), c.recipe) << show(c.fields);
}

TEST(RecipeRows, RealConcoctionsGiveStillAndCocktailRecipes) {
    auto rows = tabDataRows(fixture("concoctions.txt"));
    std::size_t expected = 0;
    for (const auto& row : rows) {
        if (row.size() < 2) continue;
        const std::string& m = row[1];
        // A still row counts only with exactly three fields: product, method and its one
        // ingredient. Cocktail rows count at any length.
        if (m == "ACOCK" || m == "MIX" || m == "SCOCK" || ((m == "BSTILL" || m == "MSTILL") && row.size() == 3))
            ++expected;
    }
    auto recipes = parsedRows(fixture("concoctions.txt"), parseRecipeRow);
    EXPECT_EQ(recipes.size(), expected);
    std::set<std::string> kinds;
    // The first pair of a recipe is its type. The set must hold both kinds, so a parser that
    // dropped all the still rows would fail here as well.
    for (const auto& recipe : recipes) kinds.insert(recipe.second.at(0).second);
    EXPECT_EQ(kinds, (std::set<std::string>{"cocktailcrafting", "still"}));

    auto find = [&](const std::string& name) {
        for (const auto& recipe : recipes)
            if (recipe.first == name) return recipe.second;
        return TextPairs{};
    };
    // The ingredient is printed text within text, so the quotes around the name belong to the
    // value.
    EXPECT_EQ(find("bottle of Calcutta Emerald"), (TextPairs{{"type", "still"}, {"ingredient", "\"bottle of gin\""}}));
    EXPECT_EQ(find("gibson"), (TextPairs{{"type", "cocktailcrafting"},
                                         {"ingredients", R"([(1,"bottle of Calcutta Emerald"),(2,"cocktail onion")])"}}));
    EXPECT_EQ(find("boilermaker").at(1).second, R"([(1,"McMillicancuddy's Special Lager"),(2,"bottle of whiskey")])");
}

// ---------------------------------------------------------------------------
// Semi-rares

TEST(Semirares, EntryPattern) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> names;
    };
    // The match takes in as much of a line as it can: two entries on one line give a single name
    // that runs from the first opening quote to the last closing one. Blanks may be missing, but a
    // tab does not stand in for one. Names are kept as the source spells them, with the
    // backslashes of escaped quotes, and repeats are not merged.
    const Case cases[] = {
        {"plain entry", "  { \"All The Rave\", SEMIRARE },\n", {"All The Rave"}},
        {"no blanks", "{\"A\",SEMIRARE}", {"A"}},
        {"tab before the word", "{ \"A\",\tSEMIRARE }", {}},
        {"other kind", "{ \"A\", ITEM },", {}},
        {"escaped quotes kept", R"({ "The \"Fun\" House", SEMIRARE },)", {R"(The \"Fun\" House)"}},
        {"two entries on one line", R"({ "A", SEMIRARE }, { "B", SEMIRARE },)", {R"(A", SEMIRARE }, { "B)"}},
        {"every occurrence counts", "{ \"A\", SEMIRARE },\n{ \"A\", SEMIRARE },\r\nnothing", {"A", "A"}},
        {"error page", "<html>404 Not Found</html>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extractSemirares(c.text), c.names) << c.name;
}

// ---------------------------------------------------------------------------
// Choice spoilers

TEST(ChoiceSpoilers, BlockAndEntryRules) {
    // Both values are text: the number keeps its leading zeros, and the spoilers are a printed
    // list.
    auto record = [](const std::string& number, const std::vector<std::string>& spoilers) {
        return TextPairs{{"choice number", number}, {"spoilers", show(spoilers)}};
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<TextPairs> records;
    };
    // The first text of an entry is its title and is dropped, so ["Title","go left","go right"]
    // leaves two spoilers and ["only"] leaves none. An entry needs double quotes, a closing comma
    // and a line of its own. The block ends at the first "};", even on its opening line, or at the
    // end of the text. Unlike in the semi-rare names, escapes are undone.
    const Case cases[] = {
        {"three texts give the last two",
         "x\nvar advOptions = {\n  7:[\"Title\",\"go left\",\"go right\"],\n};\n  8:[\"T\",\"after\"],\n",
         {record("7", {"go left", "go right"})}},
        {"one text gives the empty list", "var advOptions={\n007:[\"only\"],\n};", {record("007", {})}},
        {"empty list, single quotes, no comma",
         "var advOptions={\n1:[],\n2:['a','b'],\n3:[\"a\",\"b\"]\n};", {}},
        {"two entries on one line", "var advOptions={\n1:[\"a\",\"b\"], 2:[\"c\",\"d\"],\n};", {}},
        {"start line that ends the block", "var advOptions = {};\n1:[\"a\",\"b\"],\n", {}},
        {"block runs to the end", "var advOptions = {\n1:[\"a\",\"b\"],\n2:[\"c\",\"x\\\\y\"],",
         {record("1", {"b"}), record("2", {"x\\y"})}},
        {"error page", "<html>404</html>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extractChoiceSpoilers(c.text), c.records) << c.name;

    // The file holds the spoiler list printed a second time.
    EXPECT_EQ(show(extractChoiceSpoilers("var advOptions={\n7:[\"T\",\"a \\\"b\\\"\"],\n};")),
              R"([[("choice number","7"),("spoilers","[\"a \\\"b\\\"\"]")]])");
}

// ---------------------------------------------------------------------------
// Pulverize groups

TEST(PulverizeGroups, GroupsFromTheThreeRegions) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<PulverizeGroup> groups;
    };
    const std::string names = "var groupNames = [\"Twinkly\", \"Worthless\"];\n";
    // The first number in an entry's brackets is an index into groupNames, from 0: 5:[1] puts item
    // 5 into "Worthless" and 6:[0] puts item 6 into "Twinkly". The items of the worthless block
    // join the group of that name. Lines of a block are joined with nothing between, so a line
    // ending in "1" before "2:[1]" reads as item 12. A group without items stays in the result
    // with an empty list.
    const Case cases[] = {
        {"worthless second",
         "var worthless = {7:1, 8:1\n});\nvar groupList = {\n5:[1], 6:[0]\n});\n" + names,
         {{"Twinkly", {6}}, {"Worthless", {5, 7, 8}}}},
        {"first group number counts", "var groupList = {\n5:[1,0], 6:[0,1]\n});\n" + names,
         {{"Twinkly", {6}}, {"Worthless", {5}}}},
        {"blocks that end on their first line",
         "var worthless = {7:1});\nvar groupList = {5:[0]});\n" + names, {{"Twinkly", {}}, {"Worthless", {}}}},
        {"two Worthless names", "var worthless = {\n9:1\n});\nvar groupNames = [\"Worthless\",\"Worthless\"];",
         {{"Worthless", {9}}, {"Worthless", {9}}}},
        {"leading zeros", "var groupList = {\n007:[0]\n});\n" + names, {{"Twinkly", {7}}, {"Worthless", {}}}},
        {"lines joined without separator", "var groupList = {\n3:[0], 1\n2:[1]\n});\n" + names,
         {{"Twinkly", {3}}, {"Worthless", {12}}}},
        {"unknown group numbers and blanks left out", "var groupList = {\n5:[7], 6: [0]\n});\n" + names,
         {{"Twinkly", {}}, {"Worthless", {}}}},
        {"empty quoted name shifts the pairing", "var groupNames = [\"\", \"A\"];", {{", ", {}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(extractPulverizeGroups(c.text), c.groups) << c.name;
    // The printed form matters too, since it is what the cache file holds.
    EXPECT_EQ(show(extractPulverizeGroups(cases[0].text)), R"([("Twinkly",[6]),("Worthless",[5,7,8])])");
}

TEST(PulverizeGroups, UnreadableSourcesFail) {
    // No line of group names, two of them, and an entry whose first group number is missing. Each
    // must throw, not give a shorter list, for the exception is what makes the update keep its old
    // file.
    const char* texts[] = {
        "<html>404 Not Found</html>",
        "var groupNames = [\"A\"];\nvar groupNames = [\"B\"];",
        "var groupList = {\n5:[,1]\n});\nvar groupNames = [\"A\"];",
    };
    for (const char* text : texts) EXPECT_THROW(extractPulverizeGroups(text), std::exception) << text;
}
