#include "HardcodedGameStuff.h"

#include <functional>

#include "Core/Errors.h"
#include "KoL/Util.h"
#include "State.h"
#include "State/SessionState.h"

namespace HardcodedGameStuff {

using KoL::UtcTime;
namespace Printed = KoL::Printed;

// ---------------------------------------------------------------------------
// Message box, timing lines, turn-log set-up

namespace {

// The game's pages put their main content in this table; the box goes in
// front of the last one, which is where the player looks.
const std::string messageAnchor =
    "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";

}  // namespace

std::string addColoredMessage(const std::string& colour, const std::string& message, const std::string& page) {
    std::string styled = "<pre style=\"color: " + colour + "\">" + message + "</pre>";
    auto matches = KoL::Util::getMatches(messageAnchor, page);
    if (matches.size() == 1 && matches[0].size() == 5) {
        const auto& g = matches[0];
        return g[0] + "<center><table width=95%><tr><td>" + styled + "</td></tr></table></center>" + "<br>" + g[1] +
               g[2] + g[3] + g[4];
    }
    return styled + page;
}

std::string addErrorMessage(const std::string& message, const std::string& page) {
    return addColoredMessage("red", message, page);
}

void logtimeInterval(const RefType& ref, const std::string& text, const UtcTime& end, const UtcTime& start) {
    std::string ms = LogWriter::formatMilliseconds(KoL::millisecondsBetween(end, start), 7);
    LogWriter::log_timing(ref, "logtime interval: " + text + " [" + ms + "ms]", "  [" + ms + "ms] " + text);
}

LogPre setupTurnLogData(const RefType& ref) {
    UtcTime start = UtcTime::now();
    std::string status = ref.readstatus()(ref);
    KoL::ZonedTime local = KoL::ZonedTime::localNow();
    std::optional<KoL::StateType> state = ref.state()->get();
    UtcTime end = UtcTime::now();
    logtimeInterval(ref, "setup turn log data", end, start);
    return LogPre{std::move(local), std::move(status), std::move(state)};
}

// ---------------------------------------------------------------------------
// Detailed turn log

namespace {

// A session value that the turn log's file name is made of.
std::string sessionValue(const RefType& ref, const std::string& key) {
    auto value = State::lookupState(ref.state(), "session", key);
    if (!value) throw KoL::UserError("writeLogEntry: the session state has no " + Printed::show(key));
    return *value;
}

// The two values become part of a file name in the turn-log folder; a value
// that could lead out of it (or cut the name short) writes no entry.
void checkNamePart(const std::string& key, const std::string& value) {
    if (!value.empty() && !KoL::Util::isPlainFileName(value))
        throw KoL::UserError("writeLogEntry: session " + Printed::show(key) +
                             " cannot name a turn log: " + Printed::show(value));
}

}  // namespace

namespace {

// Checks what the entry's file name is made of and queues the entry. The
// line itself (the page text and two copies of the state, printed twice
// over) is made on the log writer from copies taken now.
void queueEntry(const std::string& entryType, LogPre pre, std::function<EntryPairs()> morePairs,
                const RefType& ref) {
    if (!KoL::canReadState(ref)) return;
    std::string character = sessionValue(ref, "character");
    std::string ascension = sessionValue(ref, "ascension number");
    checkNamePart("character", character);
    checkNamePart("ascension number", ascension);
    LogWriter::write_log_file_deferred(
        ref, true, character + "-" + ascension + "-detailed.txt",
        [entryType, pre = std::move(pre), session = State::getStateRef(ref), morePairs = std::move(morePairs)] {
            EntryPairs entry{
                {"time", Printed::show(pre.logTime)},
                {"type", Printed::show(entryType)},
                {"status", Printed::show(pre.logStatus)},
                {"state", Printed::show(pre.logState)},
                {"session id", Printed::show(session)},
            };
            EntryPairs more = morePairs();
            entry.insert(entry.end(), more.begin(), more.end());
            return Printed::show(entry);
        });
}

}  // namespace

void writeLogEntry(const std::string& entryType, LogPre pre, const EntryPairs& pairs, const RefType& ref) {
    queueEntry(entryType, std::move(pre), [pairs] { return pairs; }, ref);
}

void logTurnData(LogPre pre, const KoL::Uri& requested, const KoL::Uri& retrieved,
                 const KoL::FormFields& parameters, const std::string& pageText, const RefType& ref) {
    UtcTime start = UtcTime::now();
    std::string printedRetrieved = Printed::show(retrieved);
    // A password posted through a page, or sent in its query, stays out of
    // the log like everywhere else.
    queueEntry("page load", std::move(pre),
               [requested, parameters = KoL::Util::redactCredentials(parameters), printedRetrieved, pageText] {
                   return EntryPairs{
                       {"requested url", KoL::Util::redactUriCredentials(Printed::show(requested))},
                       {"parameters", Printed::show(parameters)},
                       {"retrieved url", KoL::Util::redactUriCredentials(printedRetrieved)},
                       {"page text", Printed::show(pageText)},
                   };
               },
               ref);
    UtcTime end = UtcTime::now();
    logtimeInterval(ref, "log turn data: " + printedRetrieved, end, start);
}

}  // namespace HardcodedGameStuff
