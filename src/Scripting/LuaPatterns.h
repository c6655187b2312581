// Lua 5.1's string patterns for scripts: string.find, string.match,
// string.gmatch and string.gsub with the library's own results and errors,
// whose matcher looks at the running script's bounds every few thousand
// steps and bounds its recursion as Lua 5.2 does ("pattern too complex"), so
// that one call can neither hold a page past the script's time nor run the
// program out of stack. openBoundedLibs (LuaModded.h) puts them in place of
// the library's.
#pragma once

extern "C" {
struct lua_State;
}

namespace Scripting::LuaModded {

// Lua C functions with the library's signatures and argument checks.
int patternFind(lua_State* L);
int patternMatch(lua_State* L);
int patternGmatch(lua_State* L);
int patternGsub(lua_State* L);

}  // namespace Scripting::LuaModded
