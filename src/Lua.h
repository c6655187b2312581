// The scripting host: runs the five script kinds (intercept, automate,
// process, printer and the chat kind "whenever") from scripts/, each in a
// fresh interpreter with its globals and its set of script functions. The
// proxy handler, the page function and the chat handler call the entry points.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Uri.h"
#include "KoL/UtilTypes.h"

namespace Lua {

class InterpreterPreparation;

// What the server's runtime lends the script runs: the preparation the runs
// take their interpreters from, and the program's stop, which stops a running
// script (the stop must outlive the preparation: closing an interpreter
// there reads it). A run without a preparation (the tests) opens its own
// interpreter.
struct ScriptContext {
    InterpreterPreparation* interpreters = nullptr;
    const std::atomic<bool>* stopping = nullptr;
};

// A script that did not load, failed while running, or returned values that
// do not fit its kind. The detail is the Lua traceback, or empty.
struct ScriptFailure {
    std::string message;
    std::string detail;
    friend bool operator==(const ScriptFailure&, const ScriptFailure&) = default;
};

using InterceptResult = std::variant<std::pair<std::string, KoL::Uri>, ScriptFailure>;
using TextResult = std::variant<std::string, ScriptFailure>;

// The entry points. A script file that cannot be read is thrown to the caller
// (so is a host failure outside the script's own calls); every failure of the
// script itself comes back as a ScriptFailure.
InterceptResult runInterceptScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Params& params,
                                   const std::string& requestType, const ScriptContext& context = {});
TextResult runAutomateScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                             const std::string& text, const KoL::Params& params, const ScriptContext& context = {});
TextResult runProcessPageScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                                const std::string& text, const KoL::Params& params,
                                const ScriptContext& context = {});
TextResult runPrinterScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                            const std::string& text, const KoL::Params& params, const ScriptContext& context = {});
TextResult runChatScript(const KoL::RefType& ref, const KoL::Uri& requestUri, const KoL::Uri& pageUri,
                         const std::string& text, const KoL::Params& params, const ScriptContext& context = {});

// The runner under the entry points. The kind is "intercept", "automate",
// "printer", "process" or "whenever"; the globals (name, text) are set in
// list order. The chunk's returned values come back in order: the text of a
// string or number, nothing for any other value.
using Globals = std::vector<std::pair<std::string, std::string_view>>;
using ReturnedValues = std::vector<std::optional<std::string>>;
using RunResult = std::variant<ReturnedValues, ScriptFailure>;
RunResult run_lua_code(const std::string& kind, const std::string& path, const KoL::RefType& ref,
                       const Globals& globals, const ScriptContext& context = {});

// The bounds of every script run: TARNWICK_SCRIPT_TIME_LIMIT (seconds of the
// script's own code, above 0, default 30) and TARNWICK_SCRIPT_MEMORY_LIMIT
// (MiB, a whole number from 1, default 1024); unset or empty means the
// default. Each run reads them anew and fails when one does not read; the
// main program calls checkScriptLimits at start, which fails (UserError,
// naming the variable) for the same values and otherwise gives the limits a
// run gets.
inline constexpr const char* timeLimitVariable = "TARNWICK_SCRIPT_TIME_LIMIT";
inline constexpr const char* memoryLimitVariable = "TARNWICK_SCRIPT_MEMORY_LIMIT";
struct ScriptLimits {
    double ownCodeSeconds;
    std::size_t memoryMiB;
};
ScriptLimits checkScriptLimits();

}  // namespace Lua
