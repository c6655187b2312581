// Host functions in Lua: the host-function blocks (their userdata, their
// metatable, the export and the retirement of the functions they hold), the
// trampolines through which Lua calls them, the pool of C entries made at run
// time, and the failures host functions hand back.
#include "Scripting/LuaModded.h"

#include <lua.hpp>

#include <array>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "Core/Errors.h"
#include "Scripting/LuaInternal.h"

namespace Scripting::LuaModded {

namespace internal {

void acquire(HostFunction* f) noexcept { detail::acquireHost(f); }
void release(HostFunction* f) noexcept { detail::releaseHost(f); }

}  // namespace internal

using internal::acquire;
using internal::errorText;
using internal::InterpreterData;
using internal::interpreterData;
using internal::Op;
using internal::OpArgs;
using internal::release;
using internal::runOp;
using internal::runOpOrThrow;
using internal::throwTopError;

namespace {

// Registry key by address: looked up with rawget, which cannot raise.
char hostMetatableKey;

constexpr const char* kHostMetatableName = "HostImportedFunction";

extern "C" int hostmethodGcEntry(lua_State* L);

// The metatable of host-function userdata, made on the first export of an
// interpreter and found again by address (and by name, as the library's
// newmetatable keeps it). Runs inside the protected entry.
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

// Pushes a host-function userdata that holds no function yet.
void** newHostBlock(lua_State* L) {
    void** block = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *block = nullptr;
    pushHostMetatable(L);
    lua_setmetatable(L, -2);
    return block;
}

}  // namespace

namespace internal {

// Plain C in all but name, as the protected entry that runs it.
int hostOp(lua_State* L, OpArgs* args) {
    switch (args->op) {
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
    default:
        return 0;
    }
}

}  // namespace internal

namespace {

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
// limit of nested C calls every protected push fails too) waits in the
// interpreter's host data. The trampoline pushes it itself, unprotected,
// when no host frame is left, and raises it.
constexpr int kStagedFailure = std::numeric_limits<int>::min();
// The count of a host function that did not run, or ran into a stop: the
// trampoline raises the stop.
constexpr int kStopped = std::numeric_limits<int>::min() + 1;

// Pushes the text and returns -1, or stages it and returns kStagedFailure.
int pushFailureText(lua_State* L, const char* text) noexcept {
    try {
        pushstring(L, text);
        return -1;
    } catch (...) {
    }
    if (InterpreterData* data = interpreterData(L)) {
        try {
            data->stagedFailure.assign(text);
        } catch (...) {
            data->stagedFailure.clear();
        }
    }
    return kStagedFailure;
}

std::string_view stagedFailureOf(lua_State* L) noexcept {
    InterpreterData* data = interpreterData(L);
    return data != nullptr ? std::string_view(data->stagedFailure) : std::string_view("");
}

// The trampolines' end: raise the failure, or the stop; neither returns.
int raiseFailure(lua_State* L, int count) {
    if (count == kStopped) internal::raiseStop(L);
    if (count == kStagedFailure) {
        std::string_view staged = stagedFailureOf(L);
        lua_pushlstring(L, staged.data(), staged.size());
    }
    return lua_error(L);
}

// Runs a host function for a script. Its time is the script's; a stopped
// script's host functions do not run, and what one gives back once the
// script was stopped during it does not reach the script.
int runHost(HostFunction* f, lua_State* L) noexcept {
    if (InterpreterData* data = interpreterData(L)) data->running = L;
    if (internal::stopBeforeHostCall(L)) return kStopped;
    int count;
    try {
        count = f->call(L);
    } catch (...) {
        count = detail::pushFailure(L, std::current_exception());
    }
    if (internal::isStopped(L)) return kStopped;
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

}  // namespace

void retireHostFunctions(LuaState L) noexcept {
    InterpreterData* data = interpreterData(L);
    if (data == nullptr) return;
    for (auto& [block, f] : data->issued)
        if (f != nullptr) release(std::exchange(f, nullptr));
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

std::string failureText(LuaState L, int count) {
    return count == kStagedFailure ? std::string(stagedFailureOf(L)) : errorText(L, -1);
}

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
