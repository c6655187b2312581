// What the scripting host keeps for one script run beside its interpreter:
// the lines the run writes to the logs, up to a bound, and the state values
// the run sets, so that a run stopped by one of its bounds leaves none of
// them behind. run_lua_code keeps one for each run; the script functions
// (Lua/Api.cpp, Lua/GameData.cpp) reach the run of their thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Core/Threads.h"
#include "KoL/UtilTypes.h"
#include "LogWriter.h"
#include "Scripting/LuaModded.h"

namespace Lua {

class ScriptRun {
public:
    // What one run may write to the logs; past it, one line says the rest
    // of the run's output is dropped.
    static constexpr std::size_t mostLines = 10000;
    static constexpr std::size_t mostBytes = 16u << 20;

    explicit ScriptRun(std::string path);
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    // The innermost run on this thread (a page fetch of one run runs
    // process-page.lua in a run of its own), or none.
    static ScriptRun* current();

    // The run's interpreter, whose memory bound the values it sets count
    // against.
    void attach(Scripting::LuaModded::LuaState L) { interpreter_ = L; }

    // Whether a line of that many bytes may still be written for the run.
    bool admitLogLine(const KoL::RefType& ref, std::size_t bytes);

    // Before the run sets (or, with no value, deletes) a state value: what
    // it replaces is kept, and the memory it adds is charged to the run
    // (which fails here, the value unset, past the run's memory bound).
    void noteStateChange(const KoL::RefType& ref, const std::string& scope, const std::string& key,
                         const std::optional<std::string>& value);
    // The run was stopped: each value it set goes back to what it was, unless
    // something after it (process-page.lua in a fetch) set it again.
    void undoStateChanges(const KoL::RefType& ref);

private:
    struct Change {
        std::optional<std::string> before;
        std::optional<std::size_t> afterHash;  // none: the run deleted it
    };
    std::string path_;
    Scripting::LuaModded::LuaState interpreter_ = nullptr;
    std::size_t lines_ = 0, bytes_ = 0;
    bool dropped_ = false;
    std::map<std::pair<std::string, std::string>, Change> changes_;
    KoL::ThreadScope<ScriptRun> scope_;
};

// A Lua-log line for the running script, within its run's bound.
void scriptLogLine(const KoL::RefType& ref, const std::string& message);

// Runs the operation and writes the timed Lua-log line of lua_log_line for
// it, within the running script's bound.
template <class F>
auto scriptTimedLine(const KoL::RefType& ref, const std::string& message, F&& operation)
    -> std::invoke_result_t<F&> {
    ScriptRun* run = ScriptRun::current();
    if (run != nullptr && !run->admitLogLine(ref, message.size())) return operation();
    return LogWriter::lua_log_line(ref, message, std::forward<F>(operation));
}

}  // namespace Lua
