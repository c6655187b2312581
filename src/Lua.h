// The scripting host: runs the five script kinds (intercept, automate,
// process, printer and the chat kind "whenever") from scripts/, each in a
// fresh interpreter with its globals and its set of script functions. The
// proxy handler, the page function and the chat handler call the entry points.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <deque>
#include <map>
#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KoL/Sync.h"
#include "KoL/Threads.h"
#include "KoL/Uri.h"
#include "KoL/UtilTypes.h"
#include "Scripting/LuaModded.h"

namespace Lua {

// Opening the standard libraries is most of what a fresh interpreter costs,
// so while a preparation exists its threads keep a few interpreters opened
// ahead of the page road, and the script runs take theirs from it. Each is
// fresh: made and opened and never used before. When none is ready, or no
// preparation exists, a run opens its own. The server's runtime owns one.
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
    // Whether some script wants a load; loadedMutex_ held.
    bool anyLoadWanted() const;
    std::mutex loadedMutex_;
    std::condition_variable loadedChanged_;
    std::map<std::string, LoadedAhead> loaded_;
    std::uint64_t wantCount_ = 0;
    std::atomic<bool> loadWanted_{false};

    KoL::Sync::Channel<Scripting::LuaModded::LuaStateOwner> ready_;
    KoL::Sync::Channel<Scripting::LuaModded::LuaStateOwner> retired_;
    KoL::Sync::Channel<bool> wanted_;  // true: a fresh one was taken; false: a chunk is wanted
    std::vector<std::jthread> threads_;
};

// A script that did not load, failed while running, or returned values that
// do not fit its kind. The detail is the Lua traceback, or empty.
struct ScriptFailure {
    std::string message;
    std::string detail;
    friend bool operator==(const ScriptFailure&, const ScriptFailure&) = default;
};

using InterceptResult = std::variant<std::pair<std::string, KoL::Uri>, ScriptFailure>;
using TextResult = std::variant<std::string, ScriptFailure>;

// The entry points. A script file that cannot be read is thrown to the caller
// (so is a host failure outside the script's own calls); every failure of the
// script itself comes back as a ScriptFailure.
InterceptResult runInterceptScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Params& params,
                                   const std::string& requestType);
TextResult runAutomateScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                             const std::string& text, const KoL::Params& params);
TextResult runProcessPageScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                                const std::string& text, const KoL::Params& params);
TextResult runPrinterScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                            const std::string& text, const KoL::Params& params);
TextResult runChatScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                         const std::string& text, const KoL::Params& params);

// The runner under the entry points. The kind is "intercept", "automate",
// "printer", "process" or "whenever"; the globals (name, text) are set in
// list order. The chunk's returned values come back in order: the text of a
// string or number, nothing for any other value.
using Globals = std::vector<std::pair<std::string, std::string_view>>;
using ReturnedValues = std::vector<std::optional<std::string>>;
using RunResult = std::variant<ReturnedValues, ScriptFailure>;
RunResult run_lua_code(const std::string& kind, const std::string& path, const KoL::RefType& ref,
                       const Globals& globals);

}  // namespace Lua
