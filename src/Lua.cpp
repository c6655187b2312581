#include "Lua.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "KoL/Errors.h"
#include "KoL/Printed.h"
#include "LogWriter.h"
#include "LuaApi.h"
#include "LuaGameData.h"
#include "Scripting/LuaModded.h"

namespace Lua {

namespace LM = Scripting::LuaModded;
using KoL::RefType;
using KoL::Uri;
using KoL::Printed::show;

namespace {

void consoleLine(const std::string& line) { std::cout << (line + "\n") << std::flush; }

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
// The runner's pieces

// Keeps a traceback of the failing script in a global; the error itself
// passes through unchanged.
const char* const messageHandlerSource =
    "local dtb = debug.traceback; return function(e) tarnwick_debug_traceback = dtb(\"\", 2) return e end";

const std::string* lookupGlobal(const Globals& globals, const std::string& name) {
    for (const auto& [n, v] : globals)
        if (n == name) return &v;
    return nullptr;
}

std::string runLogMessage(const std::string& path, const Globals& globals) {
    const std::string* pathGlobal = lookupGlobal(globals, "path");
    const std::string* params = lookupGlobal(globals, "params");
    const std::string* text = lookupGlobal(globals, "text");
    std::string message = "run_lua_code:" + path + " [" +
                          show(pathGlobal ? std::optional<std::string>(*pathGlobal) : std::nullopt) +
                          ", param length " + std::to_string(params ? params->size() : 0);
    message += text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]";
    return message;
}

std::string readScriptFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw KoL::IOError(path + ": cannot open script (" + std::strerror(errno) + ")");
    std::string text;
    char buffer[16384];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    bool failed = std::ferror(file);
    int error = errno;
    std::fclose(file);
    if (failed) throw KoL::IOError(path + ": cannot read script (" + std::strerror(error) + ")");
    return text;
}

// The text of an error value; a script may raise a value that has none.
std::string errorText(LuaState L, int index) {
    if (LM::isstring(L, index)) return LM::tostring(L, index);
    return "(error object is a " + LM::luaTypename(L, LM::luaTypeAt(L, index)) + " value)";
}

}  // namespace

RunResult run_lua_code(const std::string& kind, const std::string& path, const RefType& ref,
                       const Globals& globals) {
    const FunctionSet& kindFunctions = functionsOf(kind);
    try {
        LogWriter::lua_log_line(ref, runLogMessage(path, globals), [] {});
    } catch (...) {
        consoleLine("run_lua_code error: " + KoL::describe(std::current_exception()));
    }

    std::string source = readScriptFile(path);

    LM::LuaStateOwner owner;  // closed on every way out, failures included
    LuaState L = owner.get();
    LM::openlibs(L);
    for (Registration reg : commonFunctions) reg(L, ref);
    for (Registration reg : kindFunctions) reg(L, ref);
    for (const auto& [name, value] : globals) {
        LM::pushstring(L, value);
        LM::setglobal(L, name);
    }
    register_tarnwick_debug_print(L, ref);

    LM::loadstring(L, messageHandlerSource);
    LM::pcall(L, 0, 1, 0);  // the handler now stands at index 1

    int status = LM::loadstring(L, source);
    if (status != 0) {
        std::string message = errorText(L, -1);
        consoleLine("luaload error!");
        consoleLine("luaload error, top = " + std::to_string(LM::gettop(L)));
        consoleLine("luaload error: " + message);
        return ScriptFailure{"error " + std::to_string(status) + " loading code (" + path + "):\n" + message, ""};
    }

    status = LM::pcall(L, 0, LM::multret, 1);
    if (status != 0) {
        std::string message = errorText(L, -1);
        consoleLine("lua error!");
        consoleLine("lua error, top = " + std::to_string(LM::gettop(L)));
        consoleLine("lua error: " + message);
        LM::getglobal(L, "tarnwick_debug_traceback");
        std::string traceback = LM::tostring(L, 3);  // "" when the handler never ran
        consoleLine("traceback: " + traceback);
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

// ---------------------------------------------------------------------------
// The kinds

namespace {

Globals pageGlobals(const Uri& requestUri, const Uri& pageUri, const std::string& text, const KoL::Params& params) {
    return {
        {"path", pageUri.path},
        {"query", pageUri.queryText()},
        {"params", show(params)},
        {"requestpath", requestUri.path},
        {"requestquery", requestUri.queryText()},
        {"text", text},
    };
}

ScriptFailure wrongValues(const std::string& prefix, const ReturnedValues& values) {
    return ScriptFailure{prefix + show(values), ""};
}

TextResult runTextScript(const std::string& kind, const std::string& path, const std::string& failurePrefix,
                         const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                         const KoL::Params& params) {
    RunResult result = run_lua_code(kind, path, ref, pageGlobals(requestUri, pageUri, text, params));
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return *failure;
    auto& values = std::get<ReturnedValues>(result);
    if (values.size() == 1 && values[0]) return std::move(*values[0]);
    return wrongValues(failurePrefix, values);
}

}  // namespace

InterceptResult runInterceptScript(const RefType& ref, const Uri& requestUri, const KoL::Params& params,
                                   const std::string& requestType) {
    Globals globals = {
        {"path", requestUri.path},
        {"query", requestUri.queryText()},
        {"params", show(params)},
        {"request_type", requestType},
    };
    RunResult result = run_lua_code("intercept", "scripts/intercept.lua", ref, globals);
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return *failure;
    auto& values = std::get<ReturnedValues>(result);
    const std::string prefix = "Lua intercept call error, return values = ";
    if (values.size() != 2 || !values[0] || !values[1]) return wrongValues(prefix, values);
    auto pageUri = Uri::parseReference(*values[1]);
    if (!pageUri) return wrongValues(prefix, values);
    return std::make_pair(std::move(*values[0]), std::move(*pageUri));
}

TextResult runAutomateScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                             const KoL::Params& params) {
    return runTextScript("automate", "scripts/automate.lua", "Lua automate call error, return values = ", ref,
                         requestUri, pageUri, text, params);
}

TextResult runProcessPageScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                const std::string& text, const KoL::Params& params) {
    return runTextScript("process", "scripts/process-page.lua", "Lua call error, return values = ", ref, requestUri,
                         pageUri, text, params);
}

TextResult runPrinterScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                            const KoL::Params& params) {
    return runTextScript("printer", "scripts/printer.lua", "Lua call error, return values = ", ref, requestUri,
                         pageUri, text, params);
}

TextResult runChatScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                         const KoL::Params& params) {
    return runTextScript("whenever", "scripts/chat.lua", "Lua chat call error, return values = ", ref, requestUri,
                         pageUri, text, params);
}

}  // namespace Lua
