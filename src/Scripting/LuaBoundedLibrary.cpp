// The standard libraries as scripts get them (openBoundedLibs): the library's
// own, with the functions that can run long in one C call (the string
// patterns, string.rep, table.sort) or get a script out of its bounds
// (os.exit, debug.sethook) replaced by versions with the same results that
// keep the bounds, and coroutine.resume and wrap, which tell the bounds
// which thread runs.
#include "Scripting/LuaModded.h"

#include <lua.hpp>

#include <cstddef>

#include "Scripting/LuaInternal.h"
#include "Scripting/LuaPatterns.h"

// The functions here raise the library's errors, which unwind them with a
// longjmp: nothing here has a destructor.

namespace Scripting::LuaModded {

namespace {

// Work between two looks at the bounds.
constexpr unsigned kWorkPerLook = 4096;

struct Looks {
    lua_State* L;
    unsigned work = 0;
    void add(unsigned amount) {
        work += amount;
        if (work >= kWorkPerLook) {
            work = 0;
            internal::boundsCheckpoint(L);
        }
    }
};

int boundedRep(lua_State* L) {
    std::size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    int n = luaL_checkint(L, 2);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    // Any count of the empty string is the empty string.
    if (l > 0) {
        Looks looks{L};
        while (n-- > 0) {
            looks.add(static_cast<unsigned>(1 + l / 64));
            luaL_addlstring(&b, s, l);
        }
    }
    luaL_pushresult(&b);
    return 1;
}

// table.sort as the library sorts: the same quicksort, so that equal
// elements and order functions that are no order end up as they would.

void setTwo(lua_State* L, int i, int j) {
    lua_rawseti(L, 1, i);
    lua_rawseti(L, 1, j);
}

bool sortLess(lua_State* L, Looks& looks, int a, int b) {
    looks.add(1);
    if (!lua_isnil(L, 2)) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, a - 1);  // one below: the function was pushed
        lua_pushvalue(L, b - 2);  // two below: the function and a
        lua_call(L, 2, 1);
        bool res = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return res;
    }
    return lua_lessthan(L, a, b);
}

void sortRange(lua_State* L, Looks& looks, int l, int u) {
    while (l < u) {  // the larger part loops, the smaller recurses
        lua_rawgeti(L, 1, l);
        lua_rawgeti(L, 1, u);
        if (sortLess(L, looks, -1, -2))  // a[u] < a[l]
            setTwo(L, l, u);
        else
            lua_pop(L, 2);
        if (u - l == 1) break;
        int i = (l + u) / 2;
        lua_rawgeti(L, 1, i);
        lua_rawgeti(L, 1, l);
        if (sortLess(L, looks, -2, -1)) {  // a[i] < a[l]
            setTwo(L, i, l);
        } else {
            lua_pop(L, 1);
            lua_rawgeti(L, 1, u);
            if (sortLess(L, looks, -1, -2))  // a[u] < a[i]
                setTwo(L, i, u);
            else
                lua_pop(L, 2);
        }
        if (u - l == 2) break;
        lua_rawgeti(L, 1, i);  // the pivot
        lua_pushvalue(L, -1);
        lua_rawgeti(L, 1, u - 1);
        setTwo(L, i, u - 1);
        // a[l] <= P == a[u-1] <= a[u]: only l+1 .. u-2 is left.
        i = l;
        int j = u - 1;
        for (;;) {
            while (lua_rawgeti(L, 1, ++i), sortLess(L, looks, -1, -2)) {
                if (i > u) luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            while (lua_rawgeti(L, 1, --j), sortLess(L, looks, -3, -1)) {
                if (j < l) luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            if (j < i) {
                lua_pop(L, 3);
                break;
            }
            setTwo(L, i, j);
        }
        lua_rawgeti(L, 1, u - 1);
        lua_rawgeti(L, 1, i);
        setTwo(L, u - 1, i);
        if (i - l < u - i) {
            j = l;
            i = i - 1;
            l = i + 2;
        } else {
            j = i + 1;
            i = u;
            u = j - 2;
        }
        sortRange(L, looks, j, i);
    }
}

int boundedSort(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int n = static_cast<int>(lua_objlen(L, 1));
    luaL_checkstack(L, 40, "");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    Looks looks{L};
    sortRange(L, looks, 1, n);
    return 0;
}

// Replaces library.name where the library has it.
// coroutine.resume and coroutine.wrap as the base library has them, which
// also tell the bounds which thread runs Lua code: the hook gate must reopen
// the hooks of that one (Scripting/LuaHookGate.cpp).

enum class CoStatus { Running, Suspended, Normal, Dead };
const char* const kCoStatusNames[] = {"running", "suspended", "normal", "dead"};

CoStatus coStatus(lua_State* L, lua_State* co) {
    if (L == co) return CoStatus::Running;
    switch (lua_status(co)) {
    case LUA_YIELD:
        return CoStatus::Suspended;
    case 0: {
        lua_Debug ar;
        if (lua_getstack(co, 0, &ar) > 0) return CoStatus::Normal;  // it resumed another
        return lua_gettop(co) == 0 ? CoStatus::Dead : CoStatus::Suspended;  // not started yet
    }
    default:  // it ended in an error
        return CoStatus::Dead;
    }
}

// The count of results moved to L, or -1 with the error message on L's top.
int resumeCoroutine(lua_State* L, lua_State* co, int narg) {
    CoStatus status = coStatus(L, co);
    if (!lua_checkstack(co, narg)) luaL_error(L, "too many arguments to resume");
    if (status != CoStatus::Suspended) {
        lua_pushfstring(L, "cannot resume %s coroutine", kCoStatusNames[static_cast<int>(status)]);
        return -1;
    }
    lua_xmove(L, co, narg);
    lua_setlevel(L, co);
    internal::InterpreterData* data = internal::interpreterData(L);
    lua_State* resumer = data != nullptr ? data->running : nullptr;
    if (data != nullptr) data->running = co;
    int result = lua_resume(co, narg);  // protected: it always comes back here
    if (data != nullptr) data->running = resumer != nullptr ? resumer : L;
    if (result == 0 || result == LUA_YIELD) {
        int nres = lua_gettop(co);
        if (!lua_checkstack(L, nres + 1)) luaL_error(L, "too many results to resume");
        lua_xmove(co, L, nres);
        return nres;
    }
    lua_xmove(co, L, 1);
    return -1;
}

int coroutineResume(lua_State* L) {
    lua_State* co = lua_tothread(L, 1);
    luaL_argcheck(L, co, 1, "coroutine expected");
    int r = resumeCoroutine(L, co, lua_gettop(L) - 1);
    if (r < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_insert(L, -(r + 1));
    return r + 1;
}

int wrappedCoroutine(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    int r = resumeCoroutine(L, co, lua_gettop(L));
    if (r < 0) {
        if (lua_isstring(L, -1)) {  // the caller's place before the message
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        lua_error(L);
    }
    return r;
}

int coroutineWrap(lua_State* L) {
    lua_State* co = lua_newthread(L);
    luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    lua_pushcclosure(L, wrappedCoroutine, 1);
    return 1;
}

void setLibraryFunction(lua_State* L, const char* library, const char* name, lua_CFunction f) {
    lua_getfield(L, LUA_GLOBALSINDEX, library);
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, name);
        bool present = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (present) {
            lua_pushcfunction(L, f);
            lua_setfield(L, -2, name);
        }
    }
    lua_pop(L, 1);
}

int openBoundedEntry(lua_State* L) {
    luaL_openlibs(L);
    setLibraryFunction(L, "string", "find", patternFind);
    setLibraryFunction(L, "string", "match", patternMatch);
    setLibraryFunction(L, "string", "gmatch", patternGmatch);
    setLibraryFunction(L, "string", "gfind", patternGmatch);  // gmatch's old name
    setLibraryFunction(L, "string", "gsub", patternGsub);
    setLibraryFunction(L, "string", "rep", boundedRep);
    setLibraryFunction(L, "table", "sort", boundedSort);
    setLibraryFunction(L, "coroutine", "resume", coroutineResume);
    setLibraryFunction(L, "coroutine", "wrap", coroutineWrap);
    internal::openBoundsFunctions(L);
    return 0;
}

}  // namespace

void openBoundedLibs(LuaState L) {
    if (lua_cpcall(L, openBoundedEntry, nullptr) != 0) internal::throwTopError(L);
}

}  // namespace Scripting::LuaModded
