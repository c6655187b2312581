#include "Scripting/LuaModded.h"

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_map>

#include "Core/Console.h"
#include "Core/Errors.h"

namespace Scripting::LuaModded {

static_assert(LUA_TNONE == -1 && LUA_TTHREAD == 8, "type codes of Lua 5.1");
static_assert(LUA_GCSTOP == 0 && LUA_GCSETSTEPMUL == 7, "collector commands of Lua 5.1");
static_assert(LUA_REGISTRYINDEX == registryindex && LUA_ENVIRONINDEX == environindex &&
                  LUA_GLOBALSINDEX == globalsindex && LUA_MULTRET == multret,
              "pseudo-indices of Lua 5.1");

namespace {

// Slots a protected operation needs above the caller's values: the entry
// function, its argument block and a copy of the table operand.
constexpr int kHeadroom = 4;

// Registry keys by address: looked up with rawget, which cannot raise.
char protectedOpKey;
char hostMetatableKey;

constexpr const char* kHostMetatableName = "HostImportedFunction";

void release(HostFunction* f) noexcept { detail::releaseHost(f); }

// ---------------------------------------------------------------------------
// What the host keeps for one interpreter, out of the scripts' reach (the
// debug library reaches the registry, every metatable and every upvalue):
// the host-function blocks it issued and the bounds of the running script.
// It is the allocator's state, so the interpreter carries it from newstate
// to close.

using Clock = std::chrono::steady_clock;

// The small blocks of one interpreter. An interpreter lives for one script
// run, and nearly all it allocates (strings, tables, closures, the standard
// libraries themselves) is small and goes when it closes; cutting these
// blocks from pages of its own, with a free list per size, keeps that churn
// off the process's heap, and closing the interpreter returns the pages at
// once. A block's size class follows from the size the library gives with
// every free and resize, so nothing is stored beside a block.
class SmallBlocks {
public:
    static constexpr std::size_t grain = 16;
    static constexpr std::size_t largest = 512;

    SmallBlocks() = default;
    SmallBlocks(const SmallBlocks&) = delete;
    SmallBlocks& operator=(const SmallBlocks&) = delete;
    ~SmallBlocks() {
        while (pages_ != nullptr) {
            Page* next = pages_->next;
            std::free(pages_);
            pages_ = next;
        }
    }

#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer every block is the heap's own, so that a
    // block used after the library freed it is still caught.
    static bool small(std::size_t) { return false; }
#else
    static bool small(std::size_t size) { return size <= largest; }
#endif

    void* get(std::size_t size) noexcept {
        std::size_t sizeClass = classOf(size);
        if (FreeBlock* block = free_[sizeClass]) {
            free_[sizeClass] = block->next;
            return block;
        }
        std::size_t bytes = sizeClass * grain;
        if (left_ < bytes && !newPage()) return nullptr;
        void* block = next_;
        next_ += bytes;
        left_ -= bytes;
        return block;
    }

    void put(void* block, std::size_t size) noexcept {
        std::size_t sizeClass = classOf(size);
        auto* freed = static_cast<FreeBlock*>(block);
        freed->next = free_[sizeClass];
        free_[sizeClass] = freed;
    }

    static bool sameClass(std::size_t a, std::size_t b) { return classOf(a) == classOf(b); }

private:
    static constexpr std::size_t pageBytes = 64 * 1024;
    struct FreeBlock {
        FreeBlock* next;
    };
    struct alignas(16) Page {
        Page* next;
    };

    static std::size_t classOf(std::size_t size) { return size == 0 ? 1 : (size + grain - 1) / grain; }

    bool newPage() noexcept {
        void* memory = std::malloc(pageBytes);
        if (memory == nullptr) return false;
        Page* page = static_cast<Page*>(memory);
        page->next = pages_;
        pages_ = page;
        next_ = static_cast<char*>(memory) + sizeof(Page);
        left_ = pageBytes - sizeof(Page);
        return true;
    }

    FreeBlock* free_[largest / grain + 1] = {};
    char* next_ = nullptr;
    std::size_t left_ = 0;
    Page* pages_ = nullptr;
};

struct InterpreterData {
    // Block address -> the function its userdata holds; null once the
    // userdata's finaliser released it.
    std::unordered_map<const void*, HostFunction*> issued;

    // Bytes the interpreter holds, and the most it may hold (no cap while no
    // script runs: the host's own pushes must not fail on the script's cap).
    std::size_t used = 0;
    std::size_t cap = std::numeric_limits<std::size_t>::max();
    bool memoryPassed = false;
    SmallBlocks smallBlocks;

    // Host-function globals made ahead (declareHostFunctions), in the order
    // the run is to register them; `bound` of them have their function.
    struct Declared {
        std::string name;
        HostFunction** block;
    };
    std::vector<Declared> declared;
    std::size_t bound = 0;
    bool declaredMissed = false;

    // While a script runs: the time it may spend in its own code, counted
    // from its start and from every entry into and return from a host
    // function. stopMessage is set once the script went past a bound.
    bool armed = false;
    Clock::duration ownCodeLimit{};
    Clock::time_point clockStart{};
    std::string timeMessage;
    std::string memoryMessage;
    const std::string* stopMessage = nullptr;

    // A run's host functions, about twenty, fit without growing the table.
    InterpreterData() { issued.reserve(32); }
    InterpreterData(const InterpreterData&) = delete;
    InterpreterData& operator=(const InterpreterData&) = delete;
    // A script can take the finaliser away from a host-function userdata
    // (debug.setmetatable); what such userdata held is released here.
    ~InterpreterData() {
        for (auto& [block, f] : issued)
            if (f != nullptr) release(f);
    }
};

void* interpreterAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept;

InterpreterData* interpreterData(lua_State* L) noexcept {
    void* ud = nullptr;
    return lua_getallocf(L, &ud) == interpreterAlloc ? static_cast<InterpreterData*>(ud) : nullptr;
}

// The library's allocator contract: free on nsize 0, otherwise realloc (osize
// is 0 for a new block). Shrinking never fails; growing past the cap does,
// which the library raises as its memory error.
void* interpreterAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept {
    InterpreterData* data = static_cast<InterpreterData*>(ud);
    SmallBlocks& blocks = data->smallBlocks;
    if (ptr == nullptr) osize = 0;  // the library then gives a type code, not a size
    if (nsize == 0) {
        if (ptr != nullptr) {
            if (SmallBlocks::small(osize))
                blocks.put(ptr, osize);
            else
                std::free(ptr);
        }
        data->used -= osize;
        return nullptr;
    }
    if (nsize > osize && nsize - osize > data->cap - std::min(data->cap, data->used)) {
        data->memoryPassed = true;
        return nullptr;
    }
    void* block;
    if (ptr != nullptr && SmallBlocks::small(osize) && SmallBlocks::small(nsize) &&
        SmallBlocks::sameClass(osize, nsize)) {
        block = ptr;
    } else if (ptr != nullptr && !SmallBlocks::small(osize) && !SmallBlocks::small(nsize)) {
        block = std::realloc(ptr, nsize);
    } else {
        block = SmallBlocks::small(nsize) ? blocks.get(nsize) : std::malloc(nsize);
        if (block != nullptr && ptr != nullptr) {
            std::memcpy(block, ptr, std::min(osize, nsize));
            if (SmallBlocks::small(osize))
                blocks.put(ptr, osize);
            else
                std::free(ptr);
        }
    }
    if (block != nullptr) data->used = data->used - osize + nsize;
    return block;
}

// Instructions between two looks at the clock: often enough to stop within a
// fraction of a millisecond past the bound, rare enough to cost nothing.
constexpr int kHookInstructions = 10000;

void restartClock(lua_State* L) noexcept {
    InterpreterData* data = interpreterData(L);
    if (data != nullptr && data->armed) data->clockStart = Clock::now();
}

// The count hook: called only between instructions of Lua code, so the error
// it raises unwinds Lua frames and never host ones. Plain C but for the
// names: nothing here has a destructor for the library's longjmp to skip.
void boundsHook(lua_State* L, lua_Debug*) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return;
    if (data->stopMessage == nullptr) {
        if (data->memoryPassed)
            data->stopMessage = &data->memoryMessage;
        else if (Clock::now() - data->clockStart > data->ownCodeLimit)
            data->stopMessage = &data->timeMessage;
        else
            return;
    }
    // From now on every instruction raises again, so a script that catches
    // the error cannot go on.
    lua_sethook(L, boundsHook, LUA_MASKCOUNT, 1);
    lua_pushlstring(L, data->stopMessage->data(), data->stopMessage->size());
    lua_error(L);
}

// As the auxiliary library's own panic function: one line, then the library
// ends the process.
int panicLine(lua_State* L) {
    try {
        const char* message = lua_tostring(L, -1);
        KoL::Console::errorLine(std::string("PANIC: unprotected error in call to Lua API (") +
                                (message != nullptr ? message : "?") + ")");
    } catch (...) {
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Protected operations
//
// Every library call that may raise a Lua error (an allocation, the
// collector's finalizers, a metamethod, a bad key) runs inside protectedOp,
// called through lua_pcall. protectedOp is plain C in all but name: it holds
// no object with a destructor, so the library's longjmp only leaves C frames.

enum class Op {
    GetTable,
    SetTable,
    GetField,
    SetField,
    RawSet,
    RawSetI,
    CreateTable,
    NewUserdata,
    PushString,
    PushCClosure,
    Next,
    Concat,
    Equal,
    LessThan,
    ToString,
    NewThread,
    NewMetatable,
    Gc,
    OpenLibs,
    Register,
    CheckStack,
    GlobalPath,
    PushHost,
    PrepareHost,
    DeclareHosts,
};

struct OpArgs {
    Op op;
    const char* text = nullptr;
    std::size_t length = 0;
    int a = 0;
    int b = 0;
    void* pointer = nullptr;
    LuaCFunction function = nullptr;
    int result = 0;
    bool owned = false;  // PushHost: the userdata took the host function
    void* block = nullptr;  // PushHost: the userdata's block
};

void pushHostMetatable(lua_State* L);
extern "C" int hostmethodGcEntry(lua_State* L);

// Pushes a host-function userdata that holds no function yet.
void** newHostBlock(lua_State* L) {
    void** block = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *block = nullptr;
    pushHostMetatable(L);
    lua_setmetatable(L, -2);
    return block;
}

// Arguments after the block: the operands the caller moved there.
int protectedOp(lua_State* L) {
    OpArgs* args = static_cast<OpArgs*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    switch (args->op) {
    case Op::GetTable:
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
        args->pointer = lua_newuserdata(L, args->length);
        return 1;
    case Op::PushString:
        lua_pushlstring(L, args->text, args->length);
        return 1;
    case Op::PushCClosure:
        lua_pushcclosure(L, args->function, args->a);
        return 1;
    case Op::Next:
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
        const char* end = p + args->length;
        bool first = true;
        char part[256];
        while (p < end) {
            while (p < end && *p == '.') ++p;
            const char* start = p;
            while (p < end && *p != '.') ++p;
            if (p == start) break;
            std::size_t n = static_cast<std::size_t>(p - start);
            // A long part goes through a Lua string instead of the buffer.
            if (n < sizeof part) {
                std::memcpy(part, start, n);
                part[n] = '\0';
                if (first) {
                    lua_getfield(L, LUA_GLOBALSINDEX, part);
                } else {
                    lua_getfield(L, -1, part);
                    lua_remove(L, -2);
                }
            } else {
                if (first) {
                    lua_pushlstring(L, start, n);
                    lua_gettable(L, LUA_GLOBALSINDEX);
                } else {
                    lua_pushlstring(L, start, n);
                    lua_gettable(L, -2);
                    lua_remove(L, -2);
                }
            }
            first = false;
        }
        return 1;
    }
    case Op::PushHost: {
        void** block = newHostBlock(L);
        // From here on the userdata's finaliser releases the function.
        *block = args->pointer;
        args->owned = true;
        args->block = block;
        if (args->text != nullptr) {
            lua_setfield(L, LUA_GLOBALSINDEX, args->text);
            return 0;
        }
        return 1;
    }
    case Op::PrepareHost:
        pushHostMetatable(L);
        lua_pop(L, 1);
        return 0;
    case Op::DeclareHosts: {
        // Each name's userdata, holding nothing, becomes its global; the
        // blocks of the globals made are handed back in the names' order.
        const auto& names = *static_cast<const std::vector<std::string>*>(args->pointer);
        auto& blocks = *static_cast<std::vector<void*>*>(args->block);
        for (const std::string& name : names) {
            void** block = newHostBlock(L);
            lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
            blocks.push_back(block);  // room was made before the call
        }
        return 0;
    }
    }
    return 0;
}

// The metatable of host-function userdata, made on the first export of an
// interpreter and found again by address (and by name, as the library's
// newmetatable keeps it). Runs inside protectedOp.
void pushHostMetatable(lua_State* L) {
    lua_pushlightuserdata(L, &hostMetatableKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_isnil(L, -1)) return;
    lua_pop(L, 1);
    if (luaL_newmetatable(L, kHostMetatableName)) {
        lua_pushcfunction(L, hostmethodGcEntry);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, callTrampoline);
        lua_setfield(L, -2, "__call");
    }
    lua_pushlightuserdata(L, &hostMetatableKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int storeProtectedOp(lua_State* L) {
    lua_pushlightuserdata(L, &protectedOpKey);
    lua_pushcfunction(L, protectedOp);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// The text of an error value without converting anything in the stack.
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

// Runs the operation on the nargs values at the stack top; they are consumed.
// Returns the status; on an error the message is left on the top.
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
    lua_insert(L, -(nargs + 1));
    lua_pushlightuserdata(L, &args);
    lua_insert(L, -(nargs + 1));
    return lua_pcall(L, nargs + 1, nresults, 0);
}

[[noreturn]] void throwTopError(lua_State* L) {
    std::string message = errorText(L, -1);
    lua_pop(L, 1);
    throw LuaError(message);
}

void runOpOrThrow(lua_State* L, OpArgs& args, int nargs, int nresults) {
    if (runOp(L, args, nargs, nresults) != 0) throwTopError(L);
}

bool isPseudoIndex(int index) { return index <= LUA_REGISTRYINDEX; }

int absIndex(lua_State* L, int index) {
    return index > 0 || isPseudoIndex(index) ? index : lua_gettop(L) + index + 1;
}

// ---------------------------------------------------------------------------
// Host functions

void acquire(HostFunction* f) noexcept { detail::acquireHost(f); }

// What the host-function userdata at the index holds. A block is ours only
// when the host issued a userdata at that address and the block still holds
// what the host put there; a foreign userdata (one the script gave our
// metatable) is refused before its block is read.
enum class BlockState { Foreign, Live, Released };

BlockState hostBlock(lua_State* L, int index, HostFunction*** found) noexcept {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || lua_type(L, index) != LUA_TUSERDATA) return BlockState::Foreign;
    void* address = lua_touserdata(L, index);
    auto it = data->issued.find(address);
    if (it == data->issued.end() || lua_objlen(L, index) != sizeof(HostFunction*)) return BlockState::Foreign;
    HostFunction** block = static_cast<HostFunction**>(address);
    if (*block != it->second) return BlockState::Foreign;
    *found = block;
    return *block != nullptr ? BlockState::Live : BlockState::Released;
}

// A failure text that could not be pushed from host code (at the library's
// limit of nested C calls every protected push fails too). The trampoline
// pushes it itself, unprotected, when no host frame is left, and raises it.
thread_local std::string stagedFailure;
constexpr int kStagedFailure = std::numeric_limits<int>::min();

// Pushes the text and returns -1, or stages it and returns kStagedFailure.
int pushFailureText(lua_State* L, const char* text) noexcept {
    try {
        pushstring(L, text);
        return -1;
    } catch (...) {
    }
    try {
        stagedFailure.assign(text);
    } catch (...) {
        stagedFailure.clear();
    }
    return kStagedFailure;
}

// The trampolines' end: raise the failure; lua_error does not return.
int raiseFailure(lua_State* L, int count) {
    if (count == kStagedFailure) lua_pushlstring(L, stagedFailure.data(), stagedFailure.size());
    return lua_error(L);
}

// Runs a host function for a script. Its time is not the script's: the
// script's clock starts again when it enters and when it returns.
int runHost(HostFunction* f, lua_State* L) noexcept {
    restartClock(L);
    int count;
    try {
        count = f->call(L);
    } catch (...) {
        count = detail::pushFailure(L, std::current_exception());
    }
    restartClock(L);
    return count;
}

// The host side of "__call": the count, or -1 with the message on the top.
int hostmethod__call(lua_State* L) noexcept {
    HostFunction** block = nullptr;
    switch (hostBlock(L, 1, &block)) {
    case BlockState::Foreign:
        return pushFailureText(L, "host function call without a host function");
    case BlockState::Released:
        return pushFailureText(L, "host function called after its release");
    case BlockState::Live:
        break;
    }
    HostFunction* f = *block;
    lua_remove(L, 1);
    // The userdata may now be unreachable; the reference keeps the function
    // alive through a collection during the call.
    acquire(f);
    int count = runHost(f, L);
    release(f);
    return count;
}

// The host side of "__gc".
int hostmethod__gc(lua_State* L) noexcept {
    HostFunction** block = nullptr;
    if (hostBlock(L, -1, &block) != BlockState::Live) return 0;
    HostFunction* f = *block;
    // A second "__gc" or a later call finds it released.
    *block = nullptr;
    interpreterData(L)->issued.find(block)->second = nullptr;
    release(f);
    return 0;
}

extern "C" int hostmethodGcEntry(lua_State* L) { return hostmethod__gc(L); }

// argError's C entry: raises the library's argument error inside cpcall.
struct ArgErrorArgs {
    int k;
    const char* message;
};

int argErrorEntry(lua_State* L) {
    const ArgErrorArgs* args = static_cast<const ArgErrorArgs*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    return luaL_argerror(L, args->k, args->message);
}

// ---------------------------------------------------------------------------
// C entries made at run time: a fixed pool of C functions, each bound to one
// slot of the table below while it is in use.

constexpr std::size_t kPoolSize = 32;

std::mutex poolMutex;
std::array<HostFunction*, kPoolSize> poolSlots{};

int runPoolSlot(std::size_t slot, lua_State* L) noexcept {
    HostFunction* f;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        f = poolSlots[slot];
        if (f != nullptr) acquire(f);
    }
    if (f == nullptr) {
        return pushFailureText(L, "C entry called after its release");
    }
    int count = runHost(f, L);
    release(f);
    return count;
}

template <std::size_t Slot>
int poolEntry(lua_State* L) {
    int count = runPoolSlot(Slot, L);
    if (count < 0) return raiseFailure(L, count);
    return count;
}

template <std::size_t... Slots>
constexpr std::array<LuaCFunction, kPoolSize> makePoolEntries(std::index_sequence<Slots...>) {
    return {&poolEntry<Slots>...};
}

constexpr std::array<LuaCFunction, kPoolSize> poolEntries = makePoolEntries(std::make_index_sequence<kPoolSize>{});

// ---------------------------------------------------------------------------
// Chunk readers and writers

struct ChunkReader {
    const char* data;
    std::size_t size;
    bool done;
};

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
    if (this != &other) {
        reset();
        state_ = other.release();
    }
    return *this;
}

void LuaStateOwner::reset() noexcept {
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
    return names[code + 1];
}

LUATYPE succ(LUATYPE t) { return luaTypeFromCode(luaTypeCode(t) + 1); }
LUATYPE pred(LUATYPE t) { return luaTypeFromCode(luaTypeCode(t) - 1); }

std::vector<LUATYPE> luaTypeRange(LUATYPE from, LUATYPE to) {
    std::vector<LUATYPE> range;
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

namespace {
std::atomic<std::size_t> openInterpreters{0};
}

LuaState newstate() {
    InterpreterData* data = new (std::nothrow) InterpreterData;
    if (data == nullptr) return nullptr;
    lua_State* L = lua_newstate(interpreterAlloc, data);
    if (L == nullptr) {
        delete data;
        return nullptr;
    }
    lua_atpanic(L, panicLine);
    openInterpreters.fetch_add(1, std::memory_order_relaxed);
    return L;
}

void close(LuaState L) noexcept {
    InterpreterData* data = interpreterData(L);
    lua_close(L);  // the finalisers still find the issued blocks
    if (data != nullptr) openInterpreters.fetch_sub(1, std::memory_order_relaxed);
    delete data;
}

std::size_t interpretersOpen() noexcept { return openInterpreters.load(std::memory_order_relaxed); }

void retireHostFunctions(LuaState L) noexcept {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) return;
    for (auto& [block, f] : data->issued)
        if (f != nullptr) release(std::exchange(f, nullptr));
}

namespace {
std::string formatted(const char* format, double value) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}
}  // namespace

void armBounds(LuaState L, const ScriptBounds& bounds) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) throw std::invalid_argument("armBounds: an interpreter not made by newstate");
    data->timeMessage = formatted("script stopped: it ran for more than %g s in its own code", bounds.ownCodeSeconds);
    data->memoryMessage =
        formatted("script stopped: it used more than %.0f MiB of memory", static_cast<double>(bounds.memoryMiB));
    data->ownCodeLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounds.ownCodeSeconds));
    data->cap = bounds.memoryMiB > (std::numeric_limits<std::size_t>::max() >> 20)
                    ? std::numeric_limits<std::size_t>::max()
                    : bounds.memoryMiB << 20;
    data->memoryPassed = false;
    data->stopMessage = nullptr;
    data->clockStart = Clock::now();
    data->armed = true;
    lua_sethook(L, boundsHook, LUA_MASKCOUNT, kHookInstructions);
}

std::optional<std::string> disarmBounds(LuaState L) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr || !data->armed) return std::nullopt;
    lua_sethook(L, nullptr, 0, 0);
    data->armed = false;
    data->cap = std::numeric_limits<std::size_t>::max();
    if (data->stopMessage != nullptr) return *data->stopMessage;
    if (data->memoryPassed) return data->memoryMessage;
    return std::nullopt;
}

void openlibs(LuaState L) {
    OpArgs args{Op::OpenLibs};
    runOpOrThrow(L, args, 0, 0);
}

LuaState newthread(LuaState L) {
    OpArgs args{Op::NewThread};
    runOpOrThrow(L, args, 0, 1);
    return static_cast<LuaState>(args.pointer);
}

LuaCFunction atpanic(LuaState L, LuaCFunction panicf) { return lua_atpanic(L, panicf); }

int luaStatus(LuaState L) { return lua_status(L); }

int gc(LuaState L, GCCONTROL what, int data) {
    OpArgs args{Op::Gc};
    args.a = gcControlCode(what);
    args.b = data;
    runOpOrThrow(L, args, 0, 0);
    return args.result;
}

// ---------------------------------------------------------------------------
// Stack

int gettop(LuaState L) { return lua_gettop(L); }
void settop(LuaState L, int index) { lua_settop(L, index); }
void pop(LuaState L, int n) { lua_settop(L, -n - 1); }
void pushvalue(LuaState L, int index) { lua_pushvalue(L, index); }
void remove(LuaState L, int index) { lua_remove(L, index); }
void insert(LuaState L, int index) { lua_insert(L, index); }
void replace(LuaState L, int index) { lua_replace(L, index); }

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
    return lua_checkstack(L, n + kHeadroom) != 0;
}

void xmove(LuaState from, LuaState to, int n) { lua_xmove(from, to, n); }

// ---------------------------------------------------------------------------
// Type tests and reads

LUATYPE luaTypeAt(LuaState L, int index) { return luaTypeFromCode(lua_type(L, index)); }

std::string luaTypename(LuaState L, LUATYPE t) { return lua_typename(L, luaTypeCode(t)); }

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
    lua_pushvalue(L, index1);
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
    int slot = absIndex(L, index);
    lua_pushvalue(L, slot);
    OpArgs args{Op::ToString};
    runOpOrThrow(L, args, 1, 1);
    lua_replace(L, slot);
}
}  // namespace

std::string tostring(LuaState L, int index) {
    int type = lua_type(L, index);
    if (type == LUA_TNUMBER) {
        numberToStringInSlot(L, index);
    } else if (type != LUA_TSTRING) {
        return std::string();
    }
    const char* text = lua_tolstring(L, index, nullptr);
    return text != nullptr ? std::string(text) : std::string();
}

int objlen(LuaState L, int index) {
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

void pushstring(LuaState L, std::string_view text) {
    OpArgs args{Op::PushString};
    args.text = text.data();
    args.length = text.size();
    runOpOrThrow(L, args, 0, 1);
}

void pushcclosure(LuaState L, LuaCFunction f, int n) {
    OpArgs args{Op::PushCClosure};
    args.function = f;
    args.a = n;
    runOpOrThrow(L, args, n, 1);
}

void pushcfunction(LuaState L, LuaCFunction f) { pushcclosure(L, f, 0); }
void pushboolean(LuaState L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
void pushlightuserdata(LuaState L, void* p) { lua_pushlightuserdata(L, p); }
bool pushthread(LuaState L) { return lua_pushthread(L) != 0; }

// ---------------------------------------------------------------------------
// Tables and globals

namespace {
// Puts a copy of the table at `index` below the top `operands` values.
void copyTableBelow(LuaState L, int index, int operands) {
    int table = absIndex(L, index);
    lua_pushvalue(L, table);
    if (operands > 0) lua_insert(L, -(operands + 1));
}
}  // namespace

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

void rawget(LuaState L, int index) { lua_rawget(L, index); }
void rawgeti(LuaState L, int index, int n) { lua_rawgeti(L, index, n); }

void createtable(LuaState L, int narr, int nrec) {
    OpArgs args{Op::CreateTable};
    args.a = narr;
    args.b = nrec;
    runOpOrThrow(L, args, 0, 1);
}

void newtable(LuaState L) { createtable(L, 0, 0); }

void* newuserdata(LuaState L, std::size_t size) {
    OpArgs args{Op::NewUserdata};
    args.length = size;
    runOpOrThrow(L, args, 0, 1);
    return args.pointer;
}

bool getmetatable(LuaState L, int index) { return lua_getmetatable(L, index) != 0; }
void getfenv(LuaState L, int index) { lua_getfenv(L, index); }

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

void getglobal(LuaState L, CText name) { getfield(L, LUA_GLOBALSINDEX, name); }
void setglobal(LuaState L, CText name) { setfield(L, LUA_GLOBALSINDEX, name); }

bool next(LuaState L, int index) {
    int below = lua_gettop(L) - 1;  // the height without the key
    copyTableBelow(L, index, 1);
    OpArgs args{Op::Next};
    runOpOrThrow(L, args, 2, LUA_MULTRET);
    return lua_gettop(L) == below + 2;
}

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

int newmetatable(LuaState L, CText name) {
    OpArgs args{Op::NewMetatable};
    args.text = name.c_str();
    runOpOrThrow(L, args, 0, 1);
    return args.result;
}

// ---------------------------------------------------------------------------
// Calls and chunks

int call(LuaState L, int nargs, int nresults) { return lua_pcall(L, nargs, nresults, 0); }
int pcall(LuaState L, int nargs, int nresults, int errfunc) { return lua_pcall(L, nargs, nresults, errfunc); }
int cpcall(LuaState L, LuaCFunction f, void* ud) { return lua_cpcall(L, f, ud); }
int loadstring(LuaState L, CText source) { return luaL_loadstring(L, source.c_str()); }

int load(LuaState L, std::string_view source, CText chunkname) {
    ChunkReader reader{source.data(), source.size(), false};
    return lua_load(L, readChunk, &reader, chunkname.c_str());
}

int loadfile(LuaState L, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KoL::IOError(path + ": cannot open file");
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw KoL::IOError(path + ": cannot read file");
    return load(L, source, path);
}

std::string dump(LuaState L) {
    std::string bytes;
    lua_dump(L, writeChunk, &bytes);
    return bytes;
}

int yield(LuaState L, int nresults) { return lua_yield(L, nresults); }
int resume(LuaState L, int narg) { return lua_resume(L, narg); }

std::string getupvalue(LuaState L, int funcindex, int n) {
    const char* name = lua_getupvalue(L, funcindex, n);
    return name != nullptr ? std::string(name) : std::string();
}

std::string setupvalue(LuaState L, int funcindex, int n) {
    const char* name = lua_setupvalue(L, funcindex, n);
    return name != nullptr ? std::string(name) : std::string();
}

void getglobalpath(LuaState L, const std::string& dottedName) {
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
    if (!isnumber(L, index)) return std::nullopt;
    return tointeger(L, index);
}

std::optional<LuaNumber> StackValue<LuaNumber>::peek(LuaState L, int index) {
    if (!isnumber(L, index)) return std::nullopt;
    return tonumber(L, index);
}

std::optional<std::string> StackValue<std::string>::peek(LuaState L, int index) {
    if (!isstring(L, index)) return std::nullopt;
    return tostring(L, index);
}

std::optional<bool> StackValue<bool>::peek(LuaState L, int index) {
    if (luaTypeAt(L, index) != LUATYPE::TBOOLEAN) return std::nullopt;
    return toboolean(L, index);
}

std::optional<LuaCFunction> StackValue<LuaCFunction>::peek(LuaState L, int index) {
    if (!iscfunction(L, index)) return std::nullopt;
    return tocfunction(L, index);
}

std::optional<void*> StackValue<void*>::peek(LuaState L, int index) {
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

// ---------------------------------------------------------------------------
// Host functions

namespace detail {

void acquireHost(HostFunction* f) noexcept { f->refs_.fetch_add(1, std::memory_order_relaxed); }

void releaseHost(HostFunction* f) noexcept {
    if (f->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete f;
}

}  // namespace detail

extern "C" int callTrampoline(lua_State* L) {
    // No host frame is left when lua_error unwinds: hostmethod__call has
    // returned and this function holds nothing that needs destroying.
    int count = hostmethod__call(L);
    if (count < 0) return raiseFailure(L, count);
    return count;
}

int argError(LuaState L, int k, const std::string& message) {
    ArgErrorArgs args{k, message.c_str()};
    if (lua_cpcall(L, argErrorEntry, &args) == 0) return pushFailureText(L, message.c_str());
    return -1;
}

void pushRawExport(LuaState L, const std::string&, std::unique_ptr<HostFunction> f) {
    detail::pushHostFunction(L, std::move(f), nullptr);
}

LuaCFunction makeCFunction(std::unique_ptr<HostFunction> f) {
    std::lock_guard<std::mutex> lock(poolMutex);
    for (std::size_t slot = 0; slot < kPoolSize; ++slot) {
        if (poolSlots[slot] == nullptr) {
            HostFunction* held = f.release();
            acquire(held);
            poolSlots[slot] = held;
            return poolEntries[slot];
        }
    }
    throw LuaError("makeCFunction: all " + std::to_string(kPoolSize) + " C entries are in use");
}

void freeCFunction(LuaCFunction f) noexcept {
    HostFunction* held = nullptr;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        for (std::size_t slot = 0; slot < kPoolSize; ++slot) {
            if (poolEntries[slot] == f) {
                held = std::exchange(poolSlots[slot], nullptr);
                break;
            }
        }
    }
    if (held != nullptr) release(held);
}

void prepareHostFunctions(LuaState L) {
    OpArgs args{Op::PrepareHost};
    runOpOrThrow(L, args, 0, 0);
}

namespace {
// The issued block's function from now on. An earlier userdata at this
// address is gone; what it still held (it lost its finaliser) is released.
void recordIssued(InterpreterData& data, void* block, HostFunction* f) {
    HostFunction*& slot = data.issued[block];
    if (slot != nullptr) release(slot);
    slot = f;
}

thread_local HostFunctionNames* recordingNames = nullptr;
}  // namespace

HostFunctionNames::HostFunctionNames() : scope_(recordingNames, this) {}

void declareHostFunctions(LuaState L, const std::vector<std::string>& names) {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) throw std::invalid_argument("declareHostFunctions: an interpreter not made by newstate");
    std::vector<void*> blocks;
    blocks.reserve(names.size());
    data->declared.reserve(data->declared.size() + names.size());
    OpArgs args{Op::DeclareHosts};
    args.pointer = const_cast<std::vector<std::string>*>(&names);
    args.block = &blocks;
    int status = runOp(L, args, 0, 0);
    // After a failure, the globals made so far are declared all the same.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        recordIssued(*data, blocks[i], nullptr);
        data->declared.push_back({names[i], static_cast<HostFunction**>(blocks[i])});
    }
    if (status != 0) throwTopError(L);
}

bool declaredHostFunctionsBound(LuaState L) noexcept {
    InterpreterData* data = interpreterData(L);
    return data == nullptr || (!data->declaredMissed && data->bound == data->declared.size());
}

void registerHostFunction(LuaState L, const std::string& name, std::unique_ptr<HostFunction> f) {
    detail::pushHostFunction(L, std::move(f), name.c_str());
}

namespace detail {

void pushHostFunction(LuaState L, std::unique_ptr<HostFunction> f, const char* globalName) {
    if (!f) throw std::invalid_argument("pushHostFunction: no function");
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) throw std::invalid_argument("pushHostFunction: an interpreter not made by newstate");
    if (globalName != nullptr) {
        if (recordingNames != nullptr) recordingNames->names_.emplace_back(globalName);
        // The global made ahead for this very registration takes the
        // function; the library is not called at all.
        if (!data->declaredMissed && data->bound < data->declared.size()) {
            InterpreterData::Declared& next = data->declared[data->bound];
            if (next.name == globalName) {
                auto issued = data->issued.find(next.block);
                if (issued != data->issued.end() && issued->second == nullptr && *next.block == nullptr) {
                    acquire(f.get());
                    *next.block = issued->second = f.release();
                    ++data->bound;
                    return;
                }
            }
            data->declaredMissed = true;
        }
    }
    OpArgs args{Op::PushHost};
    args.pointer = f.get();
    args.text = globalName;
    acquire(f.get());  // the userdata's reference, once it holds the function
    int status = runOp(L, args, 0, globalName != nullptr ? 0 : 1);
    if (args.owned) {
        HostFunction* held = f.release();
        try {
            recordIssued(*data, args.block, held);
        } catch (...) {
            // Unrecorded, the block is foreign to the host: empty it first.
            *static_cast<HostFunction**>(args.block) = nullptr;
            release(held);
            throw;
        }
    } else {
        // The userdata never took it: drop the reference, which deletes it.
        detail::releaseHost(f.release());
    }
    if (status != 0) throwTopError(L);
}

}  // namespace detail

int pushFailure(LuaState L, const std::exception_ptr& failure) noexcept {
    try {
        std::string text = KoL::describe(failure);
        return pushFailureText(L, text.c_str());
    } catch (...) {
        return pushFailureText(L, "unknown failure");
    }
}

std::string failureText(LuaState L, int count) { return count == kStagedFailure ? stagedFailure : errorText(L, -1); }

namespace detail {

std::string expectedMessage(LuaState L, LUATYPE expected, int k) {
    return luaTypename(L, expected) + " expected, got " + luaTypename(L, luaTypeAt(L, k));
}

void throwCallError(LuaState L) {
    if (!lua_isstring(L, -1)) {
        std::string message = "Lua error value is not a string: " + errorText(L, -1);
        lua_pop(L, 1);
        throw LuaError(message);
    }
    std::string message = errorText(L, -1);
    lua_pop(L, 1);
    throw KoL::UserError(message);
}

void throwResultTypeError(LuaState L, LUATYPE expected) {
    std::string message = "Incorrect result type (" + luaTypename(L, expected) + " expected, got " +
                          luaTypename(L, luaTypeAt(L, -1)) + ")";
    lua_pop(L, 1);
    throw KoL::UserError(message);
}

}  // namespace detail

}  // namespace Scripting::LuaModded
