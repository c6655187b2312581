// The bounds on a running script: the count hook that looks at the clock, at
// the memory the interpreter and the host hold for the run and at the
// program's stop; the stop itself, raised where no handler of the script sees
// it; armBounds/disarmBounds around a run; the waits that restart the clock;
// and the two library functions a script could use to get out of its bounds,
// os.exit and debug.sethook, in the versions scripts get.
#include "Scripting/LuaModded.h"

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Scripting/LuaInternal.h"

namespace Scripting::LuaModded {

namespace {

using internal::Clock;
using internal::InterpreterData;
using internal::interpreterData;

// Instructions between two looks at the clock: often enough to stop within a
// fraction of a millisecond past the bound, rare enough to cost nothing.
constexpr int kHookInstructions = 10000;

const std::string kStoppingMessage = "script stopped: tarnwick is stopping";
const std::string kExitMessage = "script stopped: it called os.exit, which would end tarnwick for every session";
const std::string kRefusedMessage = "script stopped: the system had no more memory for it";

// The bound the running script is past, if any.
const std::string* pastBound(InterpreterData* data) noexcept {
    if (data->memoryPassed) return &data->memoryMessage;
    if (data->systemRefused) return &kRefusedMessage;
    if (data->stopping != nullptr && data->stopping->load(std::memory_order_relaxed)) return &kStoppingMessage;
    if (Clock::now() - data->clockStart > data->ownCodeLimit) return &data->timeMessage;
    return nullptr;
}

// Where the script is, as the run's message handler would have written it
// (debug.traceback of an empty message two levels below the handler); the
// stop itself is raised where that handler does not run.
void recordTraceback(lua_State* L, InterpreterData* data) noexcept {
    constexpr int kFirstLevels = 12, kLastLevels = 10;  // as debug.traceback shows them
    constexpr int kHandlerLevels = 2;
    try {
        std::string text = "\nstack traceback:";
        lua_Debug ar;
        bool firstPart = true;
        int level = kHandlerLevels;
        auto at = [&](int l) { return lua_getstack(L, l - kHandlerLevels, &ar) != 0; };
        while (at(level++)) {
            if (level > kFirstLevels && firstPart) {
                if (!at(level + kLastLevels)) {
                    level--;
                } else {
                    text += "\n\t...";
                    while (at(level + kLastLevels)) level++;
                }
                firstPart = false;
                continue;
            }
            lua_getinfo(L, "Snl", &ar);
            text += "\n\t";
            text += ar.short_src;
            text += ":";
            if (ar.currentline > 0) text += std::to_string(ar.currentline) + ":";
            if (*ar.namewhat != '\0')
                text += std::string(" in function '") + ar.name + "'";
            else if (*ar.what == 'm')
                text += " in main chunk";
            else if (*ar.what == 'C' || *ar.what == 't')
                text += " ?";
            else
                text += std::string(" in function <") + ar.short_src + ":" + std::to_string(ar.linedefined) + ">";
        }
        data->stopTraceback = std::move(text);
    } catch (...) {
        data->stopTraceback.clear();
    }
}

void recordStop(lua_State* L, InterpreterData* data, const std::string* message) noexcept {
    if (data->stopMessage != nullptr) return;
    data->stopMessage = message;
    data->refuseGrowth = true;
    recordTraceback(L, data);
}

void boundsHook(lua_State* L, lua_Debug* ar);

// The hook a thread has: the bounds' count while a script runs, with
// whatever the script asked for on that thread besides.
void installHook(lua_State* L, InterpreterData* data) {
    int mask = 0, count = 0;
    auto asked = data->scriptHooks.find(L);
    if (asked != data->scriptHooks.end()) {
        mask = asked->second.mask;
        if (asked->second.count > 0) count = std::min(asked->second.countLeft, kHookInstructions);
    }
    if (data->armed) {
        mask |= LUA_MASKCOUNT;
        if (count == 0) count = kHookInstructions;
    }
    lua_sethook(L, mask != 0 ? boundsHook : nullptr, mask, count);
}

// The registry table of the scripts' hook functions, by thread.
char scriptHooksKey;

// The script's own hook for this event, called as the debug library calls
// it (event name, line or nil).
void callScriptHook(lua_State* L, InterpreterData* data, lua_Debug* ar) {
    static const char* const eventNames[] = {"call", "return", "line", "count", "tail return"};
    auto asked = data->scriptHooks.find(L);
    if (asked == data->scriptHooks.end()) return;
    InterpreterData::ScriptHook& hook = asked->second;
    if (ar->event == LUA_HOOKCOUNT) {
        if (hook.count <= 0) return;
        // The hook fired after min(countLeft, the bounds' count) instructions.
        int passed = std::min(hook.countLeft, data->armed ? kHookInstructions : hook.countLeft);
        hook.countLeft -= passed;
        bool due = hook.countLeft <= 0;
        if (due) hook.countLeft = hook.count;
        installHook(L, data);
        if (!due) return;
    } else if (!(hook.mask & (1 << (ar->event == LUA_HOOKTAILRET ? LUA_HOOKRET : ar->event)))) {
        return;
    }
    lua_pushlightuserdata(L, &scriptHooksKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushlightuserdata(L, L);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushstring(L, eventNames[ar->event]);
    if (ar->currentline >= 0)
        lua_pushinteger(L, ar->currentline);
    else
        lua_pushnil(L);
    lua_call(L, 2, 0);
}

// Called only between instructions of Lua code, so the stop it raises
// unwinds Lua frames and never host ones. Plain C but for the names: nothing
// here has a destructor for the library's longjmp to skip.
void boundsHook(lua_State* L, lua_Debug* ar) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) return;
    data->running = L;
    if (data->armed && ar->event == LUA_HOOKCOUNT) {
        if (data->stopMessage != nullptr) internal::raiseStop(L);
        if (const std::string* past = pastBound(data)) {
            recordStop(L, data, past);
            internal::raiseStop(L);
        }
    }
    callScriptHook(L, data, ar);
}

std::string formatted(const char* format, double value) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// ---------------------------------------------------------------------------
// The library functions scripts get instead of the debug and os library's

lua_State* threadArgument(lua_State* L, int* arg) {
    if (lua_isthread(L, 1)) {
        *arg = 1;
        return lua_tothread(L, 1);
    }
    *arg = 0;
    return L;
}

int hookMask(const char* text, int count) {
    int mask = 0;
    if (std::strchr(text, 'c')) mask |= LUA_MASKCALL;
    if (std::strchr(text, 'r')) mask |= LUA_MASKRET;
    if (std::strchr(text, 'l')) mask |= LUA_MASKLINE;
    if (count > 0) mask |= LUA_MASKCOUNT;
    return mask;
}

const char* hookMaskText(int mask, char* text) {
    int i = 0;
    if (mask & LUA_MASKCALL) text[i++] = 'c';
    if (mask & LUA_MASKRET) text[i++] = 'r';
    if (mask & LUA_MASKLINE) text[i++] = 'l';
    text[i] = '\0';
    return text;
}

// Keeps what the script asked for on the thread (mask 0: nothing); false
// when there was no memory for it.
bool keepScriptHook(InterpreterData* data, lua_State* L1, int mask, int count) noexcept {
    try {
        if (mask == 0)
            data->scriptHooks.erase(L1);
        else
            data->scriptHooks[L1] = {mask, count, count};
        return true;
    } catch (...) {
        return false;
    }
}

// debug.sethook([thread,] hook, mask [, count]), with the debug library's
// arguments and checks; the script's hook is called from the bounds' hook,
// which stays in place.
int scriptSethook(lua_State* L) {
    int arg;
    lua_State* L1 = threadArgument(L, &arg);
    int mask = 0, count = 0;
    if (lua_isnoneornil(L, arg + 1)) {
        lua_settop(L, arg + 1);
    } else {
        const char* text = luaL_checkstring(L, arg + 2);
        luaL_checktype(L, arg + 1, LUA_TFUNCTION);
        count = luaL_optint(L, arg + 3, 0);
        mask = hookMask(text, count);
    }
    lua_pushlightuserdata(L, &scriptHooksKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_createtable(L, 0, 1);
        lua_pushlightuserdata(L, &scriptHooksKey);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_pushlightuserdata(L, L1);
    lua_pushvalue(L, arg + 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) return 0;
    if (!keepScriptHook(data, L1, mask, count)) return luaL_error(L, "not enough memory");
    installHook(L1, data);
    return 0;
}

// debug.gethook([thread]): what the script asked for. The bounds' own hook
// is never shown: a thread without a hook of the script's has none, as in the
// library, so that a script can save and put back "no hook". Without bounds
// a hook set from C shows as the debug library shows it.
int scriptGethook(lua_State* L) {
    int arg;
    lua_State* L1 = threadArgument(L, &arg);
    char text[5];
    InterpreterData* data = interpreterData(L);
    const InterpreterData::ScriptHook* asked = nullptr;
    if (data != nullptr) {
        auto found = data->scriptHooks.find(L1);
        if (found != data->scriptHooks.end()) asked = &found->second;
    }
    if (data == nullptr && lua_gethook(L1) != nullptr) {
        lua_pushliteral(L, "external hook");
        lua_pushstring(L, hookMaskText(lua_gethookmask(L1), text));
        lua_pushinteger(L, lua_gethookcount(L1));
        return 3;
    }
    lua_pushlightuserdata(L, &scriptHooksKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        lua_pushlightuserdata(L, L1);
        lua_rawget(L, -2);
        lua_remove(L, -2);
    } else {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    lua_pushstring(L, hookMaskText(asked ? asked->mask : 0, text));
    lua_pushinteger(L, asked ? asked->count : 0);
    return 3;
}

// os.exit: a script's run ends, the program does not.
int scriptExit(lua_State* L) {
    InterpreterData* data = interpreterData(L);
    if (data != nullptr && data->armed) {
        recordStop(L, data, &kExitMessage);
        internal::raiseStop(L);
    }
    return luaL_error(L, "os.exit cannot end tarnwick");
}

}  // namespace

namespace internal {

bool pastBoundQuietly(const InterpreterData* data) noexcept {
    return data->stopMessage != nullptr || data->memoryPassed || data->systemRefused ||
           (data->stopping != nullptr && data->stopping->load(std::memory_order_relaxed)) ||
           Clock::now() - data->clockStart > data->ownCodeLimit;
}

lua_Hook boundsHookFunction() noexcept { return boundsHook; }

void armForClose(lua_State* L, InterpreterData* data) {
    data->armed = true;
    data->clockStart = Clock::now();
    data->cap = data->runCap;
    data->mainThread = data->running = L;
    startWatching(data, true);
}

void disarmAfterClose(InterpreterData* data) noexcept {
    stopWatching(data);
    data->armed = false;
}

void restartClock(lua_State* L) noexcept {
    InterpreterData* data = interpreterData(L);
    if (data != nullptr && data->armed) data->clockStart = Clock::now();
}

bool stopBeforeHostCall(lua_State* L) noexcept {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return false;
    if (data->stopMessage == nullptr)
        if (const std::string* past = pastBound(data)) recordStop(L, data, past);
    return data->stopMessage != nullptr;
}

bool isStopped(lua_State* L) noexcept {
    InterpreterData* data = interpreterData(L);
    return data != nullptr && data->armed && data->stopMessage != nullptr;
}

bool pastTimeOrStopping(InterpreterData* data) noexcept {
    const std::string* past = pastBound(data);
    if (past == nullptr) return false;
    // No thread is at hand for the traceback: the stop is raised, with it,
    // where the script next looks at its bounds.
    if (data->stopMessage == nullptr) {
        data->stopMessage = past;
        data->refuseGrowth = true;
    }
    return true;
}

// The error is the library's memory error: it is raised by the library
// itself when an allocation fails, without calling any message handler, so
// a handler of the script's (xpcall) that would loop never runs. From now on
// every instruction raises it again, on this thread and the main one, and
// the collector stays still, so that no finaliser runs meanwhile.
void raiseStop(lua_State* L) {
    InterpreterData* data = interpreterData(L);
    lua_sethook(L, boundsHook, LUA_MASKCOUNT, 1);
    if (data->mainThread != nullptr && data->mainThread != L)
        lua_sethook(data->mainThread, boundsHook, LUA_MASKCOUNT, 1);
    data->refuseGrowth = true;
    lua_gc(L, LUA_GCSTOP, 0);
    lua_newuserdata(L, 0);  // refused: raises
    lua_error(L);           // not reached
    for (;;) {
    }
}

void boundsCheckpoint(lua_State* L) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return;
    if (data->stopMessage == nullptr) {
        const std::string* past = pastBound(data);
        if (past == nullptr) return;
        recordStop(L, data, past);
    }
    raiseStop(L);
}

}  // namespace internal

void armBounds(LuaState L, const ScriptBounds& bounds) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) throw std::invalid_argument("armBounds: an interpreter not made by newstate");
    data->timeMessage = formatted("script stopped: it ran for more than %g s in its own code", bounds.ownCodeSeconds);
    data->memoryMessage =
        formatted("script stopped: it used more than %.0f MiB of memory", static_cast<double>(bounds.memoryMiB));
    data->ownCodeLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounds.ownCodeSeconds));
    data->cap = bounds.memoryMiB > (std::numeric_limits<std::size_t>::max() >> 20)
                    ? std::numeric_limits<std::size_t>::max()
                    : bounds.memoryMiB << 20;
    data->stopping = bounds.stopping;
    data->mainThread = data->running = L;
    data->runCap = data->cap;
    data->everArmed = true;
    data->memoryPassed = false;
    data->systemRefused = false;
    data->stopMessage = nullptr;
    data->stopTraceback.clear();
    data->refuseGrowth = false;
    data->hostBytes = 0;
    data->allocationsSinceLook = 0;
    data->clockStart = Clock::now();
    data->armed = true;
    installHook(L, data);
    // Asked to stop before it began: its first instruction stops it.
    if (const std::string* past = pastBound(data)) {
        recordStop(L, data, past);
        lua_sethook(L, boundsHook, LUA_MASKCOUNT, 1);
    }
    startWatching(data, false);
}

std::optional<std::string> disarmBounds(LuaState L) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return std::nullopt;
    stopWatching(data);
    lua_sethook(L, nullptr, 0, 0);
    data->armed = false;
    data->cap = std::numeric_limits<std::size_t>::max();
    // A stopped script's interpreter grows no more, not even in the
    // finalisers its close runs.
    if (data->stopMessage == nullptr) data->refuseGrowth = false;
    data->hostBytes = 0;
    if (data->stopMessage != nullptr) return *data->stopMessage;
    if (data->memoryPassed) return data->memoryMessage;
    if (data->systemRefused) return kRefusedMessage;
    return std::nullopt;
}

bool stoppedForMemory(LuaState L) {
    InterpreterData* data = interpreterData(L);
    return data != nullptr && (data->memoryPassed || data->systemRefused);
}

std::string stopTraceback(LuaState L) {
    InterpreterData* data = interpreterData(L);
    return data != nullptr && data->stopMessage != nullptr ? data->stopTraceback : std::string();
}

OutsideWait::OutsideWait(LuaState L) noexcept : L_(L) {
    InterpreterData* data = interpreterData(L);
    if (data != nullptr && data->armed) internal::pauseWatching(data);
}

OutsideWait::~OutsideWait() {
    InterpreterData* data = interpreterData(L_);
    if (data == nullptr || !data->armed) return;
    internal::restartClock(L_);
    internal::resumeWatching(data);
}

void chargeHostMemory(LuaState L, std::ptrdiff_t bytes) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return;
    if (bytes <= 0) {
        data->hostBytes -= std::min(data->hostBytes, static_cast<std::size_t>(-bytes));
        return;
    }
    std::size_t held = data->used + data->hostBytes;
    if (static_cast<std::size_t>(bytes) > data->cap - std::min(data->cap, held)) {
        data->memoryPassed = true;
        recordStop(L, data, &data->memoryMessage);
        throw LuaError(data->memoryMessage);
    }
    data->hostBytes += static_cast<std::size_t>(bytes);
    data->peak = std::max(data->peak, held + static_cast<std::size_t>(bytes));
}

namespace internal {

void openBoundsFunctions(lua_State* L) {
    lua_getfield(L, LUA_GLOBALSINDEX, "os");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, scriptExit);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, scriptSethook);
        lua_setfield(L, -2, "sethook");
        lua_pushcfunction(L, scriptGethook);
        lua_setfield(L, -2, "gethook");
    }
    lua_pop(L, 1);
}

}  // namespace internal

}  // namespace Scripting::LuaModded
