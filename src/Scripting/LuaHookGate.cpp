// Lua 5.1 switches its hooks off while it runs a finaliser (__gc), a message
// handler or a hook function, and no call of its API switches them back on:
// a script's code that loops there never reaches the bounds' hook. So while
// a bounded stretch runs on a thread (a script's run, the close of its
// interpreter) a timer ticks there, and a tick that finds the script past
// its bounds switches the hooks of the thread running Lua code back on and
// makes the bounds' hook fire at the next instruction.
//
// The switch is a field of the library's lua_State (allowhook). Where it
// lies follows from Lua 5.1's layout of lua_State; that layout is checked
// once against what the API itself reports of the neighbouring fields, and
// against the switch's own value inside and outside a hook. Should the check
// fail (another build of the library), the gate stays shut and such loops
// run on as they did.
#include <lua.hpp>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "Scripting/LuaInternal.h"

namespace Scripting::LuaModded::internal {

namespace {

// Lua 5.1's lua_State (lstate.h) up to its hook fields.
struct LuaStateHead {
    void* next;
    unsigned char tt, marked;  // the collector's common header
    unsigned char status;
    void *top, *base, *globalState, *ci;
    const void* savedpc;
    void *stackLast, *stack, *endCi, *baseCi;
    int stacksize, sizeCi;
    unsigned short nCcalls, baseCcalls;
    unsigned char hookmask;
    unsigned char allowhook;
    int basehookcount;
    int hookcount;
    lua_Hook hook;
};

LuaStateHead* head(lua_State* L) { return reinterpret_cast<LuaStateHead*>(L); }

int seenInsideHook = -1;
void probeHook(lua_State* L, lua_Debug*) { seenInsideHook = head(L)->allowhook; }

bool layoutAsExpected() {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return false;
    bool same = true;
    for (int count : {4321, 77}) {
        int mask = count == 77 ? LUA_MASKCOUNT : LUA_MASKCOUNT | LUA_MASKLINE | LUA_MASKCALL;
        lua_sethook(L, probeHook, mask, count);
        const LuaStateHead* h = head(L);
        same = same && h->hookmask == lua_gethookmask(L) && h->hookmask == mask &&
               h->basehookcount == lua_gethookcount(L) && h->hookcount == count && h->hook == lua_gethook(L) &&
               h->allowhook == 1;
    }
    seenInsideHook = -1;
    lua_sethook(L, probeHook, LUA_MASKCOUNT, 1);
    same = same && luaL_loadstring(L, "local x = 1 return x") == 0 && lua_pcall(L, 0, 0, 0) == 0 &&
           seenInsideHook == 0 && head(L)->allowhook == 1;
    lua_close(L);
    return same;
}

std::once_flag gateChecked;
bool gateOpenable = false;

// ---------------------------------------------------------------------------
// The ticks

constexpr long kRunTickNanoseconds = 50'000'000;    // while a script runs
constexpr long kCloseTickNanoseconds = 10'000'000;  // while its finalisers run at close

// The interpreter watched on this thread, read by the tick's handler.
thread_local InterpreterData* watched = nullptr;

void onTick(int, siginfo_t*, void*) {
    int savedErrno = errno;
    InterpreterData* data = watched;
    std::atomic_signal_fence(std::memory_order_acquire);
    if (data != nullptr && data->armed && pastBoundQuietly(data)) {
        lua_State* L = data->running != nullptr ? data->running : data->mainThread;
        if (L != nullptr) {
            head(L)->allowhook = 1;
            lua_sethook(L, boundsHookFunction(), LUA_MASKCOUNT, 1);  // the library allows it here
        }
    }
    errno = savedErrno;
}

int tickSignal() { return SIGRTMIN + 5; }

// The thread's timer, made with its first watch and deleted as the thread
// ends, by a key of the threads library (whose first slots need no memory).
// The slot itself is plain: a thread-local with a destructor is registered
// with the C library at its first touch in each thread, which fails when
// memory is short.
struct ThreadTimer {
    bool made;
    timer_t id;
};
static_assert(std::is_trivially_destructible_v<ThreadTimer>);
thread_local ThreadTimer threadTimer;

std::once_flag handlerInstalled;
pthread_key_t timerKey;
bool timerKeyMade = false;

void deleteTimer(void* slot) {
    auto* timer = static_cast<ThreadTimer*>(slot);
    if (timer->made) timer_delete(timer->id);
    timer->made = false;
}

bool makeTimer() {
    std::call_once(handlerInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = onTick;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(tickSignal(), &action, nullptr);
        timerKeyMade = pthread_key_create(&timerKey, deleteTimer) == 0;
    });
    if (!timerKeyMade) return false;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = tickSignal();
    event._sigev_un._tid = static_cast<pid_t>(gettid());  // the thread to signal: glibc names it no other way
    threadTimer.made = timer_create(CLOCK_MONOTONIC, &event, &threadTimer.id) == 0;
    if (threadTimer.made && pthread_setspecific(timerKey, &threadTimer) != 0) deleteTimer(&threadTimer);
    return threadTimer.made;
}

void setTimer(long nanoseconds) noexcept {
    if (!threadTimer.made) return;
    itimerspec every{{0, nanoseconds}, {0, nanoseconds}};
    timer_settime(threadTimer.id, 0, &every, nullptr);
}

void watch(InterpreterData* data) {
    std::atomic_signal_fence(std::memory_order_release);
    watched = data;
    std::atomic_signal_fence(std::memory_order_release);
}

}  // namespace

bool hookGateWorks() {
    std::call_once(gateChecked, [] { gateOpenable = layoutAsExpected(); });
    return gateOpenable;
}

void startWatching(InterpreterData* data, bool closing) {
    data->outerWatched = watched;
    data->watchPaused = false;
    data->tickNanoseconds = closing ? kCloseTickNanoseconds : kRunTickNanoseconds;
    if (!hookGateWorks() || (!threadTimer.made && !makeTimer())) {
        data->tickNanoseconds = 0;
        return;
    }
    watch(data);
    setTimer(data->tickNanoseconds);
}

void stopWatching(InterpreterData* data) noexcept {
    if (data->tickNanoseconds == 0) return;
    InterpreterData* outer = data->outerWatched;
    watch(outer);
    setTimer(outer != nullptr && !outer->watchPaused ? outer->tickNanoseconds : 0);
    data->outerWatched = nullptr;
}

void pauseWatching(InterpreterData* data) noexcept {
    data->watchPaused = true;
    if (watched == data) setTimer(0);
}

void resumeWatching(InterpreterData* data) noexcept {
    data->watchPaused = false;
    if (watched == data && data->tickNanoseconds != 0) setTimer(data->tickNanoseconds);
}

}  // namespace Scripting::LuaModded::internal
