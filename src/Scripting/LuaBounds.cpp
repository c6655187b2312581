// The bounds on a running script: the count hook that looks at the clock and
// at the memory the interpreter holds, and armBounds/disarmBounds around a
// run.
#include "Scripting/LuaModded.h"

#include <lua.hpp>

#include <chrono>
#include <cstdio>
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

// The count hook: called only between instructions of Lua code, so the error
// it raises unwinds Lua frames and never host ones. Plain C but for the
// names: nothing here has a destructor for the library's longjmp to skip.
void boundsHook(lua_State* L, lua_Debug*) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return;
    if (data->stopMessage == nullptr) {
        if (data->memoryPassed)
            data->stopMessage = &data->memoryMessage;
        else if (Clock::now() - data->clockStart > data->ownCodeLimit)
            data->stopMessage = &data->timeMessage;
        else
            return;
    }
    // From now on every instruction raises again, so a script that catches
    // the error cannot go on.
    lua_sethook(L, boundsHook, LUA_MASKCOUNT, 1);
    lua_pushlstring(L, data->stopMessage->data(), data->stopMessage->size());
    lua_error(L);
}

std::string formatted(const char* format, double value) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

namespace internal {

void restartClock(lua_State* L) noexcept {
    InterpreterData* data = interpreterData(L);
    if (data != nullptr && data->armed) data->clockStart = Clock::now();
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
    data->memoryPassed = false;
    data->stopMessage = nullptr;
    data->clockStart = Clock::now();
    data->armed = true;
    lua_sethook(L, boundsHook, LUA_MASKCOUNT, kHookInstructions);
}

std::optional<std::string> disarmBounds(LuaState L) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return std::nullopt;
    lua_sethook(L, nullptr, 0, 0);
    data->armed = false;
    data->cap = std::numeric_limits<std::size_t>::max();
    if (data->stopMessage != nullptr) return *data->stopMessage;
    if (data->memoryPassed) return data->memoryMessage;
    return std::nullopt;
}

}  // namespace Scripting::LuaModded
