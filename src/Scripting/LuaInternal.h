// What the files of the Lua binding share and nothing else includes: the
// host's data of one interpreter (the allocator's state) and the protected
// operations through which every library call that may raise is made.
// Scripting/LuaModded.h is the binding's public header.
#pragma once

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "Scripting/RegionHeap.h"
#include "Scripting/SmallBlocks.h"

namespace Scripting::LuaModded {

class HostFunction;

namespace internal {

using Clock = std::chrono::steady_clock;

// What the host keeps for one interpreter, out of the scripts' reach (the
// debug library reaches the registry, every metatable and every upvalue):
// the host-function blocks it issued and the bounds of the running script.
// It is the allocator's state, so the interpreter carries it from newstate
// to close.
struct InterpreterData {
    // Block address -> the function its userdata holds; null once the
    // userdata's finaliser released it.
    std::unordered_map<const void*, HostFunction*> issued;

    // Bytes the interpreter holds, and the most it may hold (no cap while no
    // script runs: the host's own pushes must not fail on the script's cap).
    std::size_t used = 0;
    std::size_t cap = std::numeric_limits<std::size_t>::max();
    bool memoryPassed = false;
    // Where its blocks come from (but under the address sanitizer, which
    // must see every block as the process heap's own to catch a use after
    // the library freed it): memory of its own, all of it gone with it.
    RegionHeap heap;
    SmallBlocks smallBlocks{heap};

    // Host-function globals made ahead (declareHostFunctions), in the order
    // the run is to register them; `bound` of them have their function.
    struct Declared {
        std::string name;
        HostFunction** block;
    };
    std::vector<Declared> declared;
    std::size_t bound = 0;
    bool declaredMissed = false;

    // A host failure's text that could not be pushed where it arose; its
    // trampoline raises it.
    std::string stagedFailure;

    // While a script runs (armed): the time it may spend between two waits
    // outside the interpreter, counted from its start and from the end of
    // each wait (OutsideWait); the program's stop; the memory the host holds
    // for the run; the memory the system refused it (systemRefused) below
    // its bound. stopMessage is set once the script went past a bound;
    // from then on nothing in the interpreter grows any more.
    bool armed = false;
    bool everArmed = false;   // its close is bounded too
    std::size_t runCap = 0;   // the cap the run had
    lua_State* mainThread = nullptr;
    lua_State* running = nullptr;  // the thread running Lua code (coroutines switch it)
    const std::atomic<bool>* stopping = nullptr;
    Clock::duration ownCodeLimit{};
    Clock::time_point clockStart{};
    std::string timeMessage;
    std::string memoryMessage;
    bool systemRefused = false;
    const std::string* stopMessage = nullptr;
    std::string stopTraceback;
    bool refuseGrowth = false;
    std::size_t hostBytes = 0;
    unsigned allocationsSinceLook = 0;
    // The most the interpreter and the host held for it, for the process
    // heap's trim after it closes.
    std::size_t peak = 0;

    // The ticks of the hook gate (Scripting/LuaHookGate.cpp) on the thread
    // that runs the script: its period (0: no ticks), whether a wait outside
    // holds them, and the interpreter watched before this one.
    long tickNanoseconds = 0;
    bool watchPaused = false;
    InterpreterData* outerWatched = nullptr;

    // The hooks scripts asked for (debug.sethook), per thread of the
    // interpreter; the function itself is in the registry. The bounds' hook
    // calls them, so that no script can take the bounds' place.
    struct ScriptHook {
        int mask = 0;
        int count = 0;
        int countLeft = 0;  // instructions until the script's count hook
    };
    std::unordered_map<const lua_State*, ScriptHook> scriptHooks;

    // A run's host functions, about twenty, fit without growing the table.
    InterpreterData() { issued.reserve(32); }
    InterpreterData(const InterpreterData&) = delete;
    InterpreterData& operator=(const InterpreterData&) = delete;
    // A script can take the finaliser away from a host-function userdata
    // (debug.setmetatable); what such userdata held is released here.
    ~InterpreterData();
};

// The allocator every interpreter made by newstate has; its state is the
// interpreter's InterpreterData (Scripting/LuaAllocator.cpp).
void* interpreterAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept;
// The host's data of the interpreter; null for one not made by newstate.
InterpreterData* interpreterData(lua_State* L) noexcept;

// The bounds (Scripting/LuaBounds.cpp). A host function is not run when
// stopBeforeHostCall says so; a stopped script is ended by raiseStop, whose
// error no handler of the script sees (the library's memory error, raised
// with nothing let grow). boundsCheckpoint raises it when the script is past
// a bound: library functions that loop in C call it as they go.
void restartClock(lua_State* L) noexcept;
bool stopBeforeHostCall(lua_State* L) noexcept;
bool isStopped(lua_State* L) noexcept;
[[noreturn]] void raiseStop(lua_State* L);
void boundsCheckpoint(lua_State* L);
// Called by the allocator every so many allocations of an armed run: true
// when the run is past its time or the program stops (it is then stopped).
bool pastTimeOrStopping(InterpreterData* data) noexcept;
// os.exit and debug.sethook/gethook in the versions scripts get (inside a
// protected call).
void openBoundsFunctions(lua_State* L);
// Whether the script is past a bound, without writing anything: a signal
// handler asks. The bounds' hook itself, for the gate to set.
bool pastBoundQuietly(const InterpreterData* data) noexcept;
lua_Hook boundsHookFunction() noexcept;
// Before and after an interpreter whose script ran is closed: the
// finalisers its close runs are bounded as its script was.
void armForClose(lua_State* L, InterpreterData* data);
void disarmAfterClose(InterpreterData* data) noexcept;

// The hook gate (Scripting/LuaHookGate.cpp): while an interpreter is watched
// on a thread, ticks there reopen the hooks of its running thread once it is
// past a bound, so that code that Lua runs with hooks off ends too. Watches
// nest (a fetch of one run runs another); a wait outside holds the ticks.
bool hookGateWorks();
void startWatching(InterpreterData* data, bool closing);
void stopWatching(InterpreterData* data) noexcept;
void pauseWatching(InterpreterData* data) noexcept;
void resumeWatching(InterpreterData* data) noexcept;

// A reference to a host function taken or given back (Scripting/
// LuaHostFunctions.cpp); the last one deletes it.
void acquire(HostFunction* f) noexcept;
void release(HostFunction* f) noexcept;

// ---------------------------------------------------------------------------
// Protected operations (Scripting/LuaStack.cpp)
//
// Every library call that may raise a Lua error (an allocation, the
// collector's finalizers, a metamethod, a bad key) runs inside one protected
// entry, called through lua_pcall. That entry is plain C in all but name: it
// holds no object with a destructor, so the library's longjmp only leaves C
// frames.

enum class Op {
    GetTable,
    SetTable,
    GetField,
    SetField,
    RawSet,
    RawSetI,
    CreateTable,
    NewUserdata,
    PushString,
    PushCClosure,
    Next,
    Concat,
    Equal,
    LessThan,
    ToString,
    NewThread,
    NewMetatable,
    Gc,
    OpenLibs,
    Register,
    CheckStack,
    GlobalPath,
    PushHost,
    PrepareHost,
    DeclareHosts,
};

struct OpArgs {
    Op op;
    const char* text = nullptr;
    std::size_t length = 0;
    int a = 0;
    int b = 0;
    void* pointer = nullptr;
    lua_CFunction function = nullptr;
    int result = 0;
    bool owned = false;     // PushHost: the userdata took the host function
    void* block = nullptr;  // PushHost: the userdata's block
};

// Runs the operation on the nargs values at the stack top; they are consumed.
// Returns the status; on an error the message is left on the top.
int runOp(lua_State* L, OpArgs& args, int nargs, int nresults) noexcept;
// The same; an error is popped and thrown as a LuaError.
void runOpOrThrow(lua_State* L, OpArgs& args, int nargs, int nresults);
[[noreturn]] void throwTopError(lua_State* L);

// The operations on host-function blocks (PushHost, PrepareHost,
// DeclareHosts), run inside the protected entry (Scripting/
// LuaHostFunctions.cpp).
int hostOp(lua_State* L, OpArgs* args);

// The text of an error value without converting anything in the stack.
std::string errorText(lua_State* L, int index);

inline bool isPseudoIndex(int index) { return index <= LUA_REGISTRYINDEX; }

inline int absIndex(lua_State* L, int index) {
    return index > 0 || isPseudoIndex(index) ? index : lua_gettop(L) + index + 1;
}

}  // namespace internal

}  // namespace Scripting::LuaModded
