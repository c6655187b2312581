// What tarnwick knows about the game's pages and its turn logs: the message
// box put into game pages, the timing lines and turn-log set-up around every
// page fetch (used by the request roads), and the detailed turn log entries
// written by the page pipeline.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Printed.h"
#include "Core/Time.h"
#include "Core/Uri.h"
#include "KoL/UtilTypes.h"
#include "LogWriter.h"

namespace HardcodedGameStuff {

using KoL::LogPre;
using KoL::RefType;

// ---------------------------------------------------------------------------
// Message box, timing lines, turn-log set-up

// The page with a coloured message box in front of the game's main content
// table, or, on a page without that layout, a message block at its very top.
// Colour and message go in verbatim: scripts put HTML in their messages.
std::string addColoredMessage(const std::string& colour, const std::string& message, const std::string& page);
std::string addErrorMessage(const std::string& message, const std::string& page);

// The timing line text + ": " + printed value.
template <class T>
void logtimeUrl(const RefType& ref, const std::string& text, const T& value) {
    std::string printed = KoL::Printed::show(value);
    LogWriter::log_timing(ref, "logtime url: " + printed, text + ": " + printed);
}

// The timing line of the interval from start to end (end comes first).
void logtimeInterval(const RefType& ref, const std::string& text, const KoL::UtcTime& end,
                     const KoL::UtcTime& start);

// The snapshot taken just before a page fetch: local time, status, state.
// A failing status load passes on unchanged.
LogPre setupTurnLogData(const RefType& ref);

// ---------------------------------------------------------------------------
// Detailed turn log

using EntryPairs = std::vector<std::pair<std::string, std::string>>;

// Writes one entry of the given type to the character's turn log of the
// current ascension: the five common pairs, then `pairs`. Writes nothing when
// the request's state did not load; fails when the session state lacks
// "character" or "ascension number", or when they would not name a file in
// the turn-log folder.
void writeLogEntry(const std::string& entryType, LogPre pre, const EntryPairs& pairs, const RefType& ref);

// The "page load" entry of one fetch, then its timing line.
void logTurnData(LogPre pre, const KoL::Uri& requested, const KoL::Uri& retrieved,
                 const KoL::FormFields& parameters, const std::string& pageText, const RefType& ref);

}  // namespace HardcodedGameStuff
