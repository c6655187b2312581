// The binding's own operations that are neither stack values, host functions
// nor bounds: the interpreter handle's owner, the enumerations, the library
// calls that open an interpreter, and calls and chunks. The rest lies in
// LuaStack.cpp, LuaHostFunctions.cpp, LuaAllocator.cpp and LuaBounds.cpp.
#include "Scripting/LuaModded.h"

#include <lua.hpp>

#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>

#include "Core/Errors.h"
#include "Scripting/LuaInternal.h"

namespace Scripting::LuaModded {

// The header writes these codes as literals and its enums are cast straight to and from the
// library's ints, so a library with other values has to stop the build here.
static_assert(LUA_TNONE == -1 && LUA_TTHREAD == 8, "type codes of Lua 5.1");
static_assert(LUA_GCSTOP == 0 && LUA_GCSETSTEPMUL == 7, "collector commands of Lua 5.1");
static_assert(LUA_REGISTRYINDEX == registryindex && LUA_ENVIRONINDEX == environindex &&
                  LUA_GLOBALSINDEX == globalsindex && LUA_MULTRET == multret,
              "pseudo-indices of Lua 5.1");

using internal::Op;
using internal::OpArgs;
using internal::runOpOrThrow;

namespace {

// Chunk readers and writers

struct ChunkReader {
    // Borrowed from the caller's text, which must stay alive until lua_load returns.
    const char* data;
    std::size_t size;
    bool done;
};

// lua_load keeps asking until it gets null or a zero size. The first call hands over the whole
// text and the second ends it; an empty text already ends at the first.
const char* readChunk(lua_State*, void* ud, std::size_t* size) {
    ChunkReader* reader = static_cast<ChunkReader*>(ud);
    if (reader->done) {
        *size = 0;
        return nullptr;
    }
    reader->done = true;
    *size = reader->size;
    return reader->data;
}

// lua_dump calls this once per piece, so the pieces are appended. An exception from append must
// not cross the library's C frames; a nonzero return stops the dump instead.
int writeChunk(lua_State*, const void* p, std::size_t size, void* ud) {
    try {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
        return 0;
    } catch (...) {
        return 1;
    }
}

template <class E>
E enumFromCode(int code, int low, int high, const char* what) {
    // The check comes before the cast because the cast itself accepts every int: for LUATYPE, 9
    // lies above 8 and throws "invalid LUATYPE code 9".
    if (code < low || code > high) throw std::invalid_argument(std::string("invalid ") + what + " code " + std::to_string(code));
    return static_cast<E>(code);
}

}  // namespace

// ---------------------------------------------------------------------------
// LuaStateOwner

LuaStateOwner::LuaStateOwner() : state_(newstate()) {
    if (state_ == nullptr) throw std::bad_alloc();
}

LuaStateOwner& LuaStateOwner::operator=(LuaStateOwner&& other) noexcept {
    // Without this test a self-move would close the interpreter the owner is meant to keep.
    if (this != &other) {
        reset();
        state_ = other.release();
    }
    return *this;
}

void LuaStateOwner::reset() noexcept {
    // The handle is cleared before close runs, so a second reset finds null and does nothing.
    if (state_ != nullptr) close(std::exchange(state_, nullptr));
}

// ---------------------------------------------------------------------------
// Enumerations

LUATYPE luaTypeFromCode(int code) { return enumFromCode<LUATYPE>(code, -1, 8, "LUATYPE"); }

std::string showLUATYPE(LUATYPE t) {
    static const char* const names[] = {"TNONE",   "TNIL",   "TBOOLEAN",  "TLIGHTUSERDATA", "TNUMBER",
                                        "TSTRING", "TTABLE", "TFUNCTION", "TUSERDATA",      "TTHREAD"};
    int code = luaTypeCode(t);
    if (code < -1 || code > 8) throw std::invalid_argument("invalid LUATYPE code " + std::to_string(code));
    // Codes start at -1, so the table is shifted by one: TNIL, code 0, is names[1].
    return names[code + 1];
}

// Past the last value this throws: TTHREAD is 8, and 9 is refused.
LUATYPE succ(LUATYPE t) { return luaTypeFromCode(luaTypeCode(t) + 1); }
LUATYPE pred(LUATYPE t) { return luaTypeFromCode(luaTypeCode(t) - 1); }

std::vector<LUATYPE> luaTypeRange(LUATYPE from, LUATYPE to) {
    std::vector<LUATYPE> range;
    // Both ends are included: TNIL to TNUMBER gives codes 0, 1, 2 and 3. A start above the end
    // gives an empty range.
    for (int code = luaTypeCode(from); code <= luaTypeCode(to); ++code) range.push_back(luaTypeFromCode(code));
    return range;
}

GCCONTROL gcControlFromCode(int code) { return enumFromCode<GCCONTROL>(code, 0, 7, "GCCONTROL"); }

std::string showGCCONTROL(GCCONTROL c) {
    static const char* const names[] = {"GCSTOP",  "GCRESTART", "GCCOLLECT",  "GCCOUNT",
                                        "GCCOUNTB", "GCSTEP",    "GCSETPAUSE", "GCSETSTEPMUL"};
    int code = gcControlCode(c);
    if (code < 0 || code > 7) throw std::invalid_argument("invalid GCCONTROL code " + std::to_string(code));
    return names[code];
}

GCCONTROL succ(GCCONTROL c) { return gcControlFromCode(gcControlCode(c) + 1); }
GCCONTROL pred(GCCONTROL c) { return gcControlFromCode(gcControlCode(c) - 1); }

std::vector<GCCONTROL> gcControlRange(GCCONTROL from, GCCONTROL to) {
    std::vector<GCCONTROL> range;
    for (int code = gcControlCode(from); code <= gcControlCode(to); ++code) range.push_back(gcControlFromCode(code));
    return range;
}

// ---------------------------------------------------------------------------
// Interpreter

void openlibs(LuaState L) {
    OpArgs args{Op::OpenLibs};
    runOpOrThrow(L, args, 0, 0);
}

LuaState newthread(LuaState L) {
    OpArgs args{Op::NewThread};
    runOpOrThrow(L, args, 0, 1);
    // The thread is a collectable Lua object: the handle stays valid only while the stack or
    // another Lua value refers to it, and it is never closed by itself.
    return static_cast<LuaState>(args.pointer);
}

LuaCFunction atpanic(LuaState L, LuaCFunction panicf) { return lua_atpanic(L, panicf); }

int luaStatus(LuaState L) { return lua_status(L); }

// The meaning of data and of the result depends on the command. GCCOUNT gives whole KiB and
// GCCOUNTB the remaining bytes, so 23 and 512 mean 23 * 1024 + 512 = 24064 bytes.
int gc(LuaState L, GCCONTROL what, int data) {
    OpArgs args{Op::Gc};
    args.a = gcControlCode(what);
    args.b = data;
    runOpOrThrow(L, args, 0, 0);
    return args.result;
}

// ---------------------------------------------------------------------------
// Calls and chunks

int call(LuaState L, int nargs, int nresults) { return lua_pcall(L, nargs, nresults, 0); }
// A Lua error comes back as a nonzero status with one error value on the stack, not as a LuaError,
// so callers must check the result. An errfunc of 0 means no handler.
int pcall(LuaState L, int nargs, int nresults, int errfunc) { return lua_pcall(L, nargs, nresults, errfunc); }
int cpcall(LuaState L, LuaCFunction f, void* ud) { return lua_cpcall(L, f, ud); }
int loadstring(LuaState L, CText source) { return luaL_loadstring(L, source.c_str()); }

int load(LuaState L, std::string_view source, CText chunkname) {
    ChunkReader reader{source.data(), source.size(), false};
    // On success the compiled chunk is pushed but not run; otherwise the status is nonzero and the
    // message is pushed.
    return lua_load(L, readChunk, &reader, chunkname.c_str());
}

int loadfile(LuaState L, const std::string& path) {
    // Binary mode keeps the bytes unchanged, which precompiled chunks need.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KoL::IOError(path + ": cannot open file");
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw KoL::IOError(path + ": cannot read file");
    // A syntax error is reported through the status, unlike the failure to open above, which
    // throws.
    return load(L, source, path);
}

std::string dump(LuaState L) {
    std::string bytes;
    lua_dump(L, writeChunk, &bytes);
    return bytes;
}

// A C function has to return this value directly as its own result for the coroutine to suspend.
int yield(LuaState L, int nresults) { return lua_yield(L, nresults); }
// Zero means the coroutine finished and LUA_YIELD that it is suspended; other values are errors,
// with the message on top of the coroutine's stack.
int resume(LuaState L, int narg) { return lua_resume(L, narg); }

// When the upvalue exists its value is also pushed; otherwise the stack is unchanged.
std::string getupvalue(LuaState L, int funcindex, int n) {
    const char* name = lua_getupvalue(L, funcindex, n);
    return name != nullptr ? std::string(name) : std::string();
}

// The new value is taken from the stack top and popped only when the upvalue exists; otherwise it
// stays there for the caller to remove.
std::string setupvalue(LuaState L, int funcindex, int n) {
    const char* name = lua_setupvalue(L, funcindex, n);
    return name != nullptr ? std::string(name) : std::string();
}

}  // namespace Scripting::LuaModded
