// The script functions that reach the request itself: the state functions,
// the chat script's functions, parameter tables (readParamsTable and
// parse_table_string), submit_page, make_href and tarnwick_debug_print.
// The script runner (Lua.cpp) registers them; each kind gets its own set.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Core/Uri.h"
#include "KoL/UtilTypes.h"
#include "Scripting/LuaModded.h"

namespace Lua {

using Scripting::LuaModded::LuaState;

// ---------------------------------------------------------------------------
// Raw script functions: registered on top of the binding's host functions

namespace detail {
// The two outcomes of a raw function: the Lua-log line of a successful call,
// and the console line of a failed one (whose count is passed on).
void logRawSuccess(const KoL::RefType& ref, const std::string& logMessage);
int rawFailure(LuaState L, const std::exception_ptr& failure) noexcept;
int rawFailureOnStack(LuaState L, int count) noexcept;

template <class F>
class LoggedRawHost final : public Scripting::LuaModded::HostFunction {
public:
    LoggedRawHost(F f, const KoL::RefType& ref, std::string logMessage)
        : f_(std::move(f)), ref_(&ref), logMessage_(std::move(logMessage)) {}
    int call(LuaState L) override {
        try {
            int count = f_(L);
            if (count < 0) return rawFailureOnStack(L, count);
            logRawSuccess(*ref_, logMessage_);
            return count;
        } catch (...) {
            return rawFailure(L, std::current_exception());
        }
    }

private:
    F f_;
    const KoL::RefType* ref_;
    std::string logMessage_;
};
}  // namespace detail

// A raw script function `int f(LuaState)` that works on the stack itself.
// Each successful call writes the Lua-log line "runluafunction " + name
// through lua_log_line with the request record (which must outlive the
// interpreter); any failure (whatever it throws) prints "lua error: " + its
// printed text on the console and raises that text as the Lua error.
template <class F>
void registerRawFunction(LuaState L, const KoL::RefType& ref, const std::string& name, F f) {
    Scripting::LuaModded::registerHostFunction(
        L, name, std::make_unique<detail::LoggedRawHost<F>>(std::move(f), ref, "runluafunction " + name));
}

// ---------------------------------------------------------------------------
// Host sides of the script functions (no Lua involved)

// State of the request: "session", "character", "ascension", "day" and the
// pseudo scope "fight" (day keys "fight." + name). Absent keys read as "",
// writing "" deletes. Every call first fails when no store is loaded.
std::string get_state(const KoL::RefType& ref, const std::string& stateset, const std::string& name);
void set_state(const KoL::RefType& ref, const std::string& stateset, const std::string& name,
               const std::string& value);
std::string can_read_state(const KoL::RefType& ref);  // "yes" or "no"
void reset_fight_state(const KoL::RefType& ref);

// The chat script's own state, in "chat-<character>.state".
std::string get_chat_state(const KoL::RefType& ref, const std::string& name);
void set_chat_state(const KoL::RefType& ref, const std::string& name, const std::string& value);
std::string get_player_id(const KoL::RefType& ref, const std::string& playerName);  // digits, or "-1"

// A text as a Lua string literal that Lua reads back byte for byte: quotes,
// backslashes, line breaks and carriage returns escaped with a backslash,
// every other byte below 32, 127 and every byte above as \ddd.
std::string luaStringLiteral(std::string_view text);
// The printed parameter list as Lua source that returns the params table
// ("return { [1] = { key = ..., value = ... }, ... }"); "" (and a console
// line) when the text is not exactly one printed list of text pairs.
std::string parse_table_string(const std::string& printedParams);

// path + "?" + the form encoding of the fields, with "[" and "]" escaped,
// parsed as a URI reference; empty when that does not parse.
std::optional<KoL::Uri> composeQueryUri(const std::string& path, const KoL::Params& fields);

// make_href without Lua: the url unchanged, or its path with the fields as
// its query.
std::string makeHref(const std::string& url, const std::optional<KoL::Params>& fields);
// submit_page without Lua: fetches through the request's page function and
// gives the page text and the final URI.
std::pair<std::string, KoL::Uri> submitPage(const KoL::RefType& ref, const std::string& method,
                                            const std::string& url, const std::optional<KoL::Params>& fields);

// ---------------------------------------------------------------------------
// Lua sides

// The params table at the (positive) stack index as (key, value) pairs:
// t[1], t[2], ... up to the first nil, each an entry table of strings with
// "key" and "value". A metamethod that raises ends it with the Lua message.
KoL::Params readParamsTable(LuaState L, int index);

// Registration of one script function each, bound to the request record
// (which outlives the interpreter).
void register_set_state(LuaState L, const KoL::RefType& ref);
void register_get_state(LuaState L, const KoL::RefType& ref);
void register_can_read_state(LuaState L, const KoL::RefType& ref);
void register_reset_fight_state(LuaState L, const KoL::RefType& ref);
void register_submit_page(LuaState L, const KoL::RefType& ref);
void register_parse_table_string(LuaState L, const KoL::RefType& ref);
void register_get_character_name(LuaState L, const KoL::RefType& ref);
void register_get_player_id(LuaState L, const KoL::RefType& ref);
void register_set_chat_state(LuaState L, const KoL::RefType& ref);
void register_get_chat_state(LuaState L, const KoL::RefType& ref);
void register_make_href(LuaState L, const KoL::RefType& ref);
void register_tarnwick_debug_print(LuaState L, const KoL::RefType& ref);

}  // namespace Lua
