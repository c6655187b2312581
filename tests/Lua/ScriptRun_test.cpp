// The memory of a script run: what the host holds for it comes off its count
// when the script gives it back, and what a run that reached its bound held
// goes back to the system, for the next runs on any thread, even under a
// limit on the address space.
#include "Lua/ScriptRun.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/Sync.h"
#include "Lua.h"
#include "Lua/Interpreters.h"
#include "support/ScopedEnv.h"
#include "support/ScriptHost.h"

namespace {

using Lua::ReturnedValues;
using Lua::ScriptFailure;
using TestSupport::ScopedEnv;
using TestSupport::ScriptRecord;
using TestSupport::ScriptWorkDir;

Lua::RunResult runSource(const KoL::RefType& ref, const ScriptWorkDir& dir, const std::string& source) {
    dir.writeScript("probe.lua", source);
    return Lua::run_lua_code("automate", "scripts/probe.lua", ref, {{"path", "/p.php"}, {"params", "[]"}});
}

std::string outcomeOf(const Lua::RunResult& result) {
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return failure->message;
    std::string text;
    for (const auto& value : std::get<ReturnedValues>(result)) text += value.value_or("(nothing)");
    return text;
}

// A figure of /proc/self/status ("VmRSS", "VmSize"), in MiB.
double statusMiB(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024;
    return 0;
}

// A thread kept between the jobs it is given, as the server keeps its
// connection threads: each keeps the process heap it allocates from.
class KeptThread {
public:
    KeptThread()
        : thread_([this] {
              while (auto job = jobs_.next()) {
                  (*job)();
                  done_.put(true);
              }
          }) {}
    ~KeptThread() { jobs_.close(); }
    void run(std::function<void()> job) {
        jobs_.put(std::move(job));
        done_.take();
    }

private:
    KoL::Sync::Channel<std::function<void()>> jobs_;
    KoL::Sync::Channel<bool> done_;
    std::jthread thread_;
};

const std::string kLimitStop = "error running code (scripts/probe.lua):\nscript stopped: it used more than 16 MiB of memory";

// Values the script gives back through the host (deleted, shrunk, dropped
// with the fight state) come off the run's count: a run that sets and gives
// back a MiB 64 times stays far within a bound of 16, and one that keeps
// them passes it.
TEST(ScriptMemory, WhatTheScriptGivesBackThroughTheHostComesOffItsCount) {
    ScriptWorkDir dir;
    ScriptRecord record;
    ScopedEnv env;
    env.set("TARNWICK_SCRIPT_MEMORY_LIMIT", "16");
    env.set("TARNWICK_SCRIPT_TIME_LIMIT", "60");
    const std::string loop = "local s = ('x'):rep(1024):rep(1024) for i = 1, 64 do ";
    const std::pair<std::string, std::string> cases[] = {
        {loop + "set_state('day', 'k', s) set_state('day', 'k', '') end return 'done'", "done"},
        {loop + "set_state('day', 'k', s) set_state('day', 'k', 'short') end return get_state('day', 'k')", "short"},
        {loop + "set_state('fight', 'k', s) reset_fight_state() end return 'done'", "done"},
        {loop + "set_state('day', 'k' .. i, s) set_state('day', 'k' .. i, '') end return 'done'", "done"},
        {loop + "set_state('day', 'k' .. i, s) end return 'kept'", kLimitStop},
    };
    for (const auto& [source, outcome] : cases) {
        SCOPED_TRACE(source);
        auto ref = record.build();
        dir.writeScript("probe.lua", source);
        testing::internal::CaptureStdout();
        auto result = Lua::run_lua_code("process", "scripts/probe.lua", ref, {{"path", "/p.php"}, {"params", "[]"}});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcomeOf(result), outcome);
    }
}

// A run that reached its bound on a connection thread of its own, while
// another thread holds a block the run's thread took from its heap near the
// run's end: once the run is over, its memory is back with the system all
// the same, and the next run works.
TEST(ScriptMemory, TheMemoryOfARunThatReachedItsBoundGoesBackWhateverIsHeldAboveIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory for itself";
#endif
    ScriptWorkDir dir;
    ScriptRecord record;
    std::vector<std::string> heldElsewhere;  // filled on the run's thread, held by this one
    record.parts.processPage = [&](const KoL::RefType&, const KoL::Uri& uri, const KoL::FormFields&) {
        heldElsewhere.emplace_back(64 << 10, 'h');
        return KoL::ProcessedPage{true, "page", uri};
    };
    auto ref = record.build();
    ScopedEnv env;
    env.set("TARNWICK_SCRIPT_MEMORY_LIMIT", "256");
    env.set("TARNWICK_SCRIPT_TIME_LIMIT", "60");
    // Small blocks (tables), middling ones (strings of a kilobyte) and big
    // ones; each string differs all along, so that the library's string
    // table does not slow the run down. Past 192 MiB the page fetch takes
    // its block, above what the run holds by then.
    const char* const growths[] = {
        "i = i + 1 t[i] = {i, i + 1, tostring(i)}",
        "i = i + 1 t[i] = string.rep(i, 200)",
        "s = s .. s t[#t + 1] = s .. '!'",
    };
    KeptThread connection;
    connection.run([&] { runSource(ref, dir, "return 'warm'"); });
    for (const char* growth : growths) {
        SCOPED_TRACE(growth);
        std::string source = std::string("local t, i, s = {}, 0, 'x' local function grow() ") + growth +
                             " end while collectgarbage('count') < 192 * 1024 do grow() end"
                             " submit_page('GET', '/hold.php') while true do grow() end";
        double before = statusMiB("VmRSS");
        Lua::RunResult result;
        testing::internal::CaptureStdout();
        connection.run([&] { result = runSource(ref, dir, source); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcomeOf(result),
                  "error running code (scripts/probe.lua):\nscript stopped: it used more than 256 MiB of memory");
        EXPECT_FALSE(heldElsewhere.empty());
        EXPECT_LT(statusMiB("VmRSS"), before + 64);
        connection.run([&] { result = runSource(ref, dir, "return #string.rep('z', 1e6)"); });
        EXPECT_EQ(outcomeOf(result), "1000000");
    }
}

// The server closes the interpreters of finished runs on the preparation's
// threads, once a page's answer has gone. One stopped for memory is closed
// at once instead: what it holds may be all there is, and the answer (its
// error page) and the next page need some.
TEST(ScriptMemory, ARunStoppedForMemoryIsClosedBeforeItsRunnerReturns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory for itself";
#endif
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    ScopedEnv env;
    env.set("TARNWICK_SCRIPT_MEMORY_LIMIT", "128");
    env.set("TARNWICK_SCRIPT_TIME_LIMIT", "60");
    Lua::InterpreterPreparation preparation;
    Lua::ScriptContext context{&preparation, nullptr};
    // Time to make its first interpreters and fall asleep: the runs below
    // then leave it asleep until the page's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Lua::InterpreterPreparation::DeferredWakes page(preparation);
    dir.writeScript("probe.lua", "local t, i = {}, 0 while true do i = i + 1 t[i] = string.rep(i, 200) end");
    double before = statusMiB("VmRSS");
    testing::internal::CaptureStdout();
    auto result = Lua::run_lua_code("automate", "scripts/probe.lua", ref, {{"path", "/p.php"}, {"params", "[]"}}, context);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcomeOf(result),
              "error running code (scripts/probe.lua):\nscript stopped: it used more than 128 MiB of memory");
    EXPECT_LT(statusMiB("VmRSS"), before + 48);
}

// ---------------------------------------------------------------------------
// Under a limit on the address space

// Fills memory until the run is stopped; the kilobytes it held so far stand
// in the file "progress".
const std::string kBomb =
    "local f = io.open('progress', 'w') local t, i = {}, 0 "
    "while true do i = i + 1 t[i] = string.rep(i, 200) "
    "if i % 500 == 0 then f:seek('set') f:write(math.floor(collectgarbage('count')), '          ') f:flush() end end";
// The same, catching every memory error.
const std::string kCatchingBomb =
    "local t, i = {}, 0 while true do pcall(function() i = i + 1 t[i] = string.rep(i, 200) end) end";
const std::string kRefused = "error running code (scripts/probe.lua):\nscript stopped: the system had no more memory for it";

[[noreturn]] void childFails(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// In a child process of its own: three connection threads, then a limit of
// 256 MiB above the address space they hold, below the scripts' bound of
// 1024 MiB. Each run that fills memory is stopped when the system refuses
// it more, however it catches the errors; its address space is back after
// it; the runs after it work on every thread; and a second one gets nearly
// as much as the first.
void runsUnderAnAddressSpaceLimit() {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    ScopedEnv env;
    env.set("TARNWICK_SCRIPT_TIME_LIMIT", "20");
    KeptThread first, second, third;
    auto run = [&](KeptThread& thread, const std::string& source) {
        Lua::RunResult result;
        thread.run([&] {
            try {
                result = runSource(ref, dir, source);
            } catch (const std::exception& e) {
                childFails(std::string("a run failed in the host: ") + e.what());
            }
        });
        return outcomeOf(result);
    };
    auto progressKiB = [&] { return std::atof(ScriptWorkDir::readFile(dir.path() + "/progress").c_str()); };
    for (KeptThread* thread : {&first, &second, &third})
        if (run(*thread, "return 'warm'") != "warm") childFails("the warm-up runs failed");

    double start = statusMiB("VmSize");
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>((start + 256) * (1 << 20));
    if (setrlimit(RLIMIT_AS, &limit) != 0) childFails("setrlimit failed");
    testing::internal::CaptureStdout();

    std::string outcome = run(first, kBomb);
    double firstGot = progressKiB();
    if (outcome != kRefused) childFails("the first run ended with: " + outcome);
    if (firstGot < 128 * 1024) childFails("the first run got only " + std::to_string(firstGot) + " KiB");
    double after = statusMiB("VmSize");
    if (after > start + 48)  // the store of spare pools keeps 32 MiB at most
        childFails("the address space stayed at " + std::to_string(after) + " MiB, from " + std::to_string(start));
    for (KeptThread* thread : {&second, &third, &first})
        if ((outcome = run(*thread, "return #string.rep('z', 1e6)")) != "1000000")
            childFails("a run after the first ended with: " + outcome);

    outcome = run(third, kBomb);
    double secondGot = progressKiB();
    if (outcome != kRefused) childFails("the second run ended with: " + outcome);
    if (secondGot < 0.7 * firstGot)
        childFails("the second run got " + std::to_string(secondGot) + " KiB, the first " + std::to_string(firstGot));
    if ((outcome = run(second, kCatchingBomb)) != kRefused) childFails("the catching run ended with: " + outcome);
    if ((outcome = run(first, "return #string.rep('z', 1e6)")) != "1000000")
        childFails("the last run ended with: " + outcome);
    testing::internal::GetCapturedStdout();
    std::fflush(stdout);
    std::_Exit(0);
}

TEST(ScriptMemory, UnderAnAddressSpaceLimitARunStoppedForMemoryLeavesTheNextRunsTheirs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory cannot live under a limit on the address space";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runsUnderAnAddressSpaceLimit(), testing::ExitedWithCode(0), "");
}

}  // namespace
