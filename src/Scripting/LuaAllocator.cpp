// The binding's allocator and the interpreters made with it: newstate,
// close, and the host's data that each interpreter carries as the
// allocator's state.
#include "Scripting/LuaModded.h"

#include <lua.hpp>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Core/Console.h"
#include "Core/Sanitizers.h"
#include "Scripting/LuaInternal.h"

namespace Scripting::LuaModded {

namespace internal {

namespace {

// Allocations of a running script between two looks at its bounds.
constexpr unsigned kAllocationsPerLook = 1024;

// The blocks that are not small come from the interpreter's own heap; under
// the address sanitizer from the process's (InterpreterData::heap says why).
#if defined(TARNWICK_ADDRESS_SANITIZER)
void* heapAllocate(InterpreterData*, std::size_t bytes) noexcept { return std::malloc(bytes); }
void* heapReallocate(InterpreterData*, void* block, std::size_t bytes) noexcept { return std::realloc(block, bytes); }
void heapRelease(InterpreterData*, void* block) noexcept { std::free(block); }
#else
void* heapAllocate(InterpreterData* data, std::size_t bytes) noexcept { return data->heap.allocate(bytes); }
void* heapReallocate(InterpreterData* data, void* block, std::size_t bytes) noexcept {
    return data->heap.reallocate(block, bytes);
}
void heapRelease(InterpreterData* data, void* block) noexcept { data->heap.release(block); }
#endif

}  // namespace

InterpreterData::~InterpreterData() {
    for (auto& [block, f] : issued)
        if (f != nullptr) release(f);
}

InterpreterData* interpreterData(lua_State* L) noexcept {
    void* ud = nullptr;
    return lua_getallocf(L, &ud) == interpreterAlloc ? static_cast<InterpreterData*>(ud) : nullptr;
}

// The library's allocator contract: free on nsize 0, otherwise realloc (osize
// is 0 for a new block). Shrinking never fails; growing past the cap does,
// which the library raises as its memory error, and so does growing past
// what the system maps, which stops a running script as its bound does: it
// must not go on holding all there is while it catches the error.
void* interpreterAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept {
    InterpreterData* data = static_cast<InterpreterData*>(ud);
    SmallBlocks& blocks = data->smallBlocks;
    if (ptr == nullptr) osize = 0;  // the library then gives a type code, not a size
    if (nsize == 0) {
        if (ptr != nullptr) {
            if (SmallBlocks::small(osize))
                blocks.put(ptr, osize);
            else
                heapRelease(data, ptr);
        }
        data->used -= osize;
        return nullptr;
    }
    if (nsize > osize) {
        // A stopped script's interpreter grows no more.
        if (data->refuseGrowth) return nullptr;
        if (nsize - osize > data->cap - std::min(data->cap, data->used + data->hostBytes)) {
            data->memoryPassed = true;
            return nullptr;
        }
        // A C function of the library that allocates as it loops (a parse,
        // a concatenation) ends at the bounds too, and allocates often
        // enough to be looked at here.
        if (data->armed && ++data->allocationsSinceLook >= kAllocationsPerLook) {
            data->allocationsSinceLook = 0;
            if (pastTimeOrStopping(data)) return nullptr;
        }
    }
    void* block;
    if (ptr != nullptr && SmallBlocks::small(osize) && SmallBlocks::small(nsize) &&
        SmallBlocks::sameClass(osize, nsize)) {
        block = ptr;
    } else if (ptr != nullptr && !SmallBlocks::small(osize) && !SmallBlocks::small(nsize)) {
        block = heapReallocate(data, ptr, nsize);
    } else {
        block = SmallBlocks::small(nsize) ? blocks.get(nsize) : heapAllocate(data, nsize);
        if (block != nullptr && ptr != nullptr) {
            std::memcpy(block, ptr, std::min(osize, nsize));
            if (SmallBlocks::small(osize))
                blocks.put(ptr, osize);
            else
                heapRelease(data, ptr);
        }
    }
    if (block == nullptr) {
        if (data->armed) data->systemRefused = true;
        return nullptr;
    }
    data->used = data->used - osize + nsize;
    data->peak = std::max(data->peak, data->used + data->hostBytes);
    return block;
}

}  // namespace internal

namespace {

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

std::atomic<std::size_t> openInterpreters{0};

// The interpreter's own memory goes with its heap. What the host built for a
// run that held this much (the texts it gave the script, the state values a
// stopped run set) leaves the process's heap with as much free, in blocks
// the allocator keeps for later: that is given back to the system too.
constexpr std::size_t kTrimAfterBytes = 32u << 20;

}  // namespace

LuaState newstate() {
    auto* data = new (std::nothrow) internal::InterpreterData;
    if (data == nullptr) return nullptr;
    lua_State* L = lua_newstate(internal::interpreterAlloc, data);
    if (L == nullptr) {
        delete data;
        return nullptr;
    }
    lua_atpanic(L, panicLine);
    openInterpreters.fetch_add(1, std::memory_order_relaxed);
    return L;
}

void close(LuaState L) noexcept {
    internal::InterpreterData* data = internal::interpreterData(L);
    bool bounded = data != nullptr && data->everArmed;
    // The finalisers the close runs are the script's code: bounded as its
    // run was, from the close's start.
    if (bounded) {
        try {
            internal::armForClose(L, data);
        } catch (...) {
            bounded = false;
        }
    }
    lua_close(L);  // the finalisers still find the issued blocks
    if (bounded) internal::disarmAfterClose(data);
    if (data != nullptr) openInterpreters.fetch_sub(1, std::memory_order_relaxed);
    bool large = data != nullptr && data->peak >= kTrimAfterBytes;
    delete data;
    if (large) malloc_trim(0);
}

std::size_t interpretersOpen() noexcept { return openInterpreters.load(std::memory_order_relaxed); }

}  // namespace Scripting::LuaModded
