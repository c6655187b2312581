// How long the game-data update spends parsing: from the downloaded texts to
// the five printed cache texts, network left out. The four tab data files are
// the real ones of 2012; the other client's main source file and the two user
// scripts are generated, at sizes guessed from their formats. Prints the
// median and the fastest run of each part; the last line is the figure for
// the real sources. With a folder
// as second argument the five cache texts are written there, so two builds
// can be compared byte for byte.
//
//   bench_game_data_parsing [sources directory or ""] [output directory] [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Console.h"
#include "Core/Printed.h"
#include "HardcodedGameStuff/GameDataParsers.h"

using namespace HardcodedGameStuff;
using KoL::Printed::show;

namespace {

#ifdef TARNWICK_SOURCE_DIR
const std::string defaultSources = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/game-sources";
#else
const std::string defaultSources = "tests/fixtures/game-sources";
#endif

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// About 200 KB of Java with a table of special encounters among other code.
std::string mainSource() {
    std::ostringstream text;
    text << "package net.sourceforge.kolmafia;\npublic abstract class KoLmafia {\n";
    for (int i = 0; i < 3000; ++i)
        text << "\tprivate static final int CONSTANT_" << i << " = " << i * 7 << "; // filler line of ordinary code\n";
    text << "\tpublic static final Object[][] SPECIAL_ENCOUNTERS = {\n";
    for (int i = 0; i < 80; ++i)
        text << "\t\t{ \"Encounter number " << i << "\", " << (i % 3 ? "SEMIRARE" : "STOP") << " },\n";
    text << "\t\t{ \"All The Rave\", SEMIRARE },\n\t};\n}\n";
    return text.str();
}

// About 100 KB: a header, the spoiler table and some code.
std::string choiceScript() {
    std::ostringstream text;
    text << "// ==UserScript==\n// @name Choice spoilers\n// ==/UserScript==\nvar advOptions = {\n";
    for (int i = 1; i <= 900; ++i)
        text << "\t" << i << ":[\"Choice " << i << "\",\"gain some meat\",\"lose some hp\",\"nothing happens\"],\n";
    text << "};\n";
    for (int i = 0; i < 300; ++i) text << "function helper" << i << "() { return " << i << "; }\n";
    return text.str();
}

// About 60 KB: the worthless ids, the group list and the names.
std::string pulverizeScript() {
    std::ostringstream text;
    text << "// ==UserScript==\nvar worthless = jQuery.extend({}, {\n";
    for (int i = 0; i < 400; ++i) text << "\t" << 1000 + i << ":1,\n";
    text << "});\nvar groupList = jQuery.extend({}, {\n";
    for (int i = 0; i < 3000; ++i) text << "\t" << 2000 + i << ":[" << i % 12 << "," << i % 5 << "],\n";
    text << "});\nvar groupNames = [\"Twinkly\", \"Hot\", \"Cold\", \"Spooky\", \"Stench\", \"Sleaze\", "
            "\"Ultimate\", \"Wad\", \"Nugget\", \"Powder\", \"Worthless\", \"Other\"];\n";
    return text.str();
}

struct Sources {
    std::string itemdescs, fullness, spleenhit, concoctions, mainSource, choiceScript, pulverizeScript;
};

template <class RowFunction>
auto rowsOf(const std::string& text, RowFunction rowFunction) {
    std::vector<typename std::invoke_result_t<RowFunction, const TabRow&>::value_type> values;
    for (const auto& row : tabDataRows(text))
        if (auto value = rowFunction(row)) values.push_back(std::move(*value));
    return values;
}

// The cache texts of the real tab data files: items, then recipes.
std::vector<std::string> parseTabSources(const Sources& s) {
    auto descriptions = rowsOf(s.itemdescs, parseItemDescRow);
    auto fullness = rowsOf(s.fullness, parseItemCountRow);
    auto spleen = rowsOf(s.spleenhit, parseItemCountRow);
    return {show(buildItemRecords(descriptions, fullness, spleen)), show(rowsOf(s.concoctions, parseRecipeRow))};
}

// The cache texts of the generated sources: semirares, choice spoilers,
// pulverize groups.
std::vector<std::string> parseScriptSources(const Sources& s) {
    return {show(extractSemirares(s.mainSource)), show(extractChoiceSpoilers(s.choiceScript)),
            show(extractPulverizeGroups(s.pulverizeScript))};
}

struct Timing {
    double median, fastest;
};

// Runs the parse `runs` times; the texts of the last run are left in `texts`.
template <class Parse>
Timing timed(int runs, Parse parse, std::vector<std::string>& texts) {
    texts = parse();  // warms the caches
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        texts = parse();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front()};
}

void printTiming(const char* what, const Timing& t) {
    char line[160];
    std::snprintf(line, sizeof line, "%-52s median %6.1f ms, fastest %6.1f ms", what, t.median, t.fastest);
    KoL::Console::line(line);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string sources = argc > 1 && *argv[1] ? argv[1] : defaultSources;
    const std::string output = argc > 2 ? argv[2] : "";
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 21;
    try {
        Sources s{readFile(sources + "/itemdescs.txt"), readFile(sources + "/fullness.txt"),
                  readFile(sources + "/spleenhit.txt"), readFile(sources + "/concoctions.txt"),
                  mainSource(), choiceScript(), pulverizeScript()};
        std::vector<std::string> tabTexts, scriptTexts;
        Timing tab = timed(runs, [&] { return parseTabSources(s); }, tabTexts);
        Timing scripts = timed(runs, [&] { return parseScriptSources(s); }, scriptTexts);

        if (!output.empty()) {
            std::filesystem::create_directories(output);
            const std::pair<const char*, const std::string*> files[] = {
                {"items", &tabTexts[0]},           {"recipes", &tabTexts[1]},
                {"semirares", &scriptTexts[0]},    {"choice-spoilers", &scriptTexts[1]},
                {"pulverize-groups", &scriptTexts[2]}};
            for (const auto& [name, text] : files) writeFile(output + "/" + name, *text);
        }
        KoL::Console::line("runs: " + std::to_string(runs));
        printTiming("generated main source and user scripts:", scripts);
        printTiming("the real tab data files (items and recipes files):", tab);
        char line[160];
        std::snprintf(line, sizeof line, "parsing the real game-data sources: median %.1f ms (goal: under 30 ms)",
                      tab.median);
        KoL::Console::line(line);
    } catch (const std::exception& e) {
        KoL::Console::errorLine(std::string("bench_game_data_parsing: ") + e.what());
        return 1;
    }
    return 0;
}
