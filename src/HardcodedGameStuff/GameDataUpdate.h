// The game-data update: decides from two stamp files whether the cache under
// cache/data is due, downloads the sources (update server's mirror first, the
// other client's repository or the user-script site second), and writes the
// cache files. Called at start-up and by the proxy handler's check thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Time.h"
#include "HardcodedGameStuff/GameDataParsers.h"
#include "KoL/HttpLowlevel.h"

namespace HardcodedGameStuff {

// The three servers, each an absolute http URL from its variable, or its
// public host when the variable is unset or empty; any other value fails,
// naming the variable.
inline constexpr const char* updateServerVariable = "TARNWICK_UPDATE_SERVER";
inline constexpr const char* dataFallbackServerVariable = "TARNWICK_DATA_FALLBACK_SERVER";
inline constexpr const char* scriptFallbackServerVariable = "TARNWICK_SCRIPT_FALLBACK_SERVER";
// The update server (data mirror and latest-version document), else
// "http://tarnwick.velmoor.net/".
std::string updateServerUrl();
// The other client's repository, else its public repository host.
std::string dataFallbackServerUrl();
// The user-script site, else its public host.
std::string scriptFallbackServerUrl();
// A server base and an absolute path joined with exactly one "/" between them.
std::string urlOnServer(const std::string& base, const std::string& path);

// The fixed paths on the three servers.
inline const std::string mirrorPath = "/tarnwick/files/data-mirror/";
inline const std::string repositoryDataPath = "/svnroot/kolmafia/src/data/";
inline const std::string repositoryMainSourcePath = "/svnroot/kolmafia/src/net/sourceforge/kolmafia/KoLmafia.java";
inline const std::string userScriptPath = "/scripts/source/";

// The cache files and stamps, relative to the working directory.
inline const std::string itemsFile = "cache/data/items";
inline const std::string recipesFile = "cache/data/recipes";
inline const std::string semiraresFile = "cache/data/semirares";
inline const std::string choiceSpoilersFile = "cache/data/choice-spoilers";
inline const std::string pulverizeGroupsFile = "cache/data/pulverize-groups";
inline const std::string lastUpdateFile = "cache/data/last_update";
inline const std::string lastAttemptFile = "cache/data/last_attempt";
inline const std::string cacheFolder = "cache/data";

// The body of the primary URL or, when no file comes from it (no answer, a
// body cut short, a status other than 2xx, an empty body), of the fallback
// (the first argument). A failing fallback fails the call.
std::string load_data_file(const std::string& fallbackUrl, const std::string& primaryUrl);

// The row function's values for the rows of a tab data file fetched from the
// mirror (or the other client's repository); rows it gives no value for are
// left out.
template <class RowFunction>
auto loadTabDataFile(const std::string& fileName, RowFunction rowFunction)
    -> std::vector<typename std::invoke_result_t<RowFunction, const TabRow&>::value_type> {
    std::string text = load_data_file(urlOnServer(dataFallbackServerUrl(), repositoryDataPath + fileName),
                                      urlOnServer(updateServerUrl(), mirrorPath + fileName));
    std::vector<typename std::invoke_result_t<RowFunction, const TabRow&>::value_type> values;
    for (const auto& row : tabDataRows(text))
        if (auto value = rowFunction(row)) values.push_back(std::move(*value));
    return values;
}

// Replaces a cache file with the text (no newline added). The text goes to a
// temporary file beside the target first and is renamed onto it, so a script
// reading the file meanwhile sees the old value or the new one, never half.
// The folder must exist; it is not created here.
void writeCacheFile(const std::string& path, const std::string& text);
// Removes the temporary files that writes into the cache folder left behind
// when their process was killed; gives how many.
int removeLeftoverCacheFiles();

// The steps of the update. Each of the chained steps runs the next when its
// own file is written: recipes, semi-rares, choice spoilers, pulverize groups.
void writeItemsFile(const std::vector<ItemDescRow>& descriptions, const std::vector<ItemCountRow>& fullness,
                    const std::vector<ItemCountRow>& spleen);
void updateRecipes();
void updateSemirares();
void updateChoiceSpoilers();
void updatePulverizeGroups();

// How a stamp file judges the cache at the time `now`: fresh when it holds
// this version's stamp younger than the limit (strictly). The age is known
// whenever the text reads as a stamp; a missing file, "failed", or any text
// with something after the stamp (a newline too) has no age.
struct StampJudgement {
    bool fresh = false;
    std::optional<KoL::Duration> age;
};
StampJudgement judgeStamp(const std::optional<std::string>& stampText, const KoL::UtcTime& now,
                          long long limitSeconds);
inline constexpr long long updateLimitSeconds = 24 * 60 * 60;
inline constexpr long long attemptLimitSeconds = 120 * 60;

// All steps, unconditionally, without stamps, console lines or catch.
void runDataUpdate();
// The check and, when due, the update with its stamps and console lines.
// Within one process only one runs at a time: a call that finds another one
// running returns at once. A missing cache folder is created. Only a stamp
// that cannot be read fails the call; a stamp or folder that cannot be
// written fails the update instead, which leaves the old cache files and
// says so. The interrupt,
// when given, is that of the server the check runs for: its stop ends the
// downloads at once.
void updateDataFiles(std::shared_ptr<const KoL::HttpLowlevel::WaitInterrupt> interrupt);
// Whether the last check found the update stamp fresh, the stamp file is the
// same still, and its age has not reached the limit since: a check now would
// return at once.
bool updateKnownFresh();
// The same on a thread of its own, waited for at most `limit`. Past it the
// update counts as failed ("Failed to update data files: " line, "failed" in
// last_update) and the call returns; the update ends on its own time-outs
// without recording anything or starting another download. Start-up runs
// it with startupUpdateDeadline(), so a hanging server cannot keep the local
// server from starting. The update's thread is handed back, done or still
// winding down; the caller keeps it until its own end, which joins it.
std::jthread updateDataFilesWithin(std::chrono::milliseconds limit);
// TARNWICK_UPDATE_DEADLINE (milliseconds, 1 to 600000), else 30 s; any other
// value fails, naming the variable.
inline constexpr const char* updateDeadlineVariable = "TARNWICK_UPDATE_DEADLINE";
std::chrono::milliseconds startupUpdateDeadline();

}  // namespace HardcodedGameStuff
