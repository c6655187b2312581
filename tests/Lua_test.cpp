#include "Lua.h"
#include "Lua/Interpreters.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <fstream>
#include <map>
#include <thread>

#include "Core/Errors.h"
#include "Scripting/LuaModded.h"
#include "State.h"
#include "support/ScopedEnv.h"
#include "support/ScriptHost.h"
#include "support/Watchdog.h"

using KoL::Uri;
using Lua::ReturnedValues;
using Lua::ScriptFailure;
using TestSupport::ScopedEnv;
using TestSupport::ScriptRecord;
using TestSupport::ScriptWorkDir;
using TestSupport::uri;

namespace {

// The two names differ for some kinds ("process" runs process-page.lua, "whenever" runs chat.lua),
// so tests get the file through scriptOf instead of adding ".lua" to the kind.
struct Kind {
    std::string name;    // the runner's kind
    std::string script;  // its file under scripts/
};
// Besides serving scriptOf, this list decides which files ShippedScriptsPassThePageOn copies from
// the source tree, so an entry added here also needs its script there.
const std::vector<Kind> kinds = {
    {"intercept", "intercept.lua"}, {"automate", "automate.lua"}, {"printer", "printer.lua"},
    {"process", "process-page.lua"}, {"whenever", "chat.lua"},
};

// Runs the kind's entry point; a result as text ("page|uri" for intercept),
// a failure as "FAILURE: " and its message.
std::string runKind(const std::string& kind, const KoL::RefType& ref, const KoL::Params& params = {},
                    const std::string& text = "page text") {
    // The four page kinds return a text or a failure, which this flattens into one string.
    // Intercept also returns a URI and is therefore unpacked separately below.
    auto show = [](const Lua::TextResult& r) {
        if (auto* f = std::get_if<ScriptFailure>(&r)) return "FAILURE: " + f->message;
        return std::get<std::string>(r);
    };
    // The request has a query and the page has none, so the globals tests can tell which of the
    // two URIs a value was taken from.
    Uri request = uri("/main.php?a=1"), page = uri("http://www.kingdomofloathing.com/main.php");
    if (kind == "intercept") {
        auto r = Lua::runInterceptScript(ref, request, params, "GET");
        if (auto* f = std::get_if<ScriptFailure>(&r)) return "FAILURE: " + f->message;
        auto& [pageText, pageUri] = std::get<0>(r);
        return pageText + "|" + pageUri.toString();
    }
    if (kind == "automate") return show(Lua::runAutomateScript(ref, request, page, text, params));
    if (kind == "printer") return show(Lua::runPrinterScript(ref, request, page, text, params));
    if (kind == "process") return show(Lua::runProcessPageScript(ref, request, page, text, params));
    // Reached by "whenever", and also by a name that matches none of the tests above, since the
    // kind is not checked.
    return show(Lua::runChatScript(ref, request, page, text, params));
}

std::string scriptOf(const std::string& kind) {
    for (const auto& k : kinds)
        if (k.name == kind) return k.script;
    // An unknown kind gives an empty file name, not an error.
    return "";
}

// Takes its argument by value because it sorts it. {"b", "a"} becomes "a,b", so the order in which
// names are given does not matter.
std::string joined(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

// ---------------------------------------------------------------------------
// The kinds

TEST(ScriptKinds, EachKindOffersExactlyItsFunctionSet) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    // In registration order: the common functions, the kind's own, the debug print.
    const std::vector<std::string> common = {
        "make_href", "get_semirare_encounters", "get_inventory_counts", "get_status_info", "get_item_data_by_id",
        "get_item_data_by_name", "get_fallback_choicespoilers", "get_pulverize_groups",
        "get_current_tarnwick_version", "get_latest_tarnwick_version"};
    // What sets the kinds apart: submit_page belongs to intercept and automate, reset_fight_state
    // to printer and process, and whenever has the chat state functions in place of the other
    // state functions. A function added to a kind has to be added here too, or the comparison
    // below fails.
    const std::vector<std::pair<std::string, std::vector<std::string>>> own = {
        {"intercept", {"set_state", "get_state", "can_read_state", "submit_page", "parse_table_string", "get_recipes"}},
        {"automate", {"set_state", "get_state", "can_read_state", "submit_page", "parse_table_string", "get_recipes"}},
        {"printer", {"get_state", "reset_fight_state", "get_recipes", "can_read_state", "parse_table_string"}},
        {"process",
         {"set_state", "get_state", "reset_fight_state", "get_recipes", "can_read_state", "parse_table_string"}},
        {"whenever", {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state", "parse_table_string"}},
    };
    for (const auto& [kind, functions] : own) {
        // The fixture is installed under the kind's own file name, because that is the file its
        // entry point loads.
        dir.installFixture("api-names.lua", scriptOf(kind));
        std::vector<std::string> expected = common;
        expected.insert(expected.end(), functions.begin(), functions.end());
        expected.push_back("tarnwick_debug_print");
        std::string listing = joined(expected);
        // An intercept script must return a URL as its second value, and runKind appends it after
        // a "|".
        if (kind == "intercept") listing += "|/listing.php";
        EXPECT_EQ(runKind(kind, ref), listing) << kind;
    }
}

// The query in the URI and the parameter list deliberately disagree ("pwd=x" against "x y"), which
// shows that the query global comes from the URI and params from the separate argument. There is
// no page yet at this stage, so text and the request globals are nil.
TEST(ScriptKinds, GlobalsOfTheInterceptKind) {
    ScriptWorkDir dir;
    dir.installFixture("globals.lua", "intercept.lua");
    ScriptRecord record;
    auto r = Lua::runInterceptScript(record.build(), uri("/inv_use.php?which=3&pwd=x"),
                                     {{"which", "3"}, {"pwd", "x y"}}, "POST");
    // The streamed message is evaluated on failure only, so std::get on the failure alternative
    // does not throw when the run succeeded.
    ASSERT_EQ(r.index(), 0u) << std::get<ScriptFailure>(r).message;
    EXPECT_EQ(std::get<0>(r).first,
              "path=string:/inv_use.php\n"
              "query=string:?which=3&pwd=x\n"
              "params=string:[(\"which\",\"3\"),(\"pwd\",\"x y\")]\n"
              "request_type=string:POST\n"
              "requestpath=nil\nrequestquery=nil\ntext=nil");
    EXPECT_EQ(std::get<0>(r).second, uri("/globals.php"));
}

// For these kinds path and query describe the page, while requestpath and requestquery describe
// the request. With the URIs from runKind, query is therefore empty and requestquery is "?a=1".
TEST(ScriptKinds, GlobalsOfThePageKinds) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    for (const auto& kind : {"automate", "printer", "process", "whenever"}) {
        dir.installFixture("globals.lua", scriptOf(kind));
        // The quotes inside the page text must arrive unchanged; params is the one global here
        // rendered with quoted values.
        EXPECT_EQ(runKind(kind, ref, {{"a", "1"}}, "the \"page\""),
                  "path=string:/main.php\n"
                  "query=string:\n"
                  "params=string:[(\"a\",\"1\")]\n"
                  "request_type=nil\n"
                  "requestpath=string:/main.php\n"
                  "requestquery=string:?a=1\n"
                  "text=string:the \"page\"")
            << kind;
    }
}

// Intercept must return exactly two values, the second readable as a URI; the other kinds return
// exactly one. Strings and numbers count as text, while nil, booleans and tables are listed as
// Nothing and refused.
TEST(ScriptKinds, ReturnedValuesMustFitTheKind) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    struct Case {
        std::string kind, source, expected;
    };
    // The failure wording depends on the kind: intercept, automate and whenever have their own,
    // while printer and process share the plain "Lua call error". In the third case the number 7
    // becomes the text "7", which reads as a relative URI.
    const Case cases[] = {
        {"intercept", "return 'page'", "FAILURE: Lua intercept call error, return values = [Just \"page\"]"},
        {"intercept", "return 'page', '/inventory.php?which=2'", "page|/inventory.php?which=2"},
        {"intercept", "return 'page', 7", "page|7"},
        {"intercept", "return 'page', 'not a uri'",
         "FAILURE: Lua intercept call error, return values = [Just \"page\",Just \"not a uri\"]"},
        {"intercept", "return 'page', '/x.php', 'more'",
         "FAILURE: Lua intercept call error, return values = [Just \"page\",Just \"/x.php\",Just \"more\"]"},
        {"intercept", "return 'page', {}", "FAILURE: Lua intercept call error, return values = [Just \"page\",Nothing]"},
        {"automate", "return 42", "42"},
        {"automate", "return", "FAILURE: Lua automate call error, return values = []"},
        {"printer", "return nil", "FAILURE: Lua call error, return values = [Nothing]"},
        {"process", "return true", "FAILURE: Lua call error, return values = [Nothing]"},
        {"whenever", "return 'a', 'b'", "FAILURE: Lua chat call error, return values = [Just \"a\",Just \"b\"]"},
        {"whenever", "return text", "page text"},
        {"process", "set_state('day', 'k', 'v') return get_state('day', 'k')", "v"},
    };
    for (const auto& c : cases) {
        dir.writeScript(scriptOf(c.kind), c.source);
        EXPECT_EQ(runKind(c.kind, ref), c.expected) << c.kind << ": " << c.source;
    }
}

// Checks the parts of the parsed URI separately: the path stops before the "?", and queryText
// includes it. Comparing the whole text alone would not show where the split falls.
TEST(ScriptKinds, InterceptResultKeepsQueryOfTheReturnedUrl) {
    ScriptWorkDir dir;
    dir.writeScript("intercept.lua", "return 'page', '/inventory.php?which=2'");
    ScriptRecord record;
    auto r = Lua::runInterceptScript(record.build(), uri("/inventory.php"), {}, "GET");
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r).second.path, "/inventory.php");
    EXPECT_EQ(std::get<0>(r).second.queryText(), "?which=2");
}

// A function the kind does not offer is simply an undefined global, which Lua treats as nil, so
// the script fails at the call with Lua's own error. The test searches for a part of the message
// because chunk name and line come before it.
TEST(ScriptKinds, PrinterHasNoSetState) {
    ScriptWorkDir dir;
    dir.writeScript("printer.lua", "set_state('day', 'k', 'v')\nreturn text");
    ScriptRecord record;
    auto r = Lua::runPrinterScript(record.build(), uri("/main.php"), uri("/main.php"), "t", {});
    ASSERT_EQ(r.index(), 1u);
    EXPECT_NE(std::get<ScriptFailure>(r).message.find("attempt to call global 'set_state' (a nil value)"),
              std::string::npos)
        << std::get<ScriptFailure>(r).message;
}

// ---------------------------------------------------------------------------
// The runner

Lua::RunResult runSource(const KoL::RefType& ref, const ScriptWorkDir& dir, const std::string& source,
                         const Lua::Globals& globals = {{"path", "/p.php"}, {"params", "[]"}}) {
    // Each call overwrites the same file, so several calls within one test also exercise the
    // runner's handling of changed scripts.
    dir.writeScript("probe.lua", source);
    // The kind is "automate" whatever the file is called, so sources passed here can use that
    // kind's functions, such as submit_page and set_state. The default globals leave out text.
    return Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals);
}

// A value that is neither string nor number becomes nullopt but keeps its place, so the list is as
// long as what the script returned: 'a', nil, true, 1.5, print gives five entries, of which the
// first and fourth have text. A bare return gives an empty list.
TEST(ScriptRunner, ReturnedValuesAreTextsOfStringsAndNumbers) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    const std::pair<std::string, ReturnedValues> cases[] = {
        {"return", {}},
        {"return 42, {}", {"42", std::nullopt}},
        {"return 'a', nil, true, 1.5, print", {"a", std::nullopt, std::nullopt, "1.5", std::nullopt}},
        {"return 'with\\0zero'", {"with"}},  // texts come out of Lua up to a NUL byte
    };
    for (const auto& [source, expected] : cases) {
        auto result = runSource(ref, dir, source);
        ASSERT_EQ(result.index(), 0u) << source;
        EXPECT_EQ(std::get<ReturnedValues>(result), expected) << source;
    }
}

TEST(ScriptRunner, SyntaxErrorIsALoadFailure) {
    ScriptWorkDir dir;
    ScriptRecord record;
    // The runner prints its errors to stdout. Each capture has to be closed with GetCapturedStdout
    // before the next one starts, as GoogleTest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    auto result = runSource(record.build(), dir, "ran = true\nreturn +");
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result.index(), 1u);
    const auto& failure = std::get<ScriptFailure>(result);
    // Lua names a chunk loaded from a string after its first line and adds "..." when more lines
    // follow. The stray "+" is on the second line, hence the 2. The 3 in the failure message below
    // is Lua's status code for a syntax error.
    const std::string luaMessage = "[string \"ran = true...\"]:2: unexpected symbol near '+'";
    EXPECT_EQ(failure.message, "error 3 loading code (scripts/probe.lua):\n" + luaMessage);
    // Nothing was running when the load failed, so there is no traceback to report.
    EXPECT_EQ(failure.detail, "");
    EXPECT_NE(console.find("luaload error!\nluaload error, top = 2\nluaload error: " + luaMessage + "\n"),
              std::string::npos)
        << console;
}

TEST(ScriptRunner, RuntimeErrorIsARunFailureWithTraceback) {
    ScriptWorkDir dir;
    ScriptRecord record;
    testing::internal::CaptureStdout();
    auto result = runSource(record.build(), dir, "local function inner() error('boom') end\ninner()\nreturn 'x'");
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result.index(), 1u);
    const auto& failure = std::get<ScriptFailure>(result);
    const std::string luaMessage = "[string \"local function inner() error('boom') end...\"]:1: boom";
    EXPECT_EQ(failure.message, "error running code (scripts/probe.lua):\n" + luaMessage);
    EXPECT_NE(failure.detail.find("stack traceback:"), std::string::npos) << failure.detail;
    EXPECT_NE(failure.detail.find("in function 'inner'"), std::string::npos) << failure.detail;
    EXPECT_NE(console.find("lua error!\nlua error, top = 2\nlua error: " + luaMessage + "\ntraceback: "),
              std::string::npos)
        << console;
}

// Lua lets a script raise any value, including a table or nil. These have no text of their own, so
// the failure message names the type of the value instead.
TEST(ScriptRunner, ErrorValuesWithoutTextStillFail) {
    ScriptWorkDir dir;
    ScriptRecord record;
    testing::internal::CaptureStdout();
    auto table = runSource(record.build(), dir, "error({})");
    auto nothing = runSource(record.build(), dir, "error()");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(table.index(), 1u);
    EXPECT_EQ(std::get<ScriptFailure>(table).message,
              "error running code (scripts/probe.lua):\n(error object is a table value)");
    ASSERT_EQ(nothing.index(), 1u);
    EXPECT_EQ(std::get<ScriptFailure>(nothing).message,
              "error running code (scripts/probe.lua):\n(error object is a nil value)");
}

TEST(ScriptRunner, HostFailureEndsTheRunWithItsPrintedText) {
    ScriptWorkDir dir;
    // With the state not loaded, get_state fails in the host function itself, not in Lua code.
    ScriptRecord record("page", "{}", /*loadedState=*/false);
    testing::internal::CaptureStdout();
    auto result = runSource(record.build(), dir, "return get_state('day', 'k')");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(result.index(), 1u);
    const std::string& message = std::get<ScriptFailure>(result).message;
    // Only the end of the message is pinned down; whatever comes before the host's text is left
    // open.
    const std::string tail = "user error (Error: Trying to get state \"k\" before state is available.)";
    // Guards the subtraction below: the sizes are unsigned, so a message shorter than the tail
    // would wrap round to a huge offset.
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

// A script file that cannot be read is reported as a C++ exception, unlike load and run errors,
// which come back as a ScriptFailure. Callers have to handle both ways.
TEST(ScriptRunner, MissingScriptFileIsThrown) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    EXPECT_THROW(Lua::runAutomateScript(ref, uri("/main.php"), uri("/main.php"), "t", {}), KoL::IOError);
    EXPECT_THROW(Lua::runInterceptScript(ref, uri("/main.php"), {}, "GET"), KoL::IOError);
}

TEST(ScriptRunner, RunsShareNoGlobals) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    // The assignment has no "local", so it creates a global. If the second run shared the
    // interpreter's globals, it would return "x".
    auto first = runSource(ref, dir, "leftover = 'x' return 'set'");
    // Passing the value through tostring turns nil into the text "nil"; a bare nil would come back
    // as nullopt.
    auto second = runSource(ref, dir, "return tostring(leftover)");
    EXPECT_EQ(std::get<ReturnedValues>(first), ReturnedValues{"set"});
    EXPECT_EQ(std::get<ReturnedValues>(second), ReturnedValues{"nil"});
}

TEST(ScriptRunner, AnEditedScriptTakesEffectAtTheNextRun) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    // Same length, written at once: a change the file's size and time may not show.
    for (std::string word : {"aaaa", "bbbb", "cccc"}) {
        auto result = runSource(ref, dir, "return '" + word + "'");
        EXPECT_EQ(std::get<ReturnedValues>(result), ReturnedValues{word});
    }
}

TEST(ScriptRunner, AnEditedSettledScriptTakesEffectAtTheNextRun) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    dir.writeScript("probe.lua", "return 'old'");
    // A script untouched for a while is kept between runs; an edit must still show.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Lua::Globals globals = {{"path", "/p.php"}, {"params", "[]"}};
    // The first run compiles the script and the second can use what was kept. Both must give the
    // same answer before the edit is tried.
    EXPECT_EQ(std::get<ReturnedValues>(Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals)),
              ReturnedValues{"old"});
    EXPECT_EQ(std::get<ReturnedValues>(Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals)),
              ReturnedValues{"old"});
    // The new text has the same length as the old one, so the size of the file alone cannot reveal
    // the edit.
    dir.writeScript("probe.lua", "return 'new'");
    EXPECT_EQ(std::get<ReturnedValues>(Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals)),
              ReturnedValues{"new"});
    // What was kept of a script must not stand in for its file: once the file is gone, the run
    // throws just as for a script that never existed.
    std::filesystem::remove(dir.path() + "/scripts/probe.lua");
    EXPECT_THROW(Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals), KoL::IOError);
}

// A settled script is read and compiled once: later runs only look at the
// file's status and load what it compiled to. The file's opens are counted
// by the kernel (inotify), the compiled chunk is the one kept.
TEST(ScriptRunner, ASettledScriptIsNotReadOrCompiledAgainOnEveryRun) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    dir.writeScript("probe.lua", "return 'same'");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // settled
    const std::string file = dir.path() + "/scripts/probe.lua";
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);

    Lua::Globals globals = {{"path", "/p.php"}, {"params", "[]"}};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(std::get<ReturnedValues>(Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals)),
                  ReturnedValues{"same"});
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
            opens += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0;
    ::close(watch);
    EXPECT_EQ(opens, 1) << "the script was read on " << opens << " of 8 runs";

    auto kept = Lua::scriptTexts().read("scripts/probe.lua");
    ASSERT_NE(kept.chunk, nullptr) << "no compiled chunk kept: every run compiles the text";
    EXPECT_EQ(Lua::scriptTexts().read("scripts/probe.lua").chunk, kept.chunk);
}

// An unchanged script is run from what its text compiled to the first time;
// what the script does and every text of its failures stay the same.
TEST(ScriptRunner, AnUnchangedScriptRunsAndFailsAsItsText) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    // Each script depends on something a compiled chunk could lose: the source name read through
    // debug.getinfo, line numbers across tail calls, the traceback of a host failure, and the name
    // of a local in an error about nil. The last one does not compile at all and must fail the
    // same way on every run.
    const std::pair<std::string, std::string> scripts[] = {
        {"returns.lua", "local function twice(s) return s .. s end\nreturn twice(text), 42, debug.getinfo(1, 'S').source"},
        {"fails.lua", "-- first line names the chunk\nlocal t = {}\nfunction t.deep(n)\n  if n == 0 then"
                      " error('at the bottom') end\n  return t.deep(n - 1)\nend\nt.deep(3)"},
        {"fails-in-host.lua", "local function call() return get_state('no such set', 'k') end\ncall()"},
        {"indexes-nil.lua", "local missing\nlocal x = missing.field\nreturn x"},
        {"no-compile.lua", "ran = true\nreturn +"},
    };
    for (const auto& [name, source] : scripts) dir.writeScript(name, source);
    // Settled: the texts are kept from the first run on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // Folds values or message, traceback and console output into one string, so a single
    // comparison covers everything a run shows to the outside.
    auto outcome = [&](const std::string& name) {
        testing::internal::CaptureStdout();
        auto result = Lua::run_lua_code("automate", "scripts/" + name, ref,
                                        {{"path", "/p.php"}, {"params", "[]"}, {"text", "ab"}});
        std::string console = testing::internal::GetCapturedStdout();
        if (auto* failure = std::get_if<ScriptFailure>(&result))
            return "FAILURE " + failure->message + "\nDETAIL " + failure->detail + "\nCONSOLE " + console;
        std::string shown = "VALUES";
        for (const auto& value : std::get<ReturnedValues>(result)) shown += " " + value.value_or("<none>");
        return shown + "\nCONSOLE " + console;
    };
    for (const auto& [name, source] : scripts) {
        // The first outcome serves as the reference, and the two later runs of the unchanged file
        // must match it exactly.
        std::string compiled = outcome(name);
        for (int run = 0; run < 2; ++run) EXPECT_EQ(outcome(name), compiled) << name;
    }
    // The chunk is still named after its text, with its lines.
    std::string failed = outcome("fails.lua");
    EXPECT_NE(failed.find("[string \"-- first line names the chunk...\"]:4: at the bottom"), std::string::npos)
        << failed;
    EXPECT_NE(failed.find("[string \"-- first line names the chunk...\"]:7: in main chunk"), std::string::npos)
        << failed;
    EXPECT_NE(outcome("no-compile.lua").find("FAILURE error 3 loading code (scripts/no-compile.lua):"),
              std::string::npos);
}

TEST(ScriptRunner, WritesItsLuaLogLine) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    dir.writeScript("intercept.lua", "return 'p', '/x.php'");
    dir.writeScript("automate.lua", "return text");
    Lua::runInterceptScript(ref, uri("/main.php?a=1"), {{"a", "1"}}, "GET");
    Lua::runAutomateScript(ref, uri("/main.php"), uri("/fight.php"), "page text", {});
    Lua::run_lua_code("automate", "scripts/automate.lua", ref, {{"params", "[]"}, {"text", ""}});
    auto lines = record.luaLogMessages();
    // One line per run, in the order of the runs, whichever entry point was used.
    ASSERT_EQ(lines.size(), 3u);
    // The logged path leaves out the query. The length is that of the rendered parameters:
    // [("a","1")] has 11 characters, and an empty list, "[]", has 2.
    EXPECT_EQ(lines[0], "run_lua_code:scripts/intercept.lua [Just \"/main.php\", param length 11, no text]");
    // The path logged for a page kind is that of the page, /fight.php, not of the request,
    // /main.php.
    EXPECT_EQ(lines[1], "run_lua_code:scripts/automate.lua [Just \"/fight.php\", param length 2, text length 9]");
    // A missing path global is logged as Nothing. An empty text still has a length, 0, which
    // differs from the "no text" of a run without that global.
    EXPECT_EQ(lines[2], "run_lua_code:scripts/automate.lua [Nothing, param length 2, text length 0]");
}

// ---------------------------------------------------------------------------
// The bounds of a run

std::string failureOf(const Lua::RunResult& result) {
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return failure->message;
    // A successful run yields this placeholder, so a comparison against an expected message fails
    // with readable output instead of throwing from std::get.
    return "(no failure)";
}

// Uses the steady clock, so a change of the system time during a test does not distort the
// measurement.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ScriptBounds, AScriptThatLoopsInItsOwnCodeIsStopped) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    ScopedEnv env;
    env.set("TARNWICK_SCRIPT_TIME_LIMIT", "0.2");
    const std::string stopped =
        "error running code (scripts/probe.lua):\nscript stopped: it ran for more than 0.2 s in its own code";
    // Besides the plain loop, these spin inside pcall, inside a coroutine, which has a Lua stack
    // of its own, and after a call into the host. The bound has to hold in all of them, and with
    // the same message.
    const char* const loops[] = {
        "while true do end",
        // Catching the stop does not let it go on.
        "while true do pcall(function() while true do end end) end",
        "local co = coroutine.wrap(function() while true do end end) co() return 'x'",
        "local n = 0 while true do n = n + 1 tarnwick_debug_print(n) local t = os.clock() while true do end end",
    };
    for (const char* source : loops) {
        testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        auto result = runSource(ref, dir, source);
        double took = secondsSince(start);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(failureOf(result), stopped) << source;
        // Far above the 0.2 s limit on purpose: this checks that the run ends at all, not how
        // promptly, so a slow or busy machine does not fail it.
        EXPECT_LT(took, 20.0) << source;
        EXPECT_NE(console.find("lua error!\nlua error, top = 2\nlua error: script stopped:"), std::string::npos)
            << console;
    }
    // The traceback shows where it was stopped.
    auto result = runSource(ref, dir, "local function spin() while true do end end\nspin()");
    ASSERT_EQ(result.index(), 1u);
    EXPECT_NE(std::get<ScriptFailure>(result).detail.find("in function 'spin'"), std::string::npos)
        << std::get<ScriptFailure>(result).detail;
    // The limit is still set here, so this also shows that a stopped run uses up nothing of the
    // next run's allowance.
    EXPECT_EQ(std::get<ReturnedValues>(runSource(ref, dir, "return 'next'")), ReturnedValues{"next"});
}

// Only waits for the game restart a script's clock: an automation that
// fetches page after page for much longer than the bound runs to its end,
// while a loop around any other host function is the script's own time:
// the game-data lookups too, and the status once it is at hand.
TEST(ScriptBounds, OnlyWaitsForTheGameRestartTheClock) {
    TestSupport::Watchdog watchdog("scripts that should end", std::chrono::seconds(60));
    ScriptWorkDir dir;
    dir.writeCache("items", "[[(\"name\",\"Hot Dog\"),(\"id\",\"1234\")]]");
    dir.writeCache("semirares", "[\"Lunchboxing\"]");
    dir.writeCache("choice-spoilers", "[[(\"choice number\",\"12\"),(\"spoilers\",\"[\\\"a\\\"]\")]]");
    dir.writeCache("pulverize-groups", "[(\"Worthless\",[7,8])]");
    dir.writeCache("recipes", "[]");
    const std::string status = R"({"status":{"hp":"5"},"inventory":{"1234":2}})";
    ScriptRecord record;
    // Every fetch takes a while, as the game's pages do; so does the status
    // while the session does not hold it.
    record.parts.processPage = [](const KoL::RefType&, const KoL::Uri& uri, const KoL::FormFields&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return KoL::ProcessedPage{true, "page", uri};
    };
    record.parts.readstatus = [status](const KoL::RefType&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return status;
    };
    auto ref = record.build();
    ScopedEnv env;
    // Wide enough for the 300 fetches' own work on a busy machine, short of
    // the 0.9 s they wait for the game.
    env.set("TARNWICK_SCRIPT_TIME_LIMIT", "0.5");
    for (const char* fetching : {"for i = 1, 300 do submit_page('GET', '/main.php') end return 'fetched'",
                                 "for i = 1, 150 do get_status_info() get_inventory_counts() end return 'fetched'"}) {
        auto start = std::chrono::steady_clock::now();
        auto fetched = runSource(ref, dir, fetching);
        EXPECT_EQ(failureOf(fetched), "(no failure)") << fetching;
        EXPECT_GT(secondsSince(start), 0.5) << fetching;
        record.luaLogMessages();
    }
    // From here on the session holds the status, as it does once the page
    // has read it.
    ref.sessionData()->statusCache.storeIfCurrent(ref.sessionData()->statusCache.get().generation, status);

    const std::string stopped =
        "error running code (scripts/probe.lua):\nscript stopped: it ran for more than 0.5 s in its own code";
    const char* const loops[] = {
        "while true do get_state('day', 'x') end",
        "while true do tarnwick_debug_print('x') end",
        "while true do make_href('/a.php') end",
        "while true do get_item_data_by_id(1234) end",
        "while true do get_item_data_by_name('Hot Dog') end",
        "while true do get_semirare_encounters() get_fallback_choicespoilers() get_pulverize_groups() end",
        "while true do get_recipes() get_current_tarnwick_version() end",
        // The status the page already read is at hand: no wait for the game.
        "while true do get_status_info() end",
        "while true do get_inventory_counts() end",
        "for i = 1, 100 do local t = os.clock() while os.clock() - t < 0.1 do end tarnwick_debug_print(i) end",
    };
    for (const char* source : loops) {
        testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        auto result = runSource(ref, dir, source);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(failureOf(result), stopped) << source;
        EXPECT_LT(secondsSince(start), 10.0) << source;
        record.luaLogMessages();
    }
}

// What one run writes to the logs is bounded: past ten thousand lines or
// 16 MiB one line says the rest is dropped, and the next run writes again.
// The lines of the script functions count as its prints do: submit_page's
// and the game-data functions' are no way around the bound.
TEST(ScriptBounds, WhatARunWritesToTheLogsIsBounded) {
    ScriptWorkDir dir;
    dir.writeCache("items", "[[(\"name\",\"Hot Dog\"),(\"id\",\"1234\")]]");
    dir.writeCache("recipes", "[]");
    ScriptRecord record("<html>page</html>", R"({"status":{"hp":"5"},"inventory":{"1234":2}})");
    auto ref = record.build();
    const std::string dropped =
        "scripts/probe.lua: the rest of this run's output is dropped (more than 10000 lines or 16 MiB written)";
    struct Case {
        const char* source;
        std::size_t written;    // lines before the one that says the rest is dropped
        const char* lastLine;   // how the last of them begins, where one kind is written
    };
    const Case chatty[] = {
        {"for i = 1, 30000 do tarnwick_debug_print(i) end return 'x'", 10000, "tarnwick_debug_print: "},
        {"local s = ('x'):rep(2^20) for i = 1, 40 do tarnwick_debug_print(s) end return 'x'", 15,
         "tarnwick_debug_print: "},
        {"for i = 1, 30000 do submit_page('GET', '/main.php') end return 'x'", 10000, ""},
        {"for i = 1, 30000 do get_item_data_by_id(1234) get_status_info() end return 'x'", 10000, ""},
        {"for i = 1, 30000 do get_recipes() end return 'x'", 10000, "get_recipes"},
    };
    for (const auto& c : chatty) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(failureOf(runSource(ref, dir, c.source)), "(no failure)");
        auto lines = record.luaLogMessages();
        ASSERT_EQ(lines.size(), 1 + c.written + 1);  // the run's own line first
        EXPECT_EQ(lines.back(), dropped);
        EXPECT_EQ(lines[lines.size() - 2].rfind(c.lastLine, 0), 0u);
    }
    runSource(ref, dir, "tarnwick_debug_print('again') return 'x'");
    auto lines = record.luaLogMessages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "tarnwick_debug_print: again");
}

// os.exit fails the run that calls it; the program goes on.
TEST(ScriptBounds, OsExitEndsTheRunNotTheProgram) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    testing::internal::CaptureStdout();
    auto result = runSource(ref, dir, "set_state('day', 'before exit', '1') os.exit(3)");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failureOf(result),
              "error running code (scripts/probe.lua):\nscript stopped: it called os.exit, which would end tarnwick "
              "for every session");
    EXPECT_EQ(State::lookupState(ref.state(), "day", "before exit").value_or(""), "");
}

// The program's stop, as the server lends it to its runs: a run that is
// going stops, and one that starts once the stop is asked for stops before
// it does anything.
TEST(ScriptBounds, TheProgramsStopStopsTheRuns) {
    TestSupport::Watchdog watchdog("a run that should stop", std::chrono::seconds(20));
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    std::atomic<bool> stopping{false};
    Lua::ScriptContext context{nullptr, &stopping};
    dir.writeScript("probe.lua", "set_state('day', 'k', 'v') while true do get_state('day', 'k') end");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopping = true;
    });
    const Lua::Globals globals = {{"path", "/p.php"}, {"params", "[]"}};
    testing::internal::CaptureStdout();
    auto going = Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals, context);
    stopper.join();
    dir.writeScript("probe.lua", "set_state('day', 'late', 'v') return 'ran'");
    auto late = Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals, context);
    testing::internal::GetCapturedStdout();
    const std::string stopped = "error running code (scripts/probe.lua):\nscript stopped: tarnwick is stopping";
    EXPECT_EQ(failureOf(going), stopped);
    EXPECT_EQ(failureOf(late), stopped);
    EXPECT_EQ(State::lookupState(ref.state(), "day", "k").value_or(""), "");
    EXPECT_EQ(State::lookupState(ref.state(), "day", "late").value_or(""), "");
}

TEST(ScriptBounds, AScriptThatTakesTooMuchMemoryIsStopped) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    ScopedEnv env;
    env.set("TARNWICK_SCRIPT_MEMORY_LIMIT", "16");
    const std::string stopped =
        "error running code (scripts/probe.lua):\nscript stopped: it used more than 16 MiB of memory";
    // The first doubles one string, which would reach 16 MiB after 24 doublings. The second piles
    // up many small strings, made distinct by the appended count because Lua can share equal ones.
    // The last catches every error and reaches its return: 40 strings of 1,000,000 bytes are about
    // 38 MiB, so the limit was hit on the way and the run must still count as failed.
    const char* const bombs[] = {
        "local s = 'x' while true do s = s .. s end",
        "local s = string.rep('x', 1024) local t = {} while true do t[#t + 1] = s .. #t end",
        // Catching the memory error does not let it go on.
        "local t = {} while true do pcall(function() t[#t + 1] = string.rep('x', 1000000) .. #t end) end",
        "local t = {} for i = 1, 40 do pcall(function() t[i] = string.rep('y', 1000000) .. i end) end"
        " return 'caught'",
    };
    for (const char* source : bombs) {
        testing::internal::CaptureStdout();
        auto result = runSource(ref, dir, source);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(failureOf(result), stopped) << source;
        // The next run has a fresh interpreter and works.
        auto next = runSource(ref, dir, "return #string.rep('z', 1000000)");
        ASSERT_EQ(next.index(), 0u) << failureOf(next);
        EXPECT_EQ(std::get<ReturnedValues>(next), ReturnedValues{"1000000"});
    }
    // The host's own set-up never fails on the bound, even with a page above
    // it; the script's first allocation does.
    std::string page(20 << 20, 'p');
    testing::internal::CaptureStdout();
    auto big = runSource(ref, dir, "return #text .. ' bytes'", {{"path", "/p.php"}, {"params", "[]"}, {"text", page}});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failureOf(big), stopped);
}

// A run stopped by a bound leaves nothing it set in the state: the state
// values it set go back to what they were, while what the page fetch in
// between set (process-page.lua, a run of its own) stays. Values it sets
// count against its memory bound. A script's ordinary error keeps what it
// set, as it always did.
TEST(ScriptBounds, NothingAStoppedRunSetIsKept) {
    TestSupport::Watchdog watchdog("scripts that should end", std::chrono::seconds(40));
    ScriptWorkDir dir;
    dir.writeScript("process-page.lua", "set_state('day', 'processed', 'yes') set_state('day', 'shared', 'process') return text");
    ScriptRecord record;
    record.parts.processPage = [](const KoL::RefType& ref, const KoL::Uri& uri, const KoL::FormFields&) {
        auto processed = Lua::runProcessPageScript(ref, uri, uri, "page", {});
        return KoL::ProcessedPage{true, std::get<std::string>(processed), uri};
    };
    ScopedEnv env;
    env.set("TARNWICK_SCRIPT_TIME_LIMIT", "1");
    env.set("TARNWICK_SCRIPT_MEMORY_LIMIT", "16");
    struct Case {
        const char* kind;
        const char* source;
        std::string failure;
        std::map<std::string, std::string> day;  // what the day scope holds after the run
    };
    const std::string timeStop = "script stopped: it ran for more than 1 s in its own code";
    const std::string memoryStop = "script stopped: it used more than 16 MiB of memory";
    const Case cases[] = {
        {"automate", "set_state('day', 'a', '1') set_state('session', 'b', '2') set_state('day', 'old', 'after')"
         " set_state('day', 'gone', '') while true do end",
         timeStop, {{"old", "before"}, {"gone", "here"}, {"fight.round", "2"}}},
        {"process", "reset_fight_state() set_state('fight', 'new', '1') while true do end", timeStop,
         {{"old", "before"}, {"gone", "here"}, {"fight.round", "2"}}},
        {"automate", "local s = ('x'):rep(1024):rep(1024) for i = 1, 64 do set_state('day', 'k' .. i, s) end return 'done'",
         memoryStop,
         {{"old", "before"}, {"gone", "here"}, {"fight.round", "2"}}},
        {"automate", "set_state('day', 'shared', 'intercept') set_state('day', 'mine', 'x') submit_page('GET', '/main.php')"
         " while true do end",
         timeStop,
         {{"old", "before"}, {"gone", "here"}, {"fight.round", "2"}, {"processed", "yes"}, {"shared", "process"}}},
        {"automate", "set_state('day', 'e', '1') error('x')", "[string \"set_state('day', 'e', '1') error('x')\"]:1: x",
         {{"old", "before"}, {"gone", "here"}, {"fight.round", "2"}, {"e", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The memory case must reach its cap, not the short time bound, on a
        // busy machine: its copies of 1 MiB values count as its own time.
        env.set("TARNWICK_SCRIPT_TIME_LIMIT", c.failure == memoryStop ? "30" : "1");
        KoL::StateType state;
        state.day = {{"old", "before"}, {"gone", "here"}, {"fight.round", "2"}};
        record.parts.state->set(state);
        auto ref = record.build();
        dir.writeScript("probe.lua", c.source);
        testing::internal::CaptureStdout();
        auto result = Lua::run_lua_code(c.kind, "scripts/probe.lua", ref, {{"path", "/p.php"}, {"params", "[]"}});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(failureOf(result), "error running code (scripts/probe.lua):\n" + c.failure);
        auto after = ref.state()->get();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(static_cast<const KoL::StringMap&>(after->day), (KoL::StringMap(c.day.begin(), c.day.end())));
        EXPECT_TRUE(after->session->empty());
    }
}

TEST(ScriptBounds, SettingsThatDoNotReadFailTheRun) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    struct Case {
        std::string variable, value, failure;
    };
    const std::string seconds =
        "TARNWICK_SCRIPT_TIME_LIMIT must be a number of seconds above 0 (such as 0.5 or 30) up to 1000000000, not ";
    const std::string mebibytes =
        "TARNWICK_SCRIPT_MEMORY_LIMIT must be a whole number of MiB from 1 to 1073741824, not ";
    const Case cases[] = {
        {"TARNWICK_SCRIPT_TIME_LIMIT", "soon", seconds + "\"soon\""},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "0", seconds + "\"0\""},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "-5", seconds + "\"-5\""},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "30s", seconds + "\"30s\""},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "nan", seconds + "\"nan\""},
        {"TARNWICK_SCRIPT_MEMORY_LIMIT", "lots", mebibytes + "\"lots\""},
        {"TARNWICK_SCRIPT_MEMORY_LIMIT", "1.5", mebibytes + "\"1.5\""},
        {"TARNWICK_SCRIPT_MEMORY_LIMIT", "0", mebibytes + "\"0\""},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "2.5", ""},
        {"TARNWICK_SCRIPT_MEMORY_LIMIT", "64", ""},
        {"TARNWICK_SCRIPT_TIME_LIMIT", "", ""},  // empty is unset: the default
        {"TARNWICK_SCRIPT_MEMORY_LIMIT", "", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set(c.variable, c.value);
        testing::internal::CaptureStdout();
        auto result = runSource(ref, dir, "return 'ran'");
        std::string console = testing::internal::GetCapturedStdout();
        if (c.failure.empty()) {
            EXPECT_EQ(result.index(), 0u) << c.value << ": " << failureOf(result);
        } else {
            EXPECT_EQ(failureOf(result), c.failure);
            EXPECT_EQ(console, "run_lua_code error: " + c.failure + "\n");
        }
        // The start's check refuses exactly the values that fail a run.
        std::string atStart;
        try {
            Lua::checkScriptLimits();
        } catch (const KoL::UserError& e) {
            atStart = e.message();
        }
        EXPECT_EQ(atStart, c.failure) << c.value;
    }
}

// The limits a run gets: 30 s of its own code and 1024 MiB unless set, as
// the README says; a value that reads is taken as it is.
TEST(ScriptBounds, TheDefaultsAreThirtySecondsAndOneGibibyte) {
    struct Case {
        std::optional<std::string> seconds, mebibytes;
        double ownCodeSeconds;
        std::size_t memoryMiB;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 30, 1024},
        {"", "", 30, 1024},
        {"2.5", std::nullopt, 2.5, 1024},
        {std::nullopt, "64", 30, 64},
    };
    for (const auto& c : cases) {
        ScopedEnv env;  // gives back what the variables held
        for (const char* name : {Lua::timeLimitVariable, Lua::memoryLimitVariable}) {
            env.set(name, "");
            unsetenv(name);
        }
        if (c.seconds) env.set(Lua::timeLimitVariable, *c.seconds);
        if (c.mebibytes) env.set(Lua::memoryLimitVariable, *c.mebibytes);
        Lua::ScriptLimits limits = Lua::checkScriptLimits();
        EXPECT_EQ(limits.ownCodeSeconds, c.ownCodeSeconds) << c.seconds.value_or("unset");
        EXPECT_EQ(limits.memoryMiB, c.memoryMiB) << c.mebibytes.value_or("unset");
    }
}

TEST(ScriptRunner, ShippedScriptsPassThePageOn) {
    ScriptWorkDir dir;
    // Uses the scripts from the source tree instead of fixtures, so a change to one of them is
    // tested here.
    for (const auto& kind : kinds)
        dir.writeScript(kind.script, ScriptWorkDir::readFile(std::string(TARNWICK_SOURCE_DIR) + "/scripts/" + kind.script));
    // The fetch answers with a URI that none of the requests below asks for. Finding it in the
    // results shows that the script returns where the fetch ended up, not where it started.
    ScriptRecord record("<html>game</html>", "{}", true, "/main.php?redirected=1");
    auto ref = record.build();
    for (const auto& kind : {"automate", "printer", "process", "whenever"})
        EXPECT_EQ(runKind(kind, ref, {}, "<b>as is</b>"), "<b>as is</b>") << kind;

    // intercept.lua fetches what the browser asked for: a GET with its query
    // fields, a plain GET, a POST with its fields.
    auto get = Lua::runInterceptScript(ref, uri("/inventory.php?which=2"), {{"which", "2"}}, "GET");
    auto plain = Lua::runInterceptScript(ref, uri("/main.php"), {}, "GET");
    auto post = Lua::runInterceptScript(ref, uri("/inv_use.php"), {{"whichitem", "1"}, {"pwd", "ab"}}, "POST");
    for (const auto* r : {&get, &plain, &post}) {
        ASSERT_EQ(r->index(), 0u) << std::get<ScriptFailure>(*r).message;
        EXPECT_EQ(std::get<0>(*r).first, "<html>game</html>");
        EXPECT_EQ(std::get<0>(*r).second.toString(), "/main.php?redirected=1");
    }
    // The page kinds above ran with the same record, so exactly three calls also means that their
    // scripts fetched nothing.
    ASSERT_EQ(record.calls->size(), 3u);
    EXPECT_EQ((*record.calls)[0].uri, "/inventory.php?which=2");
    // For a GET the fields travel in the query, as the URI above shows, and no form fields are
    // passed. A POST keeps the plain path and passes its fields in their order.
    EXPECT_EQ((*record.calls)[0].fields, std::nullopt);
    EXPECT_EQ((*record.calls)[1].uri, "/main.php");
    EXPECT_EQ((*record.calls)[1].fields, std::nullopt);
    EXPECT_EQ((*record.calls)[2].uri, "/inv_use.php");
    EXPECT_EQ((*record.calls)[2].fields, (KoL::Params{{"whichitem", "1"}, {"pwd", "ab"}}));
}

// The compiled chunk of a source text, as the script cache keeps it.
std::shared_ptr<const std::string> compiledChunk(const char* source) {
    // This interpreter serves for compiling only and closes on return; the dumped bytes are a copy
    // that does not depend on it.
    Scripting::LuaModded::LuaStateOwner compiler;
    // Throws because GoogleTest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    if (Scripting::LuaModded::loadstring(compiler.get(), source) != 0) throw std::runtime_error("does not compile");
    // dump works on the function that loadstring left on the stack, so nothing may be pushed in
    // between.
    return std::make_shared<const std::string>(Scripting::LuaModded::dump(compiler.get()));
}

}  // namespace

// The preparation hands out a chunk it loaded ahead with the chunk ready to
// call; one that does not load is dropped, and no run waits for it.
TEST(InterpreterPreparation, ChunksLoadedAheadAndChunksThatDoNotLoad) {
    namespace LM = Scripting::LuaModded;
    Lua::InterpreterPreparation preparation;
    // Begins with the signature of a compiled Lua chunk, so Lua reads it as binary and rejects it
    // for what follows. The hex escape ends at the "L", which is not a hex digit.
    auto broken = std::make_shared<const std::string>("\x1bLua but no chunk");
    // The pauses give the background time to try the load, so the later takes meet a chunk that
    // has already failed, not merely one that is not ready yet.
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(preparation.takeLoaded("broken.lua", broken).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "take " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    auto chunk = compiledChunk("return 6 * 7");
    std::optional<LM::LuaStateOwner> loaded;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The first take is also what makes the chunk known to the preparation, so it usually comes
    // back empty. The loop keeps asking until the chunk has been loaded, or gives up after five
    // seconds.
    while (!loaded && std::chrono::steady_clock::now() < deadline) {
        loaded = preparation.takeLoaded("good.lua", chunk);
        if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(loaded.has_value());
    LM::LuaState L = loaded->get();
    // The arguments read as in lua_pcall: no arguments, one result, and the message handler at
    // stack index 1. The interpreter therefore has to arrive with the handler at the bottom of the
    // stack and the chunk above it.
    ASSERT_EQ(LM::pcall(L, 0, 1, 1), 0);
    EXPECT_EQ(LM::tostring(L, -1), "42");
}

// From its third run on, a settled script gets an interpreter with its host
// functions' globals made ahead; what the script finds there, in what
// order, and what those functions do, stay as in an interpreter of its own.
TEST(InterpreterPreparation, ScriptsFindTheSameGlobalsInInterpretersMadeAhead) {
    ScriptWorkDir dir;
    ScriptRecord record;
    auto ref = record.build();
    dir.writeScript("probe.lua", R"(
        local names = {}
        for k, v in pairs(_G) do names[#names + 1] = k .. ":" .. type(v) end
        return table.concat(names, " "), make_href("/a.php", {b = "1"}), parse_table_string("{}"), path)");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // settled: kept compiled
    Lua::Globals globals = {{"path", "/p.php"}, {"params", "[]"}};
    auto run = [&](Lua::ScriptContext context) {
        return std::get<ReturnedValues>(Lua::run_lua_code("automate", "scripts/probe.lua", ref, globals, context));
    };
    ReturnedValues alone = run({});
    ASSERT_EQ(alone.size(), 4u);
    EXPECT_NE(alone[0].value_or("").find("submit_page:userdata"), std::string::npos);

    Lua::InterpreterPreparation preparation;
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(run({&preparation}), alone) << "run " << i;
    }
}

// Runs that come back to back have several interpreters loaded ahead for
// their script; once the script is edited, none of those is handed out.
TEST(InterpreterPreparation, AnEditedScriptGetsNoneOfTheInterpretersLoadedForItsOldChunk) {
    namespace LM = Scripting::LuaModded;
    Lua::InterpreterPreparation preparation;
    // Calls the loaded chunk and returns its text. An error in the chunk gives "(failed)", which
    // matches neither expected answer.
    auto answer = [](LM::LuaStateOwner& owner) {
        LM::LuaState L = owner.get();
        return LM::pcall(L, 0, 1, 1) == 0 ? LM::tostring(L, -1) : "(failed)";
    };
    auto old = compiledChunk("return 'old'");
    int taken = 0;
    // Asks without any pause for 300 ms. This steady demand is what makes the preparation load
    // several interpreters ahead, and takes that come back empty just go round again.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::chrono::steady_clock::now() < end;)
        if (auto loaded = preparation.takeLoaded("edited.lua", old)) {
            EXPECT_EQ(answer(*loaded), "old");
            // Hands the used interpreter over to be closed; the object must not be used after the
            // move, and a used interpreter does not go back into circulation.
            preparation.retire(std::move(*loaded));
            ++taken;
        }
    // With few takes there might have been no stock of old interpreters to hand out wrongly, and
    // the rest of the test would pass without showing anything.
    ASSERT_GT(taken, 5) << "too few runs to tell";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loads under way end

    // The script name stays the same and only the chunk differs, so the name alone must not decide
    // which interpreter is handed out.
    auto edited = compiledChunk("return 'new'");
    int fresh = 0;
    // Ends after ten answers or five seconds, whichever comes first; the check after the loop
    // tells the two apart.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         fresh < 10 && std::chrono::steady_clock::now() < end;)
        if (auto loaded = preparation.takeLoaded("edited.lua", edited)) {
            ASSERT_EQ(answer(*loaded), "new") << "after " << fresh << " of the edited chunk";
            preparation.retire(std::move(*loaded));
            ++fresh;
        }
    EXPECT_EQ(fresh, 10);
}

// Pages that keep coming want a chunk loaded on every run: the interpreters
// those runs used are still closed, not kept until a quiet moment.
TEST(InterpreterPreparation, UsedInterpretersAreClosedWhileChunksAreWanted) {
    namespace LM = Scripting::LuaModded;
    Lua::InterpreterPreparation preparation;
    auto chunk = compiledChunk("return 1");
    // Interpreters may already be open at this point, so the limit below is measured from this
    // count, not from zero.
    std::size_t before = LM::interpretersOpen();
    std::size_t most = 0, used = 0;
    // Every chunk loaded is taken at once and wanted again, so one is always
    // wanted.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < end;) {
        for (const char* script : {"intercept.lua", "automate.lua", "printer.lua", "process-page.lua"})
            if (auto loaded = preparation.takeLoaded(script, chunk)) {
                preparation.retire(std::move(*loaded));
                ++used;
            }
        // Sampled once per round, after the used interpreters were retired, to find the highest
        // number open at any sample.
        most = std::max(most, LM::interpretersOpen());
    }
    ASSERT_GT(used, 40u) << "too few runs to tell";
    // If none were closed, the number open would grow with used. The margin grows only a quarter
    // as fast: 400 used allow 16 + 100 above the start. Even at the smallest count accepted above,
    // 41, it is 16 + 10 = 26, so keeping them all would still fail.
    EXPECT_LT(most, before + 16 + used / 4) << used << " used interpreters, at most " << most - before << " open";
}

// Runs inside a deferring scope leave the preparation asleep: the scope's end
// wakes it, and so does a run that leaves the fresh interpreters running low,
// so that a long page is never left to open its own.
TEST(InterpreterPreparation, DeferredWakesComeAtTheEndOrWhenRunningLow) {
    namespace LM = Scripting::LuaModded;
    Lua::InterpreterPreparation preparation;
    auto chunk = compiledChunk("return 1");
    // A function, not a value, so that each of the two loops gets its own five seconds.
    auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    // Time to make its first interpreters and fall asleep.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };

    settle();
    std::optional<LM::LuaStateOwner> loaded;
    for (auto end = deadline(); !loaded && std::chrono::steady_clock::now() < end;) {
        // Declared inside the loop body, so a scope ends in every round. The take happens within
        // the scope, and the wake it asks for is held back until the closing brace.
        Lua::InterpreterPreparation::DeferredWakes scope(preparation);
        loaded = preparation.takeLoaded("short.lua", chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(loaded.has_value()) << "the scopes' ends never woke the preparation";

    settle();
    // Lasts until the test returns, so its end cannot be what wakes the preparation in the loop
    // below. It is declared after the preparation and therefore destroyed before it.
    Lua::InterpreterPreparation::DeferredWakes longPage(preparation);
    // Drops the interpreter from the first half; the loop below would otherwise end before its
    // first round.
    loaded.reset();
    for (auto end = deadline(); !loaded && std::chrono::steady_clock::now() < end;) {
        // Takes a fresh interpreter and retires it unused. Repeating this drains the stock, which
        // is the condition that has to wake the preparation while the scope is still open.
        preparation.retire(preparation.take());
        loaded = preparation.takeLoaded("long.lua", chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(loaded.has_value()) << "a long scope never woke the preparation";
}

// A big script edited while its old chunk is still being loaded ahead: the
// loads of the old chunk that end after the edit are dropped, never handed
// to a run of the new one.
TEST(InterpreterPreparation, ALoadOfTheOldChunkEndingAfterAnEditIsNeverHandedOut) {
    namespace LM = Scripting::LuaModded;
    Lua::InterpreterPreparation preparation;
    auto answer = [](LM::LuaStateOwner& owner) {
        LM::LuaState L = owner.get();
        return LM::pcall(L, 0, 1, 1) == 0 ? LM::tostring(L, -1) : "(failed)";
    };
    // Big enough that each load takes milliseconds, so that one is nearly
    // always under way when the script is edited.
    auto bigChunk = [](const char* result) {
        std::string source = "local f = {}\n";
        for (int i = 0; i < 2500; ++i)
            source += "f[" + std::to_string(i) + "] = function() return 'padding " + std::to_string(i) + "' end\n";
        return compiledChunk((source + "return '" + result + "'").c_str());
    };
    int edits = 0, fresh = 0;
    for (int round = 0; round < 5; ++round) {
        auto old = bigChunk(("old " + std::to_string(round)).c_str());
        auto edited = bigChunk(("new " + std::to_string(round)).c_str());
        // Runs that come back to back: the old chunk is loaded side by side.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
             std::chrono::steady_clock::now() < end;)
            if (auto loaded = preparation.takeLoaded("edited.lua", old)) preparation.retire(std::move(*loaded));
        ++edits;  // no pause: the loads under way end after the edit
        int taken = 0;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
             taken < 4 && std::chrono::steady_clock::now() < end;)
            if (auto loaded = preparation.takeLoaded("edited.lua", edited)) {
                ASSERT_EQ(answer(*loaded), "new " + std::to_string(round)) << "round " << round;
                preparation.retire(std::move(*loaded));
                ++taken;
            }
        fresh += taken;
    }
    EXPECT_EQ(fresh, 4 * edits);
}
