// The values on the Lua stack: the protected entry that every raising
// library call goes through, the stack operations, type tests and reads,
// pushes, tables and globals, and the reads of StackValue.
#include "Scripting/LuaModded.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>

#include "Scripting/LuaInternal.h"

namespace Scripting::LuaModded {

namespace {

// Slots a protected operation needs above the caller's values: the entry
// function, its argument block and a copy of the table operand.
constexpr int kHeadroom = 4;

}  // namespace

namespace internal {

namespace {

// Registry key by address: looked up with rawget, which cannot raise.
char protectedOpKey;

// Arguments after the block: the operands the caller moved there.
int protectedOp(lua_State* L) {
    // The block lives in the C++ frame that called runOp, so result and pointer written into it
    // outlast this call. Removing it from slot 1 makes the operands start there: a table operand
    // is at 1 and its key or value follows.
    OpArgs* args = static_cast<OpArgs*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    switch (args->op) {
    case Op::GetTable:
        // The table is at 1 and the key on the top. The lookup may run an __index metamethod,
        // whose error ends at the lua_pcall in runOp.
        lua_gettable(L, 1);
        return 1;
    case Op::SetTable:
        lua_settable(L, 1);
        return 0;
    case Op::GetField:
        lua_getfield(L, 1, args->text);
        return 1;
    case Op::SetField:
        lua_setfield(L, 1, args->text);
        return 0;
    case Op::RawSet:
        lua_rawset(L, 1);
        return 0;
    case Op::RawSetI:
        lua_rawseti(L, 1, args->a);
        return 0;
    case Op::CreateTable:
        lua_createtable(L, args->a, args->b);
        return 1;
    case Op::NewUserdata:
        // The address goes back through the block, while the userdata itself is returned on the
        // stack, where it stays reachable for the collector.
        args->pointer = lua_newuserdata(L, args->length);
        return 1;
    case Op::PushString:
        lua_pushlstring(L, args->text, args->length);
        return 1;
    case Op::PushCClosure:
        lua_pushcclosure(L, args->function, args->a);
        return 1;
    case Op::Next:
        // lua_next pops the key and pushes a key and value, or nothing at the end of the table.
        // The varying result count is what next() reads from the stack height.
        return lua_next(L, 1) ? 2 : 0;
    case Op::Concat:
        lua_concat(L, args->a);
        return 1;
    case Op::Equal:
        args->result = lua_equal(L, 1, 2);
        return 0;
    case Op::LessThan:
        args->result = lua_lessthan(L, 1, 2);
        return 0;
    case Op::ToString:
        // The conversion rewrites slot 1 in place. Slot 1 is also the top, so the new string is
        // what gets returned.
        lua_tolstring(L, 1, nullptr);
        return 1;
    case Op::NewThread:
        args->pointer = lua_newthread(L);
        return 1;
    case Op::NewMetatable:
        args->result = luaL_newmetatable(L, args->text);
        return 1;
    case Op::Gc:
        args->result = lua_gc(L, args->a, args->b);
        return 0;
    case Op::OpenLibs:
        luaL_openlibs(L);
        return 0;
    case Op::Register:
        lua_pushcfunction(L, args->function);
        lua_setfield(L, LUA_GLOBALSINDEX, args->text);
        return 0;
    case Op::CheckStack:
        // This frame starts one slot above the caller's top.
        args->result = lua_checkstack(L, args->a + 1);
        return 0;
    case Op::GlobalPath: {
        // The caller made sure there is at least one part.
        const char* p = args->text;
        // The text is bounded by its length and not by a NUL, so each part is copied out or pushed
        // with its size.
        const char* end = p + args->length;
        bool first = true;
        char part[256];
        while (p < end) {
            while (p < end && *p == '.') ++p;
            const char* start = p;
            while (p < end && *p != '.') ++p;
            // Only dots were left. For "a..b." the parts are a and b, then the trailing dot leads
            // here with the value of b still on the top.
            if (p == start) break;
            std::size_t n = static_cast<std::size_t>(p - start);
            // A long part goes through a Lua string instead of the buffer.
            if (n < sizeof part) {
                // A part of up to 255 bytes fits with its NUL, which lua_getfield needs to find
                // the end of the name.
                std::memcpy(part, start, n);
                part[n] = '\0';
                if (first) {
                    lua_getfield(L, LUA_GLOBALSINDEX, part);
                } else {
                    lua_getfield(L, -1, part);
                    // Drops the parent from under the value just read, so one value stands on the
                    // stack after each part. If that value is nil and another part follows,
                    // indexing it raises, and the caller gets the error.
                    lua_remove(L, -2);
                }
            } else {
                if (first) {
                    lua_pushlstring(L, start, n);
                    lua_gettable(L, LUA_GLOBALSINDEX);
                } else {
                    lua_pushlstring(L, start, n);
                    // The key is on the top here, so the parent is at -2. The lookup replaces the
                    // key with the value, which leaves the parent at -2 again for the removal.
                    lua_gettable(L, -2);
                    lua_remove(L, -2);
                }
            }
            first = false;
        }
        return 1;
    }
    case Op::PushHost:
    case Op::PrepareHost:
    case Op::DeclareHosts:
        // The host operations get the same stack, with the block already removed, and their return
        // value is the number of results passed on.
        return hostOp(L, args);
    }
    return 0;
}

// Runs under lua_cpcall, because creating the closure and adding a registry entry both allocate
// and can raise. lua_cpcall needs no function pushed beforehand, so nothing is allocated outside
// protection.
int storeProtectedOp(lua_State* L) {
    lua_pushlightuserdata(L, &protectedOpKey);
    lua_pushcfunction(L, protectedOp);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

}  // namespace

// Describes an error value without raising. A number is formatted into a local buffer, since
// lua_tostring would create a Lua string, and that allocation could fail outside a protected call.
// An error raised with a table gives "(error object is a table value)".
std::string errorText(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
        return lua_tostring(L, index);
    case LUA_TNUMBER: {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, lua_tonumber(L, index));
        return buffer;
    }
    default:
        return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
    }
}

// Runs one operation under lua_pcall and returns its status. The caller has pushed nargs operands
// in order; they are consumed whatever happens. On success nresults values take their place, on
// failure a single error value does. protectedOp is registered on the first use in each Lua state,
// found by the nil lookup.
int runOp(lua_State* L, OpArgs& args, int nargs, int nresults) noexcept {
    lua_pushlightuserdata(L, &protectedOpKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        int status = lua_cpcall(L, storeProtectedOp, nullptr);
        if (status != 0) {
            // The error message is on the top; drop the operands below it.
            for (int i = 0; i < nargs; ++i) lua_remove(L, -2);
            return status;
        }
        lua_pushlightuserdata(L, &protectedOpKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
    }
    // With operands t and k the stack goes from t k f to f t k here. The block is then pushed and
    // moved the same distance, giving f block t k, the order in which protectedOp expects them.
    // The call therefore has nargs + 1 arguments.
    lua_insert(L, -(nargs + 1));
    lua_pushlightuserdata(L, &args);
    lua_insert(L, -(nargs + 1));
    return lua_pcall(L, nargs + 1, nresults, 0);
}

// Copies the message before popping it, since a popped string may be collected. The throw comes
// after lua_pcall has returned, so the exception does not cross the frames of the protected call.
[[noreturn]] void throwTopError(lua_State* L) {
    std::string message = errorText(L, -1);
    lua_pop(L, 1);
    throw LuaError(message);
}

// On return the results are on the stack; on a throw the operands and the error value are both
// gone, so the stack is back to its height without the operands.
void runOpOrThrow(lua_State* L, OpArgs& args, int nargs, int nresults) {
    if (runOp(L, args, nargs, nresults) != 0) throwTopError(L);
}

}  // namespace internal

using internal::absIndex;
using internal::isPseudoIndex;
using internal::Op;
using internal::OpArgs;
using internal::runOp;
using internal::runOpOrThrow;

// ---------------------------------------------------------------------------
// Stack

int gettop(LuaState L) { return lua_gettop(L); }
void settop(LuaState L, int index) { lua_settop(L, index); }
// The new top is counted from the old one: for n = 2, index -3 becomes the top and the two values
// above it go.
void pop(LuaState L, int n) { lua_settop(L, -n - 1); }
void pushvalue(LuaState L, int index) { lua_pushvalue(L, index); }
void remove(LuaState L, int index) { lua_remove(L, index); }
void insert(LuaState L, int index) { lua_insert(L, index); }
void replace(LuaState L, int index) { lua_replace(L, index); }

// Reports failure as false, both when memory runs out and when Lua refuses the size, and never as
// a LuaError. A negative count is treated as zero, which still reserves the headroom.
bool checkstack(LuaState L, int n) {
    if (n < 0) n = 0;
    // Grow inside a protected call, where running out of memory is caught;
    // afterwards lua_checkstack finds the room and cannot raise.
    OpArgs args{Op::CheckStack};
    args.a = n + kHeadroom;
    if (runOp(L, args, 0, 0) != 0) {
        lua_pop(L, 1);
        return false;
    }
    if (args.result == 0) return false;
    // The protected call enlarged the limit of its own frame, which ended with it. This second
    // request claims the slots for the frame of the caller.
    return lua_checkstack(L, n + kHeadroom) != 0;
}

void xmove(LuaState from, LuaState to, int n) { lua_xmove(from, to, n); }

// ---------------------------------------------------------------------------
// Type tests and reads

LUATYPE luaTypeAt(LuaState L, int index) { return luaTypeFromCode(lua_type(L, index)); }

std::string luaTypename(LuaState L, LUATYPE t) { return lua_typename(L, luaTypeCode(t)); }

// Follows Lua's coercions: a string such as "10" counts as a number here, and isstring below
// accepts a number. The tests from isfunction on compare the exact type instead.
bool isnumber(LuaState L, int index) { return lua_isnumber(L, index) != 0; }
bool isstring(LuaState L, int index) { return lua_isstring(L, index) != 0; }
bool iscfunction(LuaState L, int index) { return lua_iscfunction(L, index) != 0; }
bool isuserdata(LuaState L, int index) { return lua_isuserdata(L, index) != 0; }
bool isfunction(LuaState L, int index) { return lua_type(L, index) == LUA_TFUNCTION; }
bool istable(LuaState L, int index) { return lua_type(L, index) == LUA_TTABLE; }
bool islightuserdata(LuaState L, int index) { return lua_type(L, index) == LUA_TLIGHTUSERDATA; }
bool isnil(LuaState L, int index) { return lua_type(L, index) == LUA_TNIL; }
bool isboolean(LuaState L, int index) { return lua_type(L, index) == LUA_TBOOLEAN; }
bool isthread(LuaState L, int index) { return lua_type(L, index) == LUA_TTHREAD; }

namespace {
bool compare(LuaState L, Op op, int index1, int index2) {
    // An empty index compares false, as in the library; a copy of nothing
    // would be nil and compare equal to nil.
    if (lua_type(L, index1) == LUA_TNONE || lua_type(L, index2) == LUA_TNONE) return false;
    // Works on copies, so the caller's values stay where they are. The comparison may run
    // metamethods, hence the protected call.
    lua_pushvalue(L, index1);
    // The first copy moved the top up by one, so a negative index2 must reach one further: -1
    // becomes -2. Absolute and pseudo-indices do not depend on the top and stay as they are.
    lua_pushvalue(L, index2 < 0 && !isPseudoIndex(index2) ? index2 - 1 : index2);
    OpArgs args{op};
    runOpOrThrow(L, args, 2, 0);
    return args.result != 0;
}
}  // namespace

bool equal(LuaState L, int index1, int index2) { return compare(L, Op::Equal, index1, index2); }
bool rawequal(LuaState L, int index1, int index2) { return lua_rawequal(L, index1, index2) != 0; }
bool lessthan(LuaState L, int index1, int index2) { return compare(L, Op::LessThan, index1, index2); }

LuaNumber tonumber(LuaState L, int index) { return lua_tonumber(L, index); }
LuaInteger tointeger(LuaState L, int index) { return static_cast<LuaInteger>(lua_tointeger(L, index)); }
bool toboolean(LuaState L, int index) { return lua_toboolean(L, index) != 0; }

namespace {
// Converts the number at the index into its string, in its slot, as
// lua_tolstring does, but inside a protected call.
void numberToStringInSlot(LuaState L, int index) {
    // Resolved before the push, which would shift a negative index; the same slot is needed again
    // for the replacement.
    int slot = absIndex(L, index);
    lua_pushvalue(L, slot);
    OpArgs args{Op::ToString};
    runOpOrThrow(L, args, 1, 1);
    lua_replace(L, slot);
}
}  // namespace

// Gives text for strings and numbers and an empty string for other types; no __tostring is called.
// A number is changed into a string in its stack slot, so do not use this on a key that is still
// needed for next().
std::string tostring(LuaState L, int index) {
    int type = lua_type(L, index);
    if (type == LUA_TNUMBER) {
        numberToStringInSlot(L, index);
    } else if (type != LUA_TSTRING) {
        return std::string();
    }
    // The slot holds a string by now, so this read allocates nothing in Lua. The copy ends at the
    // first NUL byte.
    const char* text = lua_tolstring(L, index, nullptr);
    return text != nullptr ? std::string(text) : std::string();
}

int objlen(LuaState L, int index) {
    // lua_objlen measures a number by its string form, and making that string can raise, so the
    // conversion is done under protection first. The number 12.5 becomes "12.5" in its slot and
    // has length 4.
    if (lua_type(L, index) == LUA_TNUMBER) numberToStringInSlot(L, index);
    return static_cast<int>(lua_objlen(L, index));
}

LuaCFunction tocfunction(LuaState L, int index) { return lua_tocfunction(L, index); }
void* touserdata(LuaState L, int index) { return lua_touserdata(L, index); }
LuaState tothread(LuaState L, int index) { return lua_tothread(L, index); }
const void* topointer(LuaState L, int index) { return lua_topointer(L, index); }

// ---------------------------------------------------------------------------
// Pushes

void pushnil(LuaState L) { lua_pushnil(L); }
void pushnumber(LuaState L, LuaNumber n) { lua_pushnumber(L, n); }
void pushinteger(LuaState L, LuaInteger n) { lua_pushinteger(L, n); }

// The length travels with the pointer, so the text needs no terminating NUL and may contain NUL
// bytes.
void pushstring(LuaState L, std::string_view text) {
    OpArgs args{Op::PushString};
    args.text = text.data();
    args.length = text.size();
    runOpOrThrow(L, args, 0, 1);
}

// The n upvalues on the top are passed as operands, so they are consumed even if creating the
// closure fails.
void pushcclosure(LuaState L, LuaCFunction f, int n) {
    OpArgs args{Op::PushCClosure};
    args.function = f;
    args.a = n;
    runOpOrThrow(L, args, n, 1);
}

// Lua 5.1 allocates a closure even without upvalues, so this takes the protected way too, unlike
// the plain pushes around it.
void pushcfunction(LuaState L, LuaCFunction f) { pushcclosure(L, f, 0); }
void pushboolean(LuaState L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
void pushlightuserdata(LuaState L, void* p) { lua_pushlightuserdata(L, p); }
bool pushthread(LuaState L) { return lua_pushthread(L) != 0; }

// ---------------------------------------------------------------------------
// Tables and globals

namespace {
// Puts a copy of the table at `index` below the top `operands` values.
void copyTableBelow(LuaState L, int index, int operands) {
    // Made absolute before the copy is pushed, so an index relative to the top still means the
    // table the caller counted to.
    int table = absIndex(L, index);
    lua_pushvalue(L, table);
    // Moves the copy under the operands: with a key and a value on the top, k v copy becomes copy
    // k v. With no operands the copy is already in place.
    if (operands > 0) lua_insert(L, -(operands + 1));
}
}  // namespace

// Replaces the key on the top with the value found. The index is counted with the key on the
// stack, so -2 is the value just below the key.
void gettable(LuaState L, int index) {
    copyTableBelow(L, index, 1);
    OpArgs args{Op::GetTable};
    runOpOrThrow(L, args, 2, 1);
}

void getfield(LuaState L, int index, CText name) {
    copyTableBelow(L, index, 0);
    OpArgs args{Op::GetField};
    args.text = name.c_str();
    runOpOrThrow(L, args, 1, 1);
}

// Reads without metamethods and without allocating, so it is called directly. The index must hold
// a table.
void rawget(LuaState L, int index) { lua_rawget(L, index); }
void rawgeti(LuaState L, int index, int n) { lua_rawgeti(L, index, n); }

void createtable(LuaState L, int narr, int nrec) {
    OpArgs args{Op::CreateTable};
    args.a = narr;
    args.b = nrec;
    runOpOrThrow(L, args, 0, 1);
}

void newtable(LuaState L) { createtable(L, 0, 0); }

// Leaves the userdata on the top and returns its block. The address is good only while something
// in Lua still refers to the userdata.
void* newuserdata(LuaState L, std::size_t size) {
    OpArgs args{Op::NewUserdata};
    args.length = size;
    runOpOrThrow(L, args, 0, 1);
    return args.pointer;
}

bool getmetatable(LuaState L, int index) { return lua_getmetatable(L, index) != 0; }
void getfenv(LuaState L, int index) { lua_getfenv(L, index); }

// Consumes the key and the value above it, also when the assignment throws. A negative index is
// counted with both still on the stack.
void settable(LuaState L, int index) {
    copyTableBelow(L, index, 2);
    OpArgs args{Op::SetTable};
    runOpOrThrow(L, args, 3, 0);
}

void setfield(LuaState L, int index, CText name) {
    copyTableBelow(L, index, 1);
    OpArgs args{Op::SetField};
    args.text = name.c_str();
    runOpOrThrow(L, args, 2, 0);
}

// No metamethod runs, yet a new key can make the table grow, and a nil key raises; both need the
// protected call.
void rawset(LuaState L, int index) {
    copyTableBelow(L, index, 2);
    OpArgs args{Op::RawSet};
    runOpOrThrow(L, args, 3, 0);
}

void rawseti(LuaState L, int index, int n) {
    copyTableBelow(L, index, 1);
    OpArgs args{Op::RawSetI};
    args.a = n;
    runOpOrThrow(L, args, 2, 0);
}

void setmetatable(LuaState L, int index) { lua_setmetatable(L, index); }
int setfenv(LuaState L, int index) { return lua_setfenv(L, index); }

// The globals table is reached by its pseudo-index and then handled like any other table, so its
// metamethods apply and their errors arrive as LuaError.
void getglobal(LuaState L, CText name) { getfield(L, LUA_GLOBALSINDEX, name); }
void setglobal(LuaState L, CText name) { setfield(L, LUA_GLOBALSINDEX, name); }

// Consumes the key on the top and pushes the next key and value, or nothing at the end. A nil key
// starts the traversal, and a key that is not in the table throws.
bool next(LuaState L, int index) {
    int below = lua_gettop(L) - 1;  // the height without the key
    copyTableBelow(L, index, 1);
    OpArgs args{Op::Next};
    runOpOrThrow(L, args, 2, LUA_MULTRET);
    // With 3 values including the key, below is 2: an entry leaves the height at 4 and the end of
    // the table leaves it at 2.
    return lua_gettop(L) == below + 2;
}

// Replaces the n values on the top with one result. For n = 0 there are no operands and an empty
// string is pushed.
void concat(LuaState L, int n) {
    OpArgs args{Op::Concat};
    args.a = n;
    runOpOrThrow(L, args, n, 1);
}

void luaRegister(LuaState L, CText name, LuaCFunction f) {
    OpArgs args{Op::Register};
    args.text = name.c_str();
    args.function = f;
    runOpOrThrow(L, args, 0, 0);
}

// Pushes the metatable in either case and returns 1 if it was created now, 0 if the name was
// already registered.
int newmetatable(LuaState L, CText name) {
    OpArgs args{Op::NewMetatable};
    args.text = name.c_str();
    runOpOrThrow(L, args, 0, 1);
    return args.result;
}

void getglobalpath(LuaState L, const std::string& dottedName) {
    // A name without any part would make GlobalPath claim one result with nothing pushed, so it is
    // refused before the stack is touched.
    if (dottedName.find_first_not_of('.') == std::string::npos)
        throw LuaError("getglobalpath: no name in \"" + dottedName + "\"");
    OpArgs args{Op::GlobalPath};
    args.text = dottedName.data();
    args.length = dottedName.size();
    runOpOrThrow(L, args, 0, 1);
}

// ---------------------------------------------------------------------------
// Values on the stack

std::optional<LuaInteger> StackValue<LuaInteger>::peek(LuaState L, int index) {
    // Accepts a string that converts to a number too, so "10" reads as 10. The test comes first
    // because tointeger gives 0 for a value that is not a number, which would look like a real
    // zero.
    if (!isnumber(L, index)) return std::nullopt;
    return tointeger(L, index);
}

std::optional<LuaNumber> StackValue<LuaNumber>::peek(LuaState L, int index) {
    if (!isnumber(L, index)) return std::nullopt;
    return tonumber(L, index);
}

std::optional<std::string> StackValue<std::string>::peek(LuaState L, int index) {
    // A number is accepted and, through tostring, becomes a string in its slot, so a later look at
    // its type sees a string. That conversion can throw.
    if (!isstring(L, index)) return std::nullopt;
    return tostring(L, index);
}

std::optional<bool> StackValue<bool>::peek(LuaState L, int index) {
    // Tests the exact type, because toboolean gives an answer for every value and would turn nil
    // into false.
    if (luaTypeAt(L, index) != LUATYPE::TBOOLEAN) return std::nullopt;
    return toboolean(L, index);
}

std::optional<LuaCFunction> StackValue<LuaCFunction>::peek(LuaState L, int index) {
    // A function written in Lua has no C pointer and gives no value.
    if (!iscfunction(L, index)) return std::nullopt;
    return tocfunction(L, index);
}

std::optional<void*> StackValue<void*>::peek(LuaState L, int index) {
    // Takes full and light userdata alike: the first gives the address of its block, the second
    // the pointer it carries.
    if (!isuserdata(L, index)) return std::nullopt;
    return touserdata(L, index);
}

std::optional<LuaState> StackValue<LuaState>::peek(LuaState L, int index) {
    if (luaTypeAt(L, index) != LUATYPE::TTHREAD) return std::nullopt;
    return tothread(L, index);
}

std::optional<Unit> StackValue<Unit>::peek(LuaState L, int index) {
    if (luaTypeAt(L, index) != LUATYPE::TNIL) return std::nullopt;
    return Unit{};
}

}  // namespace Scripting::LuaModded
