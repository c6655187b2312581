// The string patterns scripts get against the Lua library's own: on the same
// subject, pattern and arguments, string.find, match, gmatch and gsub give
// the same results (captures, positions, counts) and the same errors,
// wherever the library's run ends in bounded time. Ours runs first under a
// time bound; a run it stopped there, or ended as too deep for its recursion
// bound, is one the library would take as long over or overflow its stack
// on, and is not given to the library.
//
// Input: a selector byte (the function, the kind of replacement, the plain
// flag), the init argument (a signed byte, 0 for none), gsub's count (0 for
// none), the pattern's length, the replacement's length, then the pattern,
// the replacement and the subject.
#include <lua.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Scripting/LuaModded.h"

namespace LM = Scripting::LuaModded;

namespace {

struct Input {
    int function;      // 0 find, 1 match, 2 gmatch, 3 gsub
    int replacement;   // gsub: 0 string, 1 table, 2 function
    bool plain;
    int init;          // 0: none
    int count;         // 0: none
    std::string pattern, replacementText, subject;
};

bool readInput(std::string_view bytes, Input& in) {
    if (bytes.size() < 5) return false;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    in.function = at(0) & 3;
    in.replacement = (at(0) >> 2) % 3;
    in.plain = (at(0) & 0x20) != 0;
    in.init = static_cast<signed char>(bytes[1]);
    in.count = static_cast<signed char>(bytes[2]);
    std::size_t patternLength = at(3), replacementLength = at(4);
    if (bytes.size() < 5 + patternLength + replacementLength) return false;
    in.pattern = std::string(bytes.substr(5, patternLength));
    in.replacementText = std::string(bytes.substr(5 + patternLength, replacementLength));
    in.subject = std::string(bytes.substr(5 + patternLength + replacementLength));
    return true;
}

// The same replacements in both interpreters.
const char* const kSetUp =
    "replacements = { x = 'X', ['1'] = false, ab = 'AB' }\n"
    "function replace(...) local n = select('#', ...) if n == 1 and (...) == 'b' then return nil end\n"
    "  local t = {} for i = 1, n do t[i] = tostring((select(i, ...))) end return table.concat(t, '|') end";

// What a call gave: its status, then each value's type and bytes.
std::string outcome(lua_State* L, int status, int base) {
    std::string shown = std::to_string(status);
    for (int i = base + 1; i <= lua_gettop(L); ++i) {
        shown += "|";
        shown += lua_typename(L, lua_type(L, i));
        if (lua_type(L, i) == LUA_TNUMBER) {
            char number[64];
            std::snprintf(number, sizeof number, "=%.17g", lua_tonumber(L, i));
            shown += number;
        } else if (lua_type(L, i) == LUA_TSTRING) {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, i, &length);
            shown += "=" + std::string(text, length);
        }
    }
    lua_settop(L, base);
    return shown;
}

void pushArguments(lua_State* L, const Input& in) {
    lua_pushlstring(L, in.subject.data(), in.subject.size());
    lua_pushlstring(L, in.pattern.data(), in.pattern.size());
    if (in.function == 3) {
        if (in.replacement == 0) lua_pushlstring(L, in.replacementText.data(), in.replacementText.size());
        if (in.replacement == 1) lua_getfield(L, LUA_GLOBALSINDEX, "replacements");
        if (in.replacement == 2) lua_getfield(L, LUA_GLOBALSINDEX, "replace");
        if (in.count != 0) lua_pushinteger(L, in.count);
        return;
    }
    if (in.init != 0 || in.plain) lua_pushinteger(L, in.init != 0 ? in.init : 1);
    if (in.plain) lua_pushboolean(L, 1);
}

// One call of the function (for gmatch, the iterator's calls until it ends,
// at most a hundred); everything it gave, as text.
std::string run(lua_State* L, const Input& in) {
    static const char* const names[] = {"find", "match", "gmatch", "gsub"};
    int base = lua_gettop(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "string");
    lua_getfield(L, -1, names[in.function]);
    lua_remove(L, -2);
    pushArguments(L, in);
    int status = lua_pcall(L, lua_gettop(L) - base - 1, LUA_MULTRET, 0);
    if (status != 0 || in.function != 2) return outcome(L, status, base);
    // The iterator is on the top.
    std::string all;
    for (int i = 0; i < 100; ++i) {
        lua_pushvalue(L, base + 1);
        int step = lua_pcall(L, 0, LUA_MULTRET, 0);
        bool ended = step != 0 || lua_isnil(L, base + 2);
        all += outcome(L, step, base + 1) + ";";
        if (ended) break;
    }
    lua_settop(L, base);
    return all;
}

lua_State* interpreter(bool bounded) {
    lua_State* L = LM::newstate();
    if (bounded)
        LM::openBoundedLibs(L);
    else
        LM::openlibs(L);
    if (luaL_loadstring(L, kSetUp) != 0 || lua_pcall(L, 0, 0, 0) != 0) std::abort();
    return L;
}

}  // namespace

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in;
    if (!readInput(Fuzz::bytesOf(data, size), in)) return 0;
    static lua_State* ours = interpreter(true);
    static lua_State* library = interpreter(false);

    LM::armBounds(ours, {0.05, 64});
    std::string mine = run(ours, in);
    bool stopped = LM::disarmBounds(ours).has_value();
    // Past its bound the interpreter is not to be used again.
    if (stopped) {
        LM::close(ours);
        ours = interpreter(true);
        return 0;
    }
    if (mine.find("pattern too complex") != std::string::npos) return 0;
    std::string theirs = run(library, in);
    if (mine != theirs) {
        std::fprintf(stderr, "ours:    %s\nlibrary: %s\n", mine.c_str(), theirs.c_str());
        FUZZ_CHECK(mine == theirs);
    }
    lua_gc(ours, LUA_GCCOLLECT, 0);
    lua_gc(library, LUA_GCCOLLECT, 0);
    return 0;
}
