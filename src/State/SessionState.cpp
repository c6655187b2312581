#include "State/SessionState.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Info.h"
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
    auto sessionId = KoL::Util::sessionIdFromCookie(ref.connection().cookieHeader);
    if (!sessionId) throw UserError("no session id: the request carries no PHPSESSID cookie");
    return *sessionId;
}

// The state files as this process last read or wrote them, each with the
// file identity it had then. Every page reads four files and saves them up to
// three times; most of the time nothing changed, and a big value makes
// parsing and printing the maps the page's main cost. So a file whose
// identity is unchanged is not read again, and a save writes only the maps
// that differ from the file's (or whose file changed on disk, or does not
// hold the map in the form the writer leaves it). A file edited or removed by
// hand always has another identity and is read, or written, again.
//
// A read always looks at the file. A save of the very map last read or
// written looks only when the folder watch has seen something happen to the
// file since that look (or cannot tell): a page saves three times, and its
// maps are most often the ones its load found.
class StateFiles {
public:
    // `folder` is the state directory, made ready by the caller.
    KoL::ScopeMap read(const std::string& folder, const std::string& name) {
        std::string path = folder + name;
        // The identity is taken before the text is read: a change in between
        // makes the next look read the file again.
        Look look = beginLook(folder);
        std::optional<Platform::FileIdentity> identity = Platform::fileIdentity(path);
        if (identity) {
            std::lock_guard lock(mutex_);
            auto it = files_.find(path);
            if (it != files_.end() && it->second.identity == *identity) {
                it->second.watched = stillWatched(look);
                return it->second.map;
            }
        }
        std::optional<std::string> text = identity ? Platform::readFileIfExists(path) : std::nullopt;
        if (!text) return readStateFile(name);  // missing: its console line and the empty map
        KoL::ScopeMap map = parseStateText(name, *text);
        bool canonical = *text == KoL::Printed::show(*map) + "\n";
        std::lock_guard lock(mutex_);
        files_[path] = Entry{*identity, map, canonical, stillWatched(look)};
        return map;
    }

    // Writes the files whose maps changed, all in one go.
    void save(const std::vector<std::pair<std::string, const KoL::ScopeMap*>>& maps) {
        std::string folder = KoL::Util::dataDirectoryPath("state");
        {
            std::lock_guard lock(mutex_);
            takeChanges();
        }
        std::vector<std::pair<std::string, std::string>> changed;
        for (const auto& [name, map] : maps) {
            checkFileNamePart(name, "state file name");
            std::string path = folder + name;
            if (!unchanged(folder, path, *map)) changed.emplace_back(path, KoL::Printed::show(**map));
        }
        if (changed.empty()) return;
        KoL::Util::dataDirectory("state");  // made again if it was removed
        Platform::atomicWriteFiles(folder, changed);
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0, k = 0; i < maps.size() && k < changed.size(); ++i) {
            std::string path = folder + maps[i].first;
            if (path != changed[k].first) continue;
            ++k;
            // Not watched: the write's own rename is an event still to come.
            if (auto identity = Platform::fileIdentity(path))
                files_[path] = Entry{*identity, *maps[i].second, true, false};
            else
                files_.erase(path);
        }
    }

private:
    struct Entry {
        Platform::FileIdentity identity;
        KoL::ScopeMap map;  // shared with the states that read it
        bool canonical = false;  // the file holds exactly the printed map
        // Looked at while the folder was watched, and no change seen since.
        bool watched = false;
    };

    // The watch as it stood before a look at a file: whether the folder is
    // watched, and how many changes had been seen.
    struct Look {
        bool watching;
        std::uint64_t changesSeen;
    };

    Look beginLook(const std::string& folder) {
        std::lock_guard lock(mutex_);
        if (watch_.folder() != folder) {
            // Another folder, or the watch ended: nothing is known unseen.
            forgetWatched();
            watch_.watch(folder);
        }
        return {watch_.folder() == folder, changesSeen_};
    }

    // With mutex_ held.
    void forgetWatched() {
        for (auto& [path, entry] : files_) entry.watched = false;
        ++changesSeen_;
    }

    // With mutex_ held: whether what the look found still stands unseen. A
    // change after the look that is still queued marks the entry when it is
    // taken; one that was taken meanwhile shows in the count.
    bool stillWatched(const Look& look) { return look.watching && changesSeen_ == look.changesSeen; }

    // With mutex_ held.
    void takeChanges() {
        // Names queued before the watch ended look for no entry: all are
        // forgotten with the "" that follows them.
        watch_.takeChanges([&](const std::string& name) {
            ++changesSeen_;
            if (name.empty())
                forgetWatched();
            else if (auto it = files_.find(watch_.folder() + name); it != files_.end())
                it->second.watched = false;
        });
    }

    bool unchanged(const std::string& folder, const std::string& path, const KoL::ScopeMap& map) {
        {
            std::lock_guard lock(mutex_);  // the changes were taken when the save began
            auto it = files_.find(path);
            if (it != files_.end() && it->second.watched && it->second.canonical && it->second.map.sameAs(map))
                return true;
        }
        Look look = beginLook(folder);
        std::optional<Platform::FileIdentity> identity = Platform::fileIdentity(path);
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        bool same = identity && it != files_.end() && it->second.identity == *identity && it->second.canonical &&
                    it->second.map == map;
        if (same) it->second.watched = stillWatched(look);
        return same;
    }

    std::mutex mutex_;
    std::map<std::string, Entry> files_;
    Platform::FolderWatch watch_;
    std::uint64_t changesSeen_ = 0;
};

StateFiles& stateFiles() {
    static StateFiles files;
    return files;
}

// Keeps the failure unless the request has one already; whether it did.
bool keepStateFailure(const KoL::RefType& ref, bool reading, const std::string& why) {
    return ref.stateFailure().modify([&](std::optional<KoL::RefType::StateFailure>& kept) {
        if (kept) return false;
        kept = KoL::RefType::StateFailure{reading, why};
        return true;
    });
}

// A read of the request's state files; a failure is kept for the page.
template <class Read>
auto readingFiles(const KoL::RefType& ref, Read read) {
    try {
        return read();
    } catch (const KoL::IOError& e) {
        keepReadFailure(ref, KoL::describe(e));
        throw;
    }
}

// The daymap as written and read back, or, when it cannot be written, the
// facts themselves for this request.
StringMap writtenDaymap(const KoL::RefType& ref, const std::string& name, const StringMap& facts) {
    try {
        writeStateFile(name, facts);
    } catch (const KoL::IOError& e) {
        keepSaveFailure(ref, KoL::describe(e));
        return facts;
    }
    return readingFiles(ref, [&] { return readStateFile(name); });
}

}  // namespace

void keepSaveFailure(const KoL::RefType& ref, const std::string& why) {
    if (keepStateFailure(ref, false, why)) KoL::Console::line("savestate error: " + why);
}

void keepReadFailure(const KoL::RefType& ref, const std::string& why) { keepStateFailure(ref, true, why); }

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
    const std::string folder = readingFiles(ref, [] { return KoL::Util::dataDirectory("state"); });
    auto read = [&](const std::string& name) {
        return readingFiles(ref, [&] { return stateFiles().read(folder, name); });
    };
    // Kept shared with the file's entry while nothing is added to it.
    KoL::ScopeMap session = read(sessionFile);

    if (!session->count("character")) {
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

    if (!session->count("day")) {
        KoL::Console::line("Retrieving day data...");
        auto pane = KoL::Info::getCharpaneInfo(ref);
        const std::string& paneName = checkFileNamePart(pane.charName(), "character name");
        std::string daymapFile = "daymap-" + paneName + "-" +
                                 KoL::Printed::show(pane.turnsplayed() - pane.turnsthisrun()) + "-" +
                                 KoL::Printed::show(pane.rollover()) + ".state";
        StringMap daymap = readingFiles(ref, [&] { return readStateFile(daymapFile); });
        if (!daymap.count("day")) {
            auto sheet = KoL::Info::getCharsheetInfo(ref);
            long long ascension = sheet.ascensionNumber();
            long long day = sheet.dayThisRun();
            KoL::Console::line("retrieved asc=" + std::to_string(ascension) +
                               " sign=" + KoL::Printed::show(sheet.moonSign()) + " day=" + std::to_string(day));
            daymap = writtenDaymap(ref, daymapFile,
                                   StringMap{{"ascension number", KoL::Printed::show(ascension)},
                                             {"day", KoL::Printed::show(day)}});
        }
        session["ascension number"] = require(daymap, "ascension number");
        session["day"] = require(daymap, "day");
    }

    StateFileNames names = fileNames(session);
    StateType state;
    state.session = std::move(session);
    state.character = read(names.character);
    state.ascension = read(names.ascension);
    state.day = read(names.day);
    return state;
}

void saveState(const KoL::RefType& ref) {
    auto sessionId = KoL::Util::sessionIdFromCookie(ref.connection().cookieHeader);
    if (!sessionId) return;
    std::string sessionFile = sessionFileName(*sessionId);
    // The maps are compared and written where they are, under the cell's
    // lock: a page's state is only ever touched by its own thread.
    ref.state()->modify([&](const std::optional<StateType>& state) {
        if (!state) return;
        std::optional<StateFileNames> names;
        try {
            names = fileNames(state->session);
        } catch (...) {
            // The session file is saved whatever fails after it.
            stateFiles().save({{sessionFile, &state->session}});
            throw;
        }
        stateFiles().save({{sessionFile, &state->session},
                           {names->character, &state->character},
                           {names->ascension, &state->ascension},
                           {names->day, &state->day}});
    });
}

void clearSessionState(const KoL::RefType& ref) {
    KoL::ScopeMap empty;
    stateFiles().save({{sessionFileName(requireSessionId(ref)), &empty}});
}

std::string getCharacterName(const KoL::RefType& ref) {
    const auto& name = ref.connection().requestCharName;
    if (!name) throw UserError("no character name is known for this request");
    return *name;
}

}  // namespace State
