/*
 * Does the host's side of what a Lua script asks for: session and chat state, player ids,
 * parameter tables, links and page fetches. The register_ functions each bind one script name to a
 * closure; calls with a fixed list of texts go through registerTyped, while make_href and
 * submit_page take an optional table and so read the Lua stack themselves. Most closures keep the
 * address of the caller's ref, which must outlive the calls the script makes. Bad arguments are
 * raised as UserError. Changes to session state are noted with the current ScriptRun before they
 * are made, so that callChunk can undo them when a bound stops the run.
 */
#include "Lua/Api.h"

#include <cstdio>
#include <vector>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Command.h"
#include "KoL/Connection.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "Lua/ScriptRun.h"
#include "State.h"
#include "State/SessionState.h"

namespace Lua {

namespace LM = Scripting::LuaModded;
using KoL::Params;
using KoL::RefType;
using KoL::Uri;
using KoL::UserError;
using KoL::Printed::show;
using LM::LUATYPE;

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Fight state has no scope of its own: it is kept among the day values under names with this
// prefix. Reading, writing and the notes of a reset all rely on the same prefix.
const std::string fightPrefix = "fight.";

}  // namespace

// ---------------------------------------------------------------------------
// Raw script functions

namespace detail {

void logRawSuccess(const RefType& ref, const std::string& logMessage) { scriptLogLine(ref, logMessage); }

// Turns a caught exception into values on the Lua stack and returns how many there are. The
// console line is extra: this function is noexcept, so an exception from the logging would end the
// program if it were not swallowed here.
int rawFailure(LuaState L, const std::exception_ptr& failure) noexcept {
    int count = LM::pushFailure(L, failure);
    try {
        KoL::Console::line("lua error: " + LM::failureText(L, count));
    } catch (...) {
    }
    return count;
}

// The counterpart of rawFailure for a failure whose values are already on the stack: nothing is
// pushed, and the count goes back as it came.
int rawFailureOnStack(LuaState L, int count) noexcept {
    try {
        KoL::Console::line("lua error: " + LM::failureText(L, count));
    } catch (...) {
    }
    return count;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// State functions

std::string get_state(const RefType& ref, const std::string& stateset, const std::string& name) {
    if (!KoL::canReadState(ref))
        throw UserError("Error: Trying to get state \"" + name + "\" before state is available.");
    // A name that is not set and one with an empty value look the same to the script, as both come
    // back as "". This fits set_state, where writing "" deletes the value.
    std::optional<std::string> value;
    // For example, ("fight", "round") reads "fight.round" from the day values, the same entry that
    // ("day", "fight.round") reads.
    if (stateset == "fight")
        value = State::lookupState(ref.state(), "day", fightPrefix + name);
    else if (stateset == "character" || stateset == "ascension" || stateset == "day" || stateset == "session")
        value = State::lookupState(ref.state(), stateset, name);
    else
        throw UserError("cannot read stateset " + show(stateset));
    return value.value_or("");
}

void set_state(const RefType& ref, const std::string& stateset, const std::string& name, const std::string& value) {
    if (!KoL::canReadState(ref))
        throw UserError("Error: Trying to set state \"" + name + "\" before state is available.");
    std::string scope, key;
    if (stateset == "fight") {
        scope = "day";
        key = fightPrefix + name;
    } else if (stateset == "ascension" || stateset == "day" || stateset == "session") {
        // Unlike in get_state, "character" is not accepted here: scripts can read those values but
        // not write them, and trying to ends in the UserError below.
        scope = stateset;
        key = name;
    } else {
        throw UserError("cannot write to stateset " + show(stateset));
    }
    // An empty value means deletion, so the note carries nothing instead of "" and matches what
    // the code below does to the entry.
    std::optional<std::string> stored;
    if (!value.empty()) stored = value;
    // The note must come before the write, while the old value is still in place. Outside a script
    // run there is no current run, and the write goes ahead without a note.
    if (ScriptRun* run = ScriptRun::current()) run->noteStateChange(ref, scope, key, stored);
    if (value.empty())
        State::deleteState(ref.state(), scope, key);
    else
        State::insertState(ref.state(), scope, key, value);
}

// The answer is text, and in Lua "no" counts as true, so a script has to compare it with "yes"
// rather than use it as a condition.
std::string can_read_state(const RefType& ref) { return KoL::canReadState(ref) ? "yes" : "no"; }

// A reset drops many values in one call, so each day value with the fight prefix is first noted as
// removed, one by one. Without these notes a run stopped later could not get them back. When there
// is no state, there is nothing to note.
void reset_fight_state(const RefType& ref) {
    if (ScriptRun* run = ScriptRun::current()) {
        std::optional<KoL::StateType> state = ref.state()->get();
        if (state)
            for (const auto& [key, value] : *state->day)
                if (startsWith(key, fightPrefix)) run->noteStateChange(ref, "day", key, std::nullopt);
    }
    State::resetFightState(ref.state());
}

// ---------------------------------------------------------------------------
// Chat functions

namespace {
std::string chatStateFile(const RefType& ref) {
    // The name goes into a file name; it must not lead out of the state folder.
    return "chat-" + State::checkFileNamePart(State::getCharacterName(ref), "character name") + ".state";
}
}  // namespace

std::string get_chat_state(const RefType& ref, const std::string& name) {
    KoL::StringMap map = State::readStateFile(chatStateFile(ref));
    auto it = map.find(name);
    return it == map.end() ? "" : it->second;
}

// Reads the whole file, changes one entry and writes the whole file back. An empty value stays as
// an entry here, where set_state would delete it. The change is not noted with the ScriptRun, so
// it remains when the run is stopped by a bound.
void set_chat_state(const RefType& ref, const std::string& name, const std::string& value) {
    std::string file = chatStateFile(ref);
    KoL::StringMap map = State::readStateFile(file);
    map[name] = value;
    State::writeStateFile(file, map);
}

std::string get_player_id(const RefType& ref, const std::string& playerName) {
    std::optional<long long> id = KoL::Command::getPlayerId(playerName, ref);
    // The script function returns text, so an unknown player is told by the text "-1", not by nil.
    return id ? std::to_string(*id) : "-1";
}

// ---------------------------------------------------------------------------
// Parameter tables

std::string luaStringLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // The bytes are taken as unsigned so that those from 128 up give 128 to 255 in the escape. As
    // a signed char, such a byte would be negative and would not fit the three digits.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 32 || c >= 127) {
                // Always three digits, so a digit that follows cannot join the escape.
                char escape[5];
                // Byte 7 followed by the character 1 becomes \0071. Unpadded it would be \71,
                // which Lua reads as the letter G. The five bytes of the buffer are the backslash,
                // three digits and the closing zero.
                std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// Turns the printed form of a parameter list, as the "params" global holds it, into Lua source
// that the script can load. One pair a, 1 gives: return { [1] = { key = "a", value = "1" } }. Text
// that does not read as such a list is logged and gives "", which loads as a chunk that returns
// nothing.
std::string parse_table_string(const std::string& printedParams) {
    auto pairs = KoL::Printed::readExact<Params>(printedParams);
    if (!pairs) {
        KoL::Console::line("parse_table_string error: " + show(printedParams));
        return "";
    }
    std::string entries;
    for (std::size_t i = 0; i < pairs->size(); ++i) {
        if (i) entries += ", ";
        // Lua lists count from 1, and readParamsTable also starts there, so the loaded table can
        // be handed to make_href or submit_page as it is.
        entries += "[" + std::to_string(i + 1) + "] = { key = " + luaStringLiteral((*pairs)[i].first) +
                   ", value = " + luaStringLiteral((*pairs)[i].second) + " }";
    }
    return "return { " + entries + " }";
}

// Reads a list of { key = ..., value = ... } tables in order, which keeps repeated keys. The index
// must count from the bottom of the stack, since a negative one would point elsewhere once the
// integer is pushed.
KoL::Params readParamsTable(LuaState L, int index) {
    Params pairs;
    for (LM::LuaInteger i = 1;; ++i) {
        LM::pushinteger(L, i);
        LM::gettable(L, index);  // metamethods apply; a raising one comes back as LuaError
        LUATYPE elementType = LM::luaTypeAt(L, -1);
        // The first nil ends the list, so with entries at 1, 2 and 4 only the first two are read.
        if (elementType == LUATYPE::TNIL) {
            LM::pop(L, 1);
            return pairs;
        }
        if (elementType != LUATYPE::TTABLE) throw UserError("Wrong types for params table");
        std::optional<std::string> key, value;
        // A nil key starts the traversal. Each step leaves a key and its value on the stack;
        // popping just the value keeps the key that the next step needs. At the end nothing is
        // left above the element, so a single pop after the loop removes the element itself.
        LM::pushnil(L);
        while (LM::next(L, -2)) {
            LUATYPE keyType = LM::luaTypeAt(L, -2), valueType = LM::luaTypeAt(L, -1);
            // Numbers are refused, not converted: { key = "qty", value = 5 } fails, while value =
            // "5" is accepted. The check covers fields with other names too; when those are
            // strings they are ignored.
            if (keyType != LUATYPE::TSTRING || valueType != LUATYPE::TSTRING)
                throw UserError("Table keys/values are not strings: " + show(std::make_pair(keyType, valueType)));
            // Both are strings, so reading them changes nothing the traversal relies on.
            std::string fieldName = LM::tostring(L, -2);
            if (fieldName == "key")
                key = LM::tostring(L, -1);
            else if (fieldName == "value")
                value = LM::tostring(L, -1);
            LM::pop(L, 1);
        }
        if (!key || !value) throw UserError("key or value missing from param table");
        LM::pop(L, 1);
        pairs.emplace_back(std::move(*key), std::move(*value));
    }
}

// ---------------------------------------------------------------------------
// make_href and submit_page

std::optional<Uri> composeQueryUri(const std::string& path, const Params& fields) {
    // The form encoder escapes "#", so no field value can cut the query short.
    return Uri::parseReference(KoL::Util::escapeBrackets(path + "?" + KoL::Util::encodeFormData(fields)));
}

namespace {
// The composed address for error messages, without the bracket escaping that composeQueryUri
// applies.
std::string composedText(const std::string& path, const Params& fields) {
    return path + "?" + KoL::Util::encodeFormData(fields);
}
}  // namespace

// The url must be a path from "/" without a query: "/a.php?x=1" is refused, and x has to come in
// the fields. Absent fields return the address as parsed, while an empty table still goes through
// composeQueryUri, which adds the "?".
std::string makeHref(const std::string& url, const std::optional<Params>& fields) {
    auto uri = Uri::parseReference(url);
    if (!uri) throw UserError("make_href error: unknown url " + show(url));
    if (!startsWith(uri->path, "/") || uri->query) throw UserError("make_href error: unknown url " + uri->toString());
    if (!fields) return uri->toString();
    auto composed = composeQueryUri(uri->path, *fields);
    if (!composed)
        throw UserError("make_href error: url " + show(composedText(uri->path, *fields)) + " not recognized.");
    return composed->toString();
}

std::pair<std::string, Uri> submitPage(const RefType& ref, const std::string& method, const std::string& url,
                                       const std::optional<Params>& fields) {
    auto uri = Uri::parseReference(url);
    if (!uri) throw UserError("submit_page error: unknown url " + show(url));
    if (!startsWith(uri->path, "/") || uri->query)
        throw UserError("submit_page error: unknown url " + uri->toString());
    // Only the path reaches the game: the session's own game server is used.
    if (method == "GET") {
        if (!fields) return KoL::Connection::getProcessedPage(uri->path, ref);
        auto composed = composeQueryUri(uri->path, *fields);
        if (!composed)
            throw UserError("submit_page error: uri " + show(composedText(uri->path, *fields)) + " not recognized.");
        return KoL::Connection::getProcessedPage(composed->toString(), ref);
    }
    if (method == "POST") {
        // A POST needs a table, though it may be empty; a GET can do without one. Method names are
        // compared exactly, so "post" is an unknown method.
        if (!fields) throw UserError("submit_page error: parameters " + show(fields) + " not recognized.");
        return KoL::Connection::postProcessedPage(uri->path, *fields, ref);
    }
    throw UserError("submit_page error: unknown method " + show(method) + ", should be GET or POST");
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Argument index of an optional params table: absent or nil gives none.
std::optional<Params> optionalParamsArgument(LuaState L, int index, const std::string& notTableMessage) {
    // In Lua's API an argument that was not passed is not a nil, so the count is checked first.
    // Without that check, leaving out the table would be reported as passing something that is not
    // a table.
    if (LM::gettop(L) < index || LM::isnil(L, index)) return std::nullopt;
    if (!LM::istable(L, index)) throw UserError(notTableMessage);
    return readParamsTable(L, index);
}

void logLine(const RefType& ref, const std::string& message) { scriptLogLine(ref, message); }

}  // namespace

void register_set_state(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportText3ToUnit>(
        L, "set_state", [r](const std::string& set, const std::string& name, const std::string& value) {
            set_state(*r, set, name, value);
        });
}

void register_get_state(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportText2ToText>(
        L, "get_state", [r](const std::string& set, const std::string& name) { return get_state(*r, set, name); });
}

void register_can_read_state(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportNoneToText>(L, "can_read_state", [r]() { return can_read_state(*r); });
}

void register_reset_fight_state(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportNoneToUnit>(L, "reset_fight_state", [r]() { reset_fight_state(*r); });
}

// The ref is not needed, but the parameter stays because the function sets in Lua.cpp hold
// pointers of this one signature.
void register_parse_table_string(LuaState L, const RefType&) {
    LM::registerTyped<LM::ImportTextToText>(L, "parse_table_string",
                                            [](const std::string& s) { return parse_table_string(s); });
}

void register_get_character_name(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportNoneToText>(L, "get_character_name", [r]() { return State::getCharacterName(*r); });
}

void register_get_player_id(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportTextToText>(L, "get_player_id", [r, L](const std::string& name) {
        LM::OutsideWait waiting(L);  // a chat command to the game
        return get_player_id(*r, name);
    });
}

void register_set_chat_state(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportText2ToUnit>(
        L, "set_chat_state",
        [r](const std::string& name, const std::string& value) { set_chat_state(*r, name, value); });
}

void register_get_chat_state(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportTextToText>(L, "get_chat_state",
                                            [r](const std::string& name) { return get_chat_state(*r, name); });
}

// Not part of a kind's function set: run_lua_code registers it for every kind, after the globals
// are set.
void register_tarnwick_debug_print(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    LM::registerTyped<LM::ImportTextToUnit>(
        L, "tarnwick_debug_print", [r](const std::string& s) { logLine(*r, "tarnwick_debug_print: " + s); });
}

void register_make_href(LuaState L, const RefType& ref) {
    registerRawFunction(L, ref, "make_href", [](LuaState L) -> int {
        if (LM::gettop(L) < 1) throw UserError("Not enough parameters to make_href");
        auto url = LM::peek<std::string>(L, 1);
        if (!url) throw UserError("Wrong parameters to make_href");
        auto fields = optionalParamsArgument(L, 2, "make_href parameter 2 is not a table");
        std::string href = makeHref(*url, fields);
        LM::pushstring(L, href);
        return 1;
    });
}

void register_submit_page(LuaState L, const RefType& ref) {
    const RefType* r = &ref;
    registerRawFunction(L, ref, "submit_page", [r](LuaState L) -> int {
        // Logged before the arguments are checked, so a call that fails leaves this line without
        // the closing "<" line.
        logLine(*r, "> submit_page_func");
        if (LM::gettop(L) < 2) throw UserError("Not enough parameters to submit_page");
        auto method = LM::peek<std::string>(L, 1);
        auto url = LM::peek<std::string>(L, 2);
        if (!method || !url) throw UserError("Wrong parameters to submit_page");
        auto fields = optionalParamsArgument(L, 3, "submit_page parameter 3 is not a table");
        auto page = scriptTimedLine(*r, "submit_page", [&] {
            // The guard covers just the fetch and ends with the lambda, before results are pushed.
            // The time limit is meant for the script's own code, and waiting for the game is not
            // that.
            LM::OutsideWait waiting(L);
            return submitPage(*r, *method, *url, fields);
        });
        std::string finalUrl = page.second.toString();
        // Lua hands results over in the order they are pushed: the page text first, then the
        // address that came back with the page, which need not be the one asked for.
        LM::pushstring(L, page.first);
        LM::pushstring(L, finalUrl);
        logLine(*r, "< submit_page_func " + finalUrl);
        return 2;
    });
}

}  // namespace Lua
