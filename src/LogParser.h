// The detailed turn logs after they are written: reading a log line back into
// a decoded entry, the turn summary of a whole log, the log pages that list
// the logs and show one summary, and the bzip2 compression of the logs of
// finished ascensions. The settings pages call customLogsPage; the login
// handler starts compressOldLogs on a thread of its own after a login.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Uri.h"
#include "Core/Values.h"

namespace LogParser {

// ---------------------------------------------------------------------------
// Reading turn-log entries

using EntryPairs = std::vector<std::pair<std::string, std::string>>;

// What one "page load" line yields for the summary.
struct DecodedEntry {
    long long turnCount = 0;                       // "turnsthisrun" of the logged status
    KoL::Uri requestedUrl;
    std::optional<KoL::Params> parameters;         // the form fields as logged
    KoL::Uri retrievedUrl;
    std::optional<std::string> encounter;          // encounterName of the page text
    std::pair<std::string, std::string> lastAdventure;  // "lastadv" of the status: (name, link)
};

// The request paths whose pages never spend a turn.
extern const std::vector<std::string> nonTurnPaths;

// The whole line read as a printed list of text pairs; fails otherwise.
EntryPairs parseLogLine(std::string_view line);
// One log line (numbered by the caller, for the console line it prints).
// Nothing for a line that lacks a part the summary needs or whose page is
// "no|in a fight"; fails on a line that does not read at all, on a status
// without a usable turn count, and on a complete entry without "lastadv".
std::optional<DecodedEntry> decodeLogLine(long long lineNumber, const std::string& line);
// The monster or encounter the page shows, if it shows exactly one.
std::optional<std::string> encounterName(const std::string& pageText);

// The page that stands for a group of entries of one turn.
struct TurnPage {
    long long turnCount = 0;
    KoL::Uri requestedUrl;
    std::optional<KoL::Params> parameters;
    std::optional<std::string> encounter;
    std::vector<DecodedEntry> entries;  // the whole list that was searched
};
// The first entry whose requested path is not a non-turn path.
std::optional<TurnPage> firstTurnPage(const std::vector<DecodedEntry>& entries);

// ---------------------------------------------------------------------------
// Turn summary

// Rows of (place URI, place name), first match wins.
using LocationTable = std::vector<std::pair<KoL::Uri, std::string>>;

// A place name (found) or the text that stands for an unknown place.
struct Location {
    bool found = false;
    std::string text;
    friend bool operator==(const Location&, const Location&) = default;
};

// The adventure id of "snarfblat" (else "adv") among the URI's query fields
// followed by `extra`.
std::optional<long long> adventureId(const KoL::Uri& uri, const KoL::Params& extra);
Location locateEntry(const LocationTable& table, const KoL::Uri& requested,
                     const std::optional<KoL::Params>& parameters);
// One line per stretch of turns spent in one place ("[5-7] The Spooky Forest");
// prints its diagnostic lines on the console.
std::vector<std::string> summarizeLog(const std::string& logText);

// ---------------------------------------------------------------------------
// Log pages

// Absent: the list of every turn log in the folder. Present ("Hero-7"): the
// summary page of that log, read from its plain log while there is one, else
// from its compressed log. Only logs that the folder holds are read; names
// that could reach outside it are refused.
std::string customLogsPage(const std::optional<std::string>& logName);

// ---------------------------------------------------------------------------
// Compression of old logs

// Compresses the character's plain logs of ascensions 1 to current-1 and
// removes each plain log once its compressed copy, checked and synced, is in
// place; finishes what an interrupted run left, and packs again a log whose
// compressed copy lacks lines added since (LogParser/Compression.h).
void compressOldLogs(const std::string& character, long long current);

// Whole-buffer bzip2 through the stream interface.
std::string bzip2Compress(const std::string& bytes);
std::string bzip2Decompress(const std::string& bytes);

}  // namespace LogParser
