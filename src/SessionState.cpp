#include "SessionState.h"

#include <map>
#include <mutex>

#include "KoL/Console.h"
#include "KoL/Errors.h"
#include "KoL/Info.h"
#include "KoL/Printed.h"
#include "KoL/Util.h"
#include "Platform.h"
#include "State.h"

namespace State {

using KoL::StateType;
using KoL::StringMap;
using KoL::UserError;

namespace {


const std::string& require(const StringMap& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) throw UserError("session state has no " + KoL::Printed::show(key));
    return it->second;
}

long long requireNumber(const StringMap& map, const std::string& key) {
    const std::string& text = require(map, key);
    auto number = KoL::Util::readExact<long long>(text);
    if (!number) throw UserError("session state " + KoL::Printed::show(key) + " is not a number: " +
                                 KoL::Printed::show(KoL::Util::excerpt(text)));
    return *number;
}

// The names of the files a loaded session map points at. The ascension and
// day parts are the numbers written again in decimal, so a stored 007 names
// the same file on loading and on saving.
struct StateFileNames {
    std::string character, ascension, day;
};

StateFileNames fileNames(const StringMap& session) {
    const std::string& name = checkFileNamePart(require(session, "character"), "character name");
    std::string ascension = KoL::Printed::show(requireNumber(session, "ascension number"));
    std::string day = KoL::Printed::show(requireNumber(session, "day"));
    return {"char-" + name + ".state", "ascension-" + name + "-" + ascension + ".state",
            "day-" + name + "-" + ascension + "-" + day + ".state"};
}

std::string sessionFileName(const std::string& sessionId) {
    return "session-" + checkFileNamePart(sessionId, "session id") + ".state";
}

std::string requireSessionId(const KoL::RefType& ref) {
    auto sessionId = getStateRef(ref).first;
    if (!sessionId) throw UserError("no session id: the request carries no PHPSESSID cookie");
    return *sessionId;
}

// Saves rewrite only the files whose content changed. A file is skipped only
// when it still is exactly what this process last wrote there (same content
// and the same file identity on disk), so a file edited or removed by hand is
// always written again.
class WrittenFiles {
public:
    void write(const std::string& name, const StringMap& map) {
        std::string path = KoL::Util::dataFilePath("state", name);
        std::string content = KoL::Printed::show(map);
        {
            std::lock_guard lock(mutex_);
            auto it = written_.find(path);
            if (it != written_.end() && it->second.content == content && stillSame(path, it->second)) return;
        }
        writeStateFile(name, map);
        std::optional<Platform::FileIdentity> identity = Platform::fileIdentity(path);
        if (!identity) return;
        std::lock_guard lock(mutex_);
        written_[path] = Entry{std::move(content), *identity};
    }

private:
    struct Entry {
        std::string content;
        Platform::FileIdentity identity;
    };

    static bool stillSame(const std::string& path, const Entry& entry) {
        return Platform::fileIdentity(path) == entry.identity;
    }

    std::mutex mutex_;
    std::map<std::string, Entry> written_;
};

WrittenFiles& writtenFiles() {
    static WrittenFiles files;
    return files;
}

}  // namespace

const std::string& checkFileNamePart(const std::string& part, const char* what) {
    if (!KoL::Util::isPlainFileName(part) || part == "?")
        throw UserError(std::string("refusing ") + what + " " + KoL::Printed::show(KoL::Util::excerpt(part)) +
                        " as part of a file name");
    return part;
}

std::pair<std::optional<std::string>, std::optional<StateType>> getStateRef(const KoL::RefType& ref) {
    return {KoL::Util::sessionIdFromCookie(ref.connection().cookieHeader), ref.state()->get()};
}

StateType ensureState(const KoL::RefType& ref) {
    std::string sessionFile = sessionFileName(requireSessionId(ref));
    StringMap session = readStateFile(sessionFile);

    if (!session.count("character")) {
        KoL::Console::line("Retrieving session data...");
        auto pane = KoL::Info::getCharpaneInfo(ref);
        std::string pwd = KoL::Info::getPwdHash(ref);
        const std::string& name = pane.charName();
        KoL::Console::line("retrieved name=" + name);
        // The pane's patterns give "?" when they find nothing; that is no
        // character to keep state for. A pwd hash that does not read is
        // kept as "?", which no real hash can be: the pages that need the
        // pwd refuse it, the rest of the state works.
        checkFileNamePart(name, "character name");
        session = StringMap{{"character", name}, {"pwd", pwd}};
    }

    if (!session.count("day")) {
        KoL::Console::line("Retrieving day data...");
        auto pane = KoL::Info::getCharpaneInfo(ref);
        const std::string& paneName = checkFileNamePart(pane.charName(), "character name");
        std::string daymapFile = "daymap-" + paneName + "-" +
                                 KoL::Printed::show(pane.turnsplayed() - pane.turnsthisrun()) + "-" +
                                 KoL::Printed::show(pane.rollover()) + ".state";
        StringMap daymap = readStateFile(daymapFile);
        if (!daymap.count("day")) {
            auto sheet = KoL::Info::getCharsheetInfo(ref);
            long long ascension = sheet.ascensionNumber();
            long long day = sheet.dayThisRun();
            KoL::Console::line("retrieved asc=" + std::to_string(ascension) +
                               " sign=" + KoL::Printed::show(sheet.moonSign()) + " day=" + std::to_string(day));
            writeStateFile(daymapFile, StringMap{{"ascension number", KoL::Printed::show(ascension)},
                                                 {"day", KoL::Printed::show(day)}});
            daymap = readStateFile(daymapFile);
        }
        session["ascension number"] = require(daymap, "ascension number");
        session["day"] = require(daymap, "day");
    }

    StateFileNames names = fileNames(session);
    StateType state;
    state.session = std::move(session);
    state.character = readStateFile(names.character);
    state.ascension = readStateFile(names.ascension);
    state.day = readStateFile(names.day);
    return state;
}

void saveState(const KoL::RefType& ref) {
    auto [sessionId, state] = getStateRef(ref);
    if (!sessionId || !state) return;
    // The session file comes first, whatever fails after it.
    writtenFiles().write(sessionFileName(*sessionId), state->session);
    StateFileNames names = fileNames(state->session);
    writtenFiles().write(names.character, state->character);
    writtenFiles().write(names.ascension, state->ascension);
    writtenFiles().write(names.day, state->day);
}

void clearSessionState(const KoL::RefType& ref) {
    writtenFiles().write(sessionFileName(requireSessionId(ref)), StringMap{});
}

std::string getCharacterName(const KoL::RefType& ref) {
    const auto& name = ref.connection().requestCharName;
    if (!name) throw UserError("no character name is known for this request");
    return *name;
}

}  // namespace State
