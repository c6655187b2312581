#include "Lua.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Settings.h"
#include "Core/Sync.h"
#include "Core/Threads.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "Lua/Api.h"
#include "Lua/GameData.h"
#include "Lua/Interpreters.h"
#include "Lua/ScriptRun.h"
#include "Platform.h"
#include "Scripting/LuaModded.h"

namespace Lua {

namespace LM = Scripting::LuaModded;
using KoL::RefType;
using KoL::Uri;
using KoL::Printed::show;

namespace {

// ---------------------------------------------------------------------------
// The function sets of the kinds

using Registration = void (*)(LuaState, const RefType&);
using FunctionSet = std::vector<Registration>;

// Every kind gets these first.
const FunctionSet commonFunctions = {
    register_make_href,
    register_get_semirare_encounters,
    register_get_inventory_counts,
    register_get_status_info,
    register_get_item_data_by_id,
    register_get_item_data_by_name,
    register_get_fallback_choicespoilers,
    register_get_pulverize_groups,
    register_get_current_tarnwick_version,
    register_get_latest_tarnwick_version,
};

// Only intercept and automate fetch pages; the printer kind cannot write
// state; the chat kind has no page state at all and keeps its own.
const FunctionSet pageFetchingFunctions = {
    register_set_state,   register_get_state,          register_can_read_state,
    register_submit_page, register_parse_table_string, register_get_recipes,
};
const FunctionSet printerFunctions = {
    register_get_state,      register_reset_fight_state,  register_get_recipes,
    register_can_read_state, register_parse_table_string,
};
const FunctionSet processFunctions = {
    register_set_state,   register_get_state,      register_reset_fight_state,
    register_get_recipes, register_can_read_state, register_parse_table_string,
};
const FunctionSet chatFunctions = {
    register_get_character_name, register_get_player_id,      register_set_chat_state,
    register_get_chat_state,     register_parse_table_string,
};

const FunctionSet& functionsOf(const std::string& kind) {
    if (kind == "intercept" || kind == "automate") return pageFetchingFunctions;
    if (kind == "printer") return printerFunctions;
    if (kind == "process") return processFunctions;
    if (kind == "whenever") return chatFunctions;
    throw std::invalid_argument("unknown script kind " + show(kind));
}

// ---------------------------------------------------------------------------
// The runner

const std::string_view* lookupGlobal(const Globals& globals, const std::string& name) {
    for (const auto& [n, v] : globals)
        if (n == name) return &v;
    return nullptr;
}

std::string runLogMessage(const std::string& path, const Globals& globals) {
    const std::string_view* pathGlobal = lookupGlobal(globals, "path");
    const std::string_view* params = lookupGlobal(globals, "params");
    const std::string_view* text = lookupGlobal(globals, "text");
    std::string message = "run_lua_code:" + path + " [" +
                          show(pathGlobal ? std::optional<std::string>(*pathGlobal) : std::nullopt) +
                          ", param length " + std::to_string(params ? params->size() : 0);
    message += text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]";
    return message;
}

}  // namespace

namespace {

// The bounds of a run, read from the environment on every run (and once at
// start, by checkScriptLimits); unset or empty means the default.
LM::ScriptBounds scriptBounds() {
    LM::ScriptBounds bounds;
    bounds.ownCodeSeconds = KoL::Settings::decimalAbove0(
        timeLimitVariable, KoL::Util::lookupEnvVar(timeLimitVariable), bounds.ownCodeSeconds, 1e9, "seconds");
    bounds.memoryMiB = static_cast<std::size_t>(
        KoL::Settings::wholeNumber(memoryLimitVariable, KoL::Util::lookupEnvVar(memoryLimitVariable),
                                   static_cast<long long>(bounds.memoryMiB), 1, 1LL << 30, "MiB"));
    return bounds;
}

// A value that does not read fails the run, naming the variable, rather than
// letting scripts run with a bound nobody chose.
std::variant<LM::ScriptBounds, std::string> configuredBounds() {
    try {
        return scriptBounds();
    } catch (const KoL::UserError& e) {
        return e.message();
    }
}

// Loads the script as the chunk named after its own text (the name every
// message and traceback of the script cites). A compiled chunk carries that
// name and its line information, so loading it gives the same function as
// compiling the text, messages included; a text that does not compile is
// never kept and fails the same way on every run.
int loadScript(LuaState L, const std::string& path, const ScriptSource& script) {
    if (script.chunk) return LM::load(L, *script.chunk, path);
    int status = LM::loadstring(L, *script.text);
    if (status == 0 && script.settled) scriptTexts().keepChunk(path, *script.settled, LM::dump(L));
    return status;
}

// The text of an error value; a script may raise a value that has none.
std::string errorText(LuaState L, int index) {
    if (LM::isstring(L, index)) return LM::tostring(L, index);
    return "(error object is a " + LM::luaTypename(L, LM::luaTypeAt(L, index)) + " value)";
}

}  // namespace

ScriptLimits checkScriptLimits() {
    LM::ScriptBounds bounds = scriptBounds();
    return {bounds.ownCodeSeconds, bounds.memoryMiB};
}

namespace {

// Takes the run's interpreter (from the preparation when there is one, a
// big script's chunk perhaps loaded in it ahead) and registers the kind's
// script API; the interpreter is closed on every way out, failures included.
// `loaded`: the chunk is on the stack above the message handler.
void takeInterpreter(const std::string& kind, const RefType& ref, const std::string& path, const ScriptSource& script,
                     InterpreterPreparation* prepared, LM::LuaStateOwner& owner, bool& loaded) {
    const FunctionSet& kindFunctions = functionsOf(kind);
    std::shared_ptr<const std::vector<std::string>> hostNames = kindHostNames().of(kind);
    if (prepared && script.chunk)
        if (auto ahead = prepared->takeLoaded(path, script.chunk, hostNames)) {
            owner = std::move(*ahead);
            loaded = true;
        }
    if (!owner.get()) owner = freshInterpreter(prepared);
    auto registerKind = [&] {
        for (Registration reg : commonFunctions) reg(owner.get(), ref);
        for (Registration reg : kindFunctions) reg(owner.get(), ref);
    };
    if (!hostNames) {
        LM::HostFunctionNames registered;
        registerKind();
        kindHostNames().keep(kind, registered.names());
        return;
    }
    registerKind();
    if (!LM::declaredHostFunctionsBound(owner.get())) {
        // Made ahead with globals this run does not make: the run gets a
        // fresh interpreter instead.
        retireInterpreter(prepared, owner);
        owner = freshInterpreter(prepared);
        loaded = false;
        registerKind();
    }
}

// Calls the loaded chunk (at index 2, the message handler at 1) under the
// bounds. Only the script's own run is bounded: the host's set-up before it
// and its reading of the results after it never fail on a script's bound.
// A run stopped by a bound takes back the state values it set; one stopped
// for memory is closed at once, since what it holds may be all the memory
// there is: it goes back before this page's answer is made and the next
// page comes, not once the answer has gone.
RunResult callChunk(LM::LuaStateOwner& owner, const std::string& path, const LM::ScriptBounds& bounds,
                    const RefType& ref, ScriptRun& run) {
    LuaState L = owner.get();
    LM::armBounds(L, bounds);
    int status = LM::pcall(L, 0, LM::multret, 1);
    std::optional<std::string> stopped = LM::disarmBounds(L);
    if (status != 0 || stopped) {
        std::string message = stopped ? *stopped : errorText(L, -1);
        std::string top = std::to_string(LM::gettop(L));
        std::string traceback;
        if (stopped) {
            // The message handler does not run for a stop.
            traceback = LM::stopTraceback(L);
            run.undoStateChanges(ref);
            if (LM::stoppedForMemory(L)) owner.reset();
        } else {
            LM::getglobal(L, "tarnwick_debug_traceback");
            traceback = LM::tostring(L, 3);  // "" when the handler never ran
        }
        KoL::Console::line("lua error!");
        KoL::Console::line("lua error, top = " + top);
        KoL::Console::line("lua error: " + message);
        KoL::Console::line("traceback: " + traceback);
        return ScriptFailure{"error running code (" + path + "):\n" + message, traceback};
    }
    ReturnedValues values;
    int top = LM::gettop(L);
    for (int i = 2; i <= top; ++i) {
        if (LM::isstring(L, i))
            values.emplace_back(LM::tostring(L, i));
        else
            values.emplace_back(std::nullopt);
    }
    return values;
}

}  // namespace

RunResult run_lua_code(const std::string& kind, const std::string& path, const RefType& ref,
                       const Globals& globals, const ScriptContext& context) {
    functionsOf(kind);  // an unknown kind fails before anything else
    try {
        LogWriter::lua_log_line(ref, runLogMessage(path, globals), [] {});
    } catch (...) {
        KoL::Console::line("run_lua_code error: " + KoL::describe(std::current_exception()));
    }

    auto bounds = configuredBounds();
    if (auto* problem = std::get_if<std::string>(&bounds)) {
        KoL::Console::line("run_lua_code error: " + *problem);
        return ScriptFailure{*problem, ""};
    }
    std::get<LM::ScriptBounds>(bounds).stopping = context.stopping;

    ScriptSource script = scriptTexts().read(path);

    // The run outlives its interpreter: the host functions that reach it
    // are gone before it is.
    ScriptRun run(path);
    LM::LuaStateOwner owner(nullptr);
    RetiredAtExit retired{context.interpreters, owner};
    bool loaded = false;
    takeInterpreter(kind, ref, path, script, context.interpreters, owner, loaded);
    LuaState L = owner.get();
    run.attach(L);
    for (const auto& [name, value] : globals) {
        LM::pushstring(L, value);
        LM::setglobal(L, name);
    }
    register_tarnwick_debug_print(L, ref);

    int status = loaded ? 0 : loadScript(L, path, script);
    if (status != 0) {
        std::string message = errorText(L, -1);
        KoL::Console::line("luaload error!");
        KoL::Console::line("luaload error, top = " + std::to_string(LM::gettop(L)));
        KoL::Console::line("luaload error: " + message);
        return ScriptFailure{"error " + std::to_string(status) + " loading code (" + path + "):\n" + message, ""};
    }
    return callChunk(owner, path, std::get<LM::ScriptBounds>(bounds), ref, run);
}

// ---------------------------------------------------------------------------
// The kinds

namespace {

ScriptFailure wrongValues(const std::string& prefix, const ReturnedValues& values) {
    return ScriptFailure{prefix + show(values), ""};
}

TextResult runTextScript(const std::string& kind, const std::string& path, const std::string& failurePrefix,
                         const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                         const KoL::Params& params, const ScriptContext& context) {
    std::string query = pageUri.queryText(), printedParams = show(params), requestQuery = requestUri.queryText();
    Globals globals = {
        {"path", pageUri.path},          {"query", query},
        {"params", printedParams},       {"requestpath", requestUri.path},
        {"requestquery", requestQuery},  {"text", text},
    };
    RunResult result = run_lua_code(kind, path, ref, globals, context);
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return *failure;
    auto& values = std::get<ReturnedValues>(result);
    if (values.size() == 1 && values[0]) return std::move(*values[0]);
    return wrongValues(failurePrefix, values);
}

}  // namespace

InterceptResult runInterceptScript(const RefType& ref, const Uri& requestUri, const KoL::Params& params,
                                   const std::string& requestType, const ScriptContext& context) {
    std::string query = requestUri.queryText(), printedParams = show(params);
    Globals globals = {
        {"path", requestUri.path},
        {"query", query},
        {"params", printedParams},
        {"request_type", requestType},
    };
    RunResult result = run_lua_code("intercept", "scripts/intercept.lua", ref, globals, context);
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return *failure;
    auto& values = std::get<ReturnedValues>(result);
    const std::string prefix = "Lua intercept call error, return values = ";
    if (values.size() != 2 || !values[0] || !values[1]) return wrongValues(prefix, values);
    auto pageUri = Uri::parseReference(*values[1]);
    if (!pageUri) return wrongValues(prefix, values);
    return std::make_pair(std::move(*values[0]), std::move(*pageUri));
}

TextResult runAutomateScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                             const KoL::Params& params, const ScriptContext& context) {
    return runTextScript("automate", "scripts/automate.lua", "Lua automate call error, return values = ", ref,
                         requestUri, pageUri, text, params, context);
}

TextResult runProcessPageScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                const std::string& text, const KoL::Params& params, const ScriptContext& context) {
    return runTextScript("process", "scripts/process-page.lua", "Lua call error, return values = ", ref, requestUri,
                         pageUri, text, params, context);
}

TextResult runPrinterScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                            const KoL::Params& params, const ScriptContext& context) {
    return runTextScript("printer", "scripts/printer.lua", "Lua call error, return values = ", ref, requestUri,
                         pageUri, text, params, context);
}

TextResult runChatScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                         const KoL::Params& params, const ScriptContext& context) {
    return runTextScript("whenever", "scripts/chat.lua", "Lua chat call error, return values = ", ref, requestUri,
                         pageUri, text, params, context);
}

}  // namespace Lua
