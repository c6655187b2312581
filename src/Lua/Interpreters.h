// The interpreters the script runs take, and the scripts they load: the
// preparation that opens interpreters and loads big chunks ahead of the page
// road, the script texts with their compiled chunks, and each kind's
// host-function names. The script runner (Lua.cpp) is the only caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/Sync.h"
#include "Core/Threads.h"
#include "Platform.h"
#include "Scripting/LuaModded.h"

namespace Lua {

// Opening the standard libraries is most of what a fresh interpreter costs,
// so a preparation's threads keep a few interpreters opened ahead of the page
// road, and the script runs given the preparation take theirs from it. Each
// is fresh: made and opened and never used before. When none is ready, or a
// run has no preparation, the run opens its own. The server's runtime owns
// one and hands it to the runs (Lua::ScriptContext).
class InterpreterPreparation {
public:
    InterpreterPreparation();
    ~InterpreterPreparation();
    InterpreterPreparation(const InterpreterPreparation&) = delete;
    InterpreterPreparation& operator=(const InterpreterPreparation&) = delete;

    Scripting::LuaModded::LuaStateOwner take();
    // A fresh interpreter with the script's compiled chunk already loaded
    // (on the stack, above the message handler), when one was made ready
    // for that very chunk; otherwise nothing, and one is made ready for the
    // next run. A big script then costs its loading off the page road.
    // With host-function names, the next interpreter made ready for the
    // script also has their globals made ahead (declareHostFunctions).
    std::optional<Scripting::LuaModded::LuaStateOwner> takeLoaded(
        const std::string& path, const std::shared_ptr<const std::string>& chunk,
        const std::shared_ptr<const std::vector<std::string>>& hostNames = nullptr);
    // An interpreter after its run, host functions retired, to be closed off
    // the page road.
    void retire(Scripting::LuaModded::LuaStateOwner used);

    // While one lives on a thread, the runs of that thread leave the
    // preparation asleep, and it is woken once at the end: after the page's
    // answer has gone, not on its road. A run that leaves fewer than two
    // fresh interpreters wakes it at once all the same.
    class DeferredWakes {
    public:
        explicit DeferredWakes(InterpreterPreparation& preparation);
        ~DeferredWakes();

    private:
        InterpreterPreparation& preparation_;
        KoL::ThreadScope<InterpreterPreparation> scope_;
    };

private:
    // Asks the preparation for a fresh interpreter (true) or a chunk (false).
    void want(bool fresh);

    static constexpr int interpretersAhead = 4;
    // Threads that open interpreters and load chunks side by side: loading a
    // big chunk takes milliseconds, and a page may want several.
    static constexpr int preparationThreads = 3;
    // Interpreters loaded or loading for one script at most. One is kept
    // while runs of the script come apart; runs that come faster than one
    // load raise it, so that their loads run side by side.
    static constexpr int mostLoadedAhead = 3;
    // Chunks from this size on are loaded side by side with the next one.
    static constexpr std::size_t bigChunkBytes = 64 * 1024;
    void prepareLoop();
    void loadOneAhead();

    // How long a run waits for a chunk being loaded for it; past that the
    // run loads its own.
    static constexpr std::chrono::seconds loadingWait{2};

    // Per script: the chunk wanted ahead, and the interpreters holding it.
    // Chunks are loaded in the order their runs came (`wantedAt`).
    struct LoadedAhead {
        std::shared_ptr<const std::string> chunk;
        std::shared_ptr<const std::vector<std::string>> hostNames;
        std::deque<Scripting::LuaModded::LuaStateOwner> ready;
        int loading = 0;      // loads of this chunk under way
        int depth = 1;        // ready and loading together, at most
        bool wanted = false;  // false after a failed load, until a run asks again
        std::uint64_t wantedAt = 0;
        bool wantsLoad() const { return wanted && static_cast<int>(ready.size()) + loading < depth; }
    };
    using LoadedScripts = std::map<std::string, LoadedAhead>;
    // Whether some script wants a load.
    static bool anyLoadWanted(const LoadedScripts& loaded);
    // Waiters: a run waiting for the chunk being loaded for it.
    KoL::Sync::Monitor<LoadedScripts> loaded_;
    std::uint64_t wantCount_ = 0;
    std::atomic<bool> loadWanted_{false};

    KoL::Sync::Channel<Scripting::LuaModded::LuaStateOwner> ready_;
    KoL::Sync::Channel<Scripting::LuaModded::LuaStateOwner> retired_;
    KoL::Sync::Channel<bool> wanted_;  // true: a fresh one was taken; false: a chunk is wanted
    std::vector<std::jthread> threads_;
};

// A fresh interpreter with the standard libraries and, at stack index 1, the
// message handler: from the preparation when there is one, else made here.
Scripting::LuaModded::LuaStateOwner freshInterpreter(InterpreterPreparation* prepared);
// Hands a used interpreter to the preparation to be closed off the page road
// (host functions retired first); without one it is closed by its owner.
void retireInterpreter(InterpreterPreparation* prepared, Scripting::LuaModded::LuaStateOwner& owner) noexcept;
struct RetiredAtExit {
    InterpreterPreparation* prepared;
    Scripting::LuaModded::LuaStateOwner& owner;
    ~RetiredAtExit() { retireInterpreter(prepared, owner); }
};

// A script as the runner loads it: its text and, once that text compiled
// while the file stood settled, the compiled chunk.
struct ScriptSource {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::string> chunk;  // null: compile the text
    // The identity under which a chunk compiled from this text may be kept;
    // nothing while the file may still be changing.
    std::optional<Platform::FileIdentity> settled;
};

// Script files are read again whenever they may have changed. A file's
// status-change time moves on every write and cannot be set back, so a text
// read when that time lay well in the past stays good while the file keeps
// the same identity, size and times; a file changed in the last two seconds
// is read anew on every run, so no edit within the clock's resolution is
// missed. Beside each kept text goes its compiled chunk, so that an
// unchanged script is compiled once and not on every run.
class ScriptTexts {
public:
    ScriptSource read(const std::string& path);

    // Keeps the chunk compiled from the text read under that identity, unless
    // the file was read anew meanwhile.
    void keepChunk(const std::string& path, const Platform::FileIdentity& stamp, std::string chunk);

private:
    static constexpr std::time_t settledSeconds = 2;

    struct Entry {
        Platform::FileIdentity stamp;
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::string> chunk;
    };

    std::mutex mutex_;
    std::map<std::string, Entry> texts_;
};

// The one set of script texts of the process.
ScriptTexts& scriptTexts();

// The names of each kind's host functions in the order its runs register
// them, as the first run of the kind registered them; the interpreters made
// ahead for a script of the kind have their globals ready.
class KindHostNames {
public:
    std::shared_ptr<const std::vector<std::string>> of(const std::string& kind) {
        std::lock_guard lock(mutex_);
        auto found = names_.find(kind);
        return found == names_.end() ? nullptr : found->second;
    }
    void keep(const std::string& kind, const std::vector<std::string>& names) {
        std::lock_guard lock(mutex_);
        names_.try_emplace(kind, std::make_shared<const std::vector<std::string>>(names));
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::vector<std::string>>> names_;
};

KindHostNames& kindHostNames();

}  // namespace Lua
