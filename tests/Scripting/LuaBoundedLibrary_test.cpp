// The functions scripts get in place of the library's (openBoundedLibs):
// the same results as the library's where the library ends, and the bounds
// kept where it would not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Scripting/LuaModded.h"
#include "support/Watchdog.h"

namespace {

namespace LM = Scripting::LuaModded;

// A chunk's status and values, each with its type and text.
std::string outcome(LM::LuaState L, const std::string& source) {
    int base = LM::gettop(L);
    int status = LM::loadstring(L, source);
    if (status == 0) status = LM::pcall(L, 0, LM::multret, 0);
    std::string shown = std::to_string(status);
    for (int i = base + 1; i <= LM::gettop(L); ++i) {
        LM::LUATYPE type = LM::luaTypeAt(L, i);
        shown += " | " + LM::luaTypename(L, type);
        if (type == LM::LUATYPE::TSTRING || type == LM::LUATYPE::TNUMBER || type == LM::LUATYPE::TBOOLEAN)
            shown += ":" + (type == LM::LUATYPE::TBOOLEAN ? std::string(LM::toboolean(L, i) ? "true" : "false")
                                                          : LM::tostring(L, i));
    }
    LM::settop(L, base);
    return shown;
}

void expectSameAsTheLibrary(const std::vector<std::string>& chunks) {
    LM::LuaStateOwner library, bounded;
    LM::openlibs(library);
    LM::openBoundedLibs(bounded);
    for (const std::string& chunk : chunks) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(outcome(bounded, chunk), outcome(library, chunk));
    }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The same quicksort as the library's: equal elements, and order functions
// that are no order, end up where the library leaves them.
TEST(LuaBoundedLibrary, SortLeavesWhatTheLibrarysSortLeaves) {
    std::mt19937 random(7);
    std::vector<std::string> chunks;
    const char* const orders[] = {
        "nil",
        "function(a, b) return a > b end",
        "function(a, b) return a % 3 < b % 3 end",                  // many equal
        "function(a, b) return true end",                           // no order
        "function(a, b) return (a * 7 + b) % 5 < 2 end",            // no order either
        "function(a, b) if a == 13 then error('at 13') end return a < b end",
    };
    for (const char* order : orders)
        for (int n : {0, 1, 2, 3, 4, 7, 20, 100}) {
            std::string values;
            for (int i = 0; i < n; ++i) values += (i ? ", " : "") + std::to_string(random() % 40);
            chunks.push_back("local t = {" + values + "} local ok, e = pcall(table.sort, t, " + order +
                             ") return ok, e, table.concat(t, ' ')");
        }
    chunks.push_back("local t = {'b', 'a', 3} return pcall(table.sort, t)");
    chunks.push_back("return pcall(table.sort, nil)");
    chunks.push_back("return pcall(table.sort, {}, 5)");
    expectSameAsTheLibrary(chunks);
}

TEST(LuaBoundedLibrary, RepAndCoroutinesGiveTheLibrarysResults) {
    expectSameAsTheLibrary({
        "return string.rep('ab', 3), string.rep('x', 0), string.rep('x', -2), string.rep('', 1e9)",
        "return pcall(string.rep, 'x'), pcall(string.rep)",
        "local co = coroutine.create(function(a, b) local c = coroutine.yield(a + b) return c * 2, 'end' end)\n"
        "local r = {coroutine.resume(co, 1, 2)} local s = {coroutine.resume(co, 10)}\n"
        "return r[1], r[2], s[1], s[2], s[3], coroutine.resume(co), coroutine.status(co)",
        "local co = coroutine.create(function() error('inside') end) return coroutine.resume(co)",
        "local co = coroutine.create(function() error({}) end) local ok, e = coroutine.resume(co) return ok, type(e)",
        "return pcall(coroutine.resume, 5)",
        "return pcall(coroutine.resume)",
        "local co co = coroutine.create(function() return coroutine.resume(co) end) return coroutine.resume(co)",
        "local f = coroutine.wrap(function(a) local b = coroutine.yield(a) return b end) return f(1), f(2)",
        "local f = coroutine.wrap(function() error('in wrap') end)\nreturn pcall(f)",
        "local f = coroutine.wrap(function() return 1 end) f() return pcall(f)",
        "local f = coroutine.wrap(function() error(7) end) return pcall(f)",
        "return pcall(coroutine.wrap, print)",
        "return pcall(coroutine.wrap)",
        "local co = coroutine.wrap(function(...) return select('#', ...), ... end) return co(nil, 2, nil)",
    });
}

// Lua runs finalisers, message handlers and hook functions with its hooks
// off; a script's code that loops there ends at the bounds all the same,
// on the main thread and in a coroutine alike.
TEST(LuaBoundedLibrary, CodeThatLuaRunsWithHooksOffEndsAtTheBounds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer holds a signal until the thread calls into the C library";
#endif
    TestSupport::Watchdog watchdog("code that loops with hooks off", std::chrono::seconds(40));
    const char* const scripts[] = {
        "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end p = nil collectgarbage()",
        "coroutine.wrap(function() local p = newproxy(true) getmetatable(p).__gc = function() while true do end end"
        " p = nil collectgarbage() end)()",
        "getmetatable(f).__gc = function() while true do end end f = nil collectgarbage()",
        "debug.sethook(function() while true do end end, 'l')\nlocal x = 1",
        "local co = coroutine.create(function() debug.sethook(function() while true do end end, 'l')\nlocal x = 1 end)"
        " coroutine.resume(co)",
        "xpcall(function() local t = {} t = t .. 1 end, function() while true do end end)",
    };
    for (const char* source : scripts) {
        SCOPED_TRACE(source);
        LM::LuaStateOwner L;
        LM::openBoundedLibs(L);
        LM::registerTyped<LM::ImportNoneToUnit>(L, "f", [] {});
        ASSERT_EQ(LM::loadstring(L, source), 0);
        LM::armBounds(L, {0.2, 64});
        auto start = std::chrono::steady_clock::now();
        int status = LM::pcall(L, 0, 0, 0);
        EXPECT_EQ(LM::disarmBounds(L), "script stopped: it ran for more than 0.2 s in its own code");
        EXPECT_NE(status, 0);
        EXPECT_LT(secondsSince(start), 10.0);
    }
}

// The finalisers an interpreter's close runs are bounded as its script was:
// by its time from the close's start, and by the program's stop.
TEST(LuaBoundedLibrary, FinalisersAtCloseEndAtTheBounds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer holds a signal until the thread calls into the C library";
#endif
    TestSupport::Watchdog watchdog("finalisers that loop at close", std::chrono::seconds(40));
    const std::string leaveLoops =
        "for i = 1, 3 do local p = newproxy(true) getmetatable(p).__gc = function() while true do end end"
        " keep[i] = p end getmetatable(f).__gc = function() while true do end end return 'returned'";
    for (bool stopWhileClosing : {false, true}) {
        SCOPED_TRACE(stopWhileClosing ? "stopped while closing" : "at the time bound");
        std::atomic<bool> stopping{false};
        LM::LuaStateOwner L;
        LM::openBoundedLibs(L);
        LM::registerTyped<LM::ImportNoneToUnit>(L, "f", [] {});
        ASSERT_EQ(LM::loadstring(L, "keep = {} " + leaveLoops), 0);
        LM::armBounds(L, {stopWhileClosing ? 30.0 : 0.3, 64, &stopping});
        ASSERT_EQ(LM::pcall(L, 0, 1, 0), 0);
        EXPECT_EQ(LM::disarmBounds(L), std::nullopt);
        std::thread stopper;
        if (stopWhileClosing)
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stopping = true;
            });
        auto start = std::chrono::steady_clock::now();
        L.reset();
        EXPECT_LT(secondsSince(start), 10.0);
        if (stopper.joinable()) stopper.join();
    }
}

// debug.gethook gives back the hook the script set, with its mask and count,
// while the bounds' hook runs beside it: a script that saves its hook, sets
// another and puts the saved one back keeps it, as with the library.
TEST(LuaBoundedLibrary, AScriptGetsBackTheHookItSet) {
    const std::string record =
        "local seen = {} local function mark(event, line) seen[#seen + 1] = event .. (line or '') end\n";
    const std::vector<std::string> chunks = {
        record + "debug.sethook(mark, 'l')\nlocal saved, mask, count = debug.gethook()\n"
                 "debug.sethook(function() end, 'l')\nlocal gap = 1\ndebug.sethook(saved, mask, count)\n"
                 "local back = 2\ndebug.sethook()\nreturn saved == mark, mask, count, table.concat(seen, ' ')",
        record + "debug.sethook(mark, 'cr')\nlocal saved, mask, count = debug.gethook()\ndebug.sethook()\n"
                 "return saved == mark, mask, count",
        // A count hook keeps its count through the round trip.
        "local n = 0 local function tick() n = n + 1 end debug.sethook(tick, '', 100)\n"
        "local saved, mask, count = debug.gethook() debug.sethook()\n"
        "for i = 1, 1000 do end debug.sethook(saved, mask, count) for i = 1, 1000 do end debug.sethook()\n"
        "return saved == tick, mask, count, n",
        // The usual way to run a function without the script's hook.
        record + "local function quietly(f)\n"
                 "local h, m, c = debug.gethook() debug.sethook() f() debug.sethook(h, m, c) end\n"
                 "debug.sethook(mark, 'l')\nquietly(function()\nlocal x = 1\nend)\nlocal after = 1\n"
                 "local h = debug.gethook() debug.sethook()\nreturn h == mark, table.concat(seen, ' ')",
        // A script that set no hook gets none back, and can put that back.
        "local saved, mask, count = debug.gethook()\ndebug.sethook(saved, mask, count)\n"
        "return saved == nil, mask, count, debug.gethook() == nil",
        // A coroutine's own hook, asked for from outside it.
        record + "local co = coroutine.create(function() coroutine.yield() end)\ndebug.sethook(co, mark, 'r', 7)\n"
                 "local saved, mask, count = debug.gethook(co)\nreturn saved == mark, mask, count",
    };
    LM::LuaStateOwner library, bounded;
    LM::openlibs(library);
    LM::openBoundedLibs(bounded);
    for (const std::string& chunk : chunks) {
        SCOPED_TRACE(chunk);
        LM::armBounds(bounded, {30, 64});
        std::string ours = outcome(bounded, chunk);
        EXPECT_EQ(LM::disarmBounds(bounded), std::nullopt);
        EXPECT_EQ(ours, outcome(library, chunk));
    }
}
