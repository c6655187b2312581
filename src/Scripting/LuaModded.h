// The program's binding to the Lua 5.1 C library (no other module calls it):
// interpreter handles, the C API operations, values on the Lua stack and host
// functions callable from Lua. The scripting host (src/Lua) is its caller.
//
// The one rule everything here keeps: a Lua error never unwinds host frames.
// Operations that the library could make raise (allocation, metamethods, the
// collector's finalizers, bad table keys) run inside a protected call and
// come back as a thrown LuaError; host functions leave their failure message
// on the stack and return -1, and the C trampoline raises it after the host
// frames are gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Printed.h"
#include "Core/Threads.h"

extern "C" {
struct lua_State;
}

namespace Scripting::LuaModded {

// ---------------------------------------------------------------------------
// Boundary types

// One interpreter (or one of its coroutines); two handles are the same
// interpreter exactly when the pointers are equal.
using LuaState = lua_State*;
using LuaInteger = std::int32_t;
using LuaNumber = double;
using LuaCFunction = int (*)(lua_State*);

// A Lua error that reached host code through one of the protected operations
// (or a failed callGlobalProc/callGlobalFunc); the message is the error's text.
class LuaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one interpreter and closes it on every path. Move-only.
class LuaStateOwner {
public:
    // A fresh interpreter (newstate); fails with std::bad_alloc when the
    // library cannot make one.
    LuaStateOwner();
    // Takes over a handle made elsewhere (null allowed: owns nothing).
    explicit LuaStateOwner(LuaState adopted) noexcept : state_(adopted) {}
    ~LuaStateOwner() { reset(); }
    LuaStateOwner(LuaStateOwner&& other) noexcept : state_(other.release()) {}
    LuaStateOwner& operator=(LuaStateOwner&& other) noexcept;
    LuaStateOwner(const LuaStateOwner&) = delete;
    LuaStateOwner& operator=(const LuaStateOwner&) = delete;

    LuaState get() const noexcept { return state_; }
    operator LuaState() const noexcept { return state_; }
    LuaState release() noexcept { return std::exchange(state_, nullptr); }
    // Closes the interpreter now (finalizers run); afterwards owns nothing.
    void reset() noexcept;

private:
    LuaState state_ = nullptr;
};

// ---------------------------------------------------------------------------
// Enumerations

enum class LUATYPE : int {
    TNONE = -1,
    TNIL = 0,
    TBOOLEAN = 1,
    TLIGHTUSERDATA = 2,
    TNUMBER = 3,
    TSTRING = 4,
    TTABLE = 5,
    TFUNCTION = 6,
    TUSERDATA = 7,
    TTHREAD = 8,
};

// Code conversions; a code outside -1..8 fails with std::invalid_argument.
LUATYPE luaTypeFromCode(int code);
constexpr int luaTypeCode(LUATYPE t) { return static_cast<int>(t); }
// The constructor's name ("TNIL", ...).
std::string showLUATYPE(LUATYPE t);
// Successor, predecessor and ranges through the codes; stepping outside
// TNONE..TTHREAD fails with std::invalid_argument.
LUATYPE succ(LUATYPE t);
LUATYPE pred(LUATYPE t);
std::vector<LUATYPE> luaTypeRange(LUATYPE from, LUATYPE to);

enum class GCCONTROL : int {
    GCSTOP = 0,
    GCRESTART = 1,
    GCCOLLECT = 2,
    GCCOUNT = 3,
    GCCOUNTB = 4,
    GCSTEP = 5,
    GCSETPAUSE = 6,
    GCSETSTEPMUL = 7,
};

GCCONTROL gcControlFromCode(int code);  // outside 0..7: std::invalid_argument
constexpr int gcControlCode(GCCONTROL c) { return static_cast<int>(c); }
std::string showGCCONTROL(GCCONTROL c);
GCCONTROL succ(GCCONTROL c);
GCCONTROL pred(GCCONTROL c);
std::vector<GCCONTROL> gcControlRange(GCCONTROL from, GCCONTROL to);

// ---------------------------------------------------------------------------
// Index constants

inline constexpr int registryindex = -10000;
inline constexpr int environindex = -10001;
inline constexpr int globalsindex = -10002;
inline constexpr int multret = -1;
constexpr int upvalueindex(int n) { return globalsindex - n; }

// A NUL-terminated text for names, metatable names and chunk sources: the
// library sees it up to its first NUL byte.
class CText {
public:
    CText(const char* text) : text_(text) {}
    CText(const std::string& text) : text_(text.c_str()) {}
    const char* c_str() const { return text_; }

private:
    const char* text_;
};

// ---------------------------------------------------------------------------
// The C API operations, one library call each, named after the C function.
//
// Marked [p]: runs inside a protected call because the library may raise
// there; a Lua error comes back as a thrown LuaError, with the operation's
// operands popped and nothing pushed.
//
// Stack space: a C function is entered with 20 free slots, and checkstack(n)
// makes room for n more. The protected operations need up to 4 slots of their
// own on top of that, which checkstack always adds to what it is asked for;
// host code that pushes more than 16 values asks checkstack first.

// Interpreter
// lua_newstate with the binding's allocator, whose state keeps what the host
// tracks for the interpreter (the host-function blocks it issued) until
// close; the panic function prints its line as luaL_newstate's does. Null
// when out of memory. Host functions can be pushed only into these.
LuaState newstate();
void close(LuaState L) noexcept;  // lua_close, then the host's data goes
// How many interpreters made by newstate are not closed yet.
std::size_t interpretersOpen() noexcept;
// Releases every host function the interpreter holds, now: a call of one
// from then on (a script's finaliser when the interpreter closes later, on
// another thread) gets the host function's refusal and reaches nothing.
void retireHostFunctions(LuaState L) noexcept;
void openlibs(LuaState L);       // [p] base, package, table, io, os, string, math, debug
LuaState newthread(LuaState L);  // [p]

// The standard libraries as openlibs opens them, with the functions that
// can run long in one C call (string.find, match, gmatch, gsub, rep,
// table.sort) or take a script out of its bounds (os.exit, debug.sethook,
// debug.gethook) replaced by versions with the same results that keep the
// bounds: they look at them as they go, os.exit stops the run instead of the
// program, and a script's own hook is called by the bounds' hook, which stays.
void openBoundedLibs(LuaState L);  // [p]

// Bounds on a script while it runs (between armBounds and disarmBounds on an
// interpreter made by newstate): the time it spends between two waits
// outside the interpreter (OutsideWait; its own code and every other host
// function count), the memory the interpreter and the host hold for it
// (chargeHostMemory), and the program's stop. Past any of them the script is
// stopped: the running Lua code gets the library's memory error, which no
// handler of the script sees and which is raised again at every instruction
// after, host functions fail without running, and nothing in the interpreter
// grows any more; disarmBounds gives the reason. The bounds' hook runs only
// between instructions, so a stop never unwinds host code.
struct ScriptBounds {
    double ownCodeSeconds = 30;
    std::size_t memoryMiB = 1024;
    // The program's stop, when it has one to give.
    const std::atomic<bool>* stopping = nullptr;
};
void armBounds(LuaState L, const ScriptBounds& bounds);
// Lifts the bounds; the text of the bound the script went past, if it did:
// "script stopped: it ran for more than 30 s in its own code",
// "script stopped: it used more than 1024 MiB of memory",
// "script stopped: the system had no more memory for it" (below its bound),
// "script stopped: tarnwick is stopping" or, for os.exit,
// "script stopped: it called os.exit, which would end tarnwick for every session".
std::optional<std::string> disarmBounds(LuaState L);
// Whether the run was stopped for memory, at its bound or by the system's
// refusal: its interpreter holds what the next pages may need.
bool stoppedForMemory(LuaState L);
// Where the script was when it was stopped, as the traceback of debug.traceback
// ("\nstack traceback:\n\t..."); empty when it was not, or when it was stopped
// while the library allocated.
std::string stopTraceback(LuaState L);
// While one lives, the running script waits for something outside the
// interpreter (a page of the game); once it ends, the script's clock starts
// again. Only such waits restart it.
class OutsideWait {
public:
    explicit OutsideWait(LuaState L) noexcept;
    ~OutsideWait();
    OutsideWait(const OutsideWait&) = delete;
    OutsideWait& operator=(const OutsideWait&) = delete;

private:
    LuaState L_;
};
// Memory the host holds for the running script (values it keeps for it)
// counts against its memory bound; a negative count gives some back. Past
// the bound the script is stopped and this fails with a LuaError of the
// bound's text.
void chargeHostMemory(LuaState L, std::ptrdiff_t bytes);
LuaCFunction atpanic(LuaState L, LuaCFunction panicf);
int luaStatus(LuaState L);  // lua_status
int gc(LuaState L, GCCONTROL what, int data);  // [p] (a full collection runs finalizers)

// Stack
int gettop(LuaState L);
void settop(LuaState L, int index);
void pop(LuaState L, int n);
void pushvalue(LuaState L, int index);
void remove(LuaState L, int index);
void insert(LuaState L, int index);
void replace(LuaState L, int index);
// [p] for the growth: true when there is room for n values (plus the
// protected operations' own slots).
bool checkstack(LuaState L, int n);
void xmove(LuaState from, LuaState to, int n);

// Type tests and reads
LUATYPE luaTypeAt(LuaState L, int index);
std::string luaTypename(LuaState L, LUATYPE t);  // lua_typename ("typename" is taken by C++)
bool isnumber(LuaState L, int index);
bool isstring(LuaState L, int index);  // strings and numbers
bool iscfunction(LuaState L, int index);
bool isuserdata(LuaState L, int index);  // full and light
bool isfunction(LuaState L, int index);
bool istable(LuaState L, int index);
bool islightuserdata(LuaState L, int index);
bool isnil(LuaState L, int index);
bool isboolean(LuaState L, int index);
bool isthread(LuaState L, int index);
bool equal(LuaState L, int index1, int index2);     // [p] (__eq)
bool rawequal(LuaState L, int index1, int index2);
bool lessthan(LuaState L, int index1, int index2);  // [p] (__lt)
LuaNumber tonumber(LuaState L, int index);
LuaInteger tointeger(LuaState L, int index);
bool toboolean(LuaState L, int index);
// The text of a string, or of a number (converted in its slot, [p]), read up
// to the first NUL byte. Any other value has no text and gives "".
std::string tostring(LuaState L, int index);
int objlen(LuaState L, int index);  // [p] for a number (converted in its slot)
LuaCFunction tocfunction(LuaState L, int index);
void* touserdata(LuaState L, int index);
LuaState tothread(LuaState L, int index);
const void* topointer(LuaState L, int index);

// Pushes
void pushnil(LuaState L);
void pushnumber(LuaState L, LuaNumber n);
void pushinteger(LuaState L, LuaInteger n);
void pushstring(LuaState L, std::string_view text);  // [p] counted: NUL bytes stay
void pushcclosure(LuaState L, LuaCFunction f, int n);  // [p]
void pushcfunction(LuaState L, LuaCFunction f);        // [p]
void pushboolean(LuaState L, bool b);
void pushlightuserdata(LuaState L, void* p);
bool pushthread(LuaState L);  // true when L is the main thread

// Tables and globals
void gettable(LuaState L, int index);                  // [p]
void getfield(LuaState L, int index, CText name);      // [p]
void rawget(LuaState L, int index);
void rawgeti(LuaState L, int index, int n);
void createtable(LuaState L, int narr, int nrec);      // [p]
void newtable(LuaState L);                             // [p]
void* newuserdata(LuaState L, std::size_t size);       // [p]
bool getmetatable(LuaState L, int index);
void getfenv(LuaState L, int index);
void settable(LuaState L, int index);                  // [p]
void setfield(LuaState L, int index, CText name);      // [p]
void rawset(LuaState L, int index);                    // [p] (nil or NaN keys)
void rawseti(LuaState L, int index, int n);            // [p]
void setmetatable(LuaState L, int index);
int setfenv(LuaState L, int index);
void getglobal(LuaState L, CText name);                // [p]
void setglobal(LuaState L, CText name);                // [p] pops the value
// [p] true while a key and a value were pushed. Do not tostring a number key
// during a traversal (that turns the key into a string).
bool next(LuaState L, int index);
void concat(LuaState L, int n);                        // [p]
// [p] the function becomes the global of that name ("register" is taken by C++).
void luaRegister(LuaState L, CText name, LuaCFunction f);
int newmetatable(LuaState L, CText name);              // [p] luaL_newmetatable

// Calls and chunks
int call(LuaState L, int nargs, int nresults);  // a pcall without message handler
int pcall(LuaState L, int nargs, int nresults, int errfunc);
int cpcall(LuaState L, LuaCFunction f, void* ud);
int loadstring(LuaState L, CText source);  // luaL_loadstring
int load(LuaState L, std::string_view source, CText chunkname);
int loadfile(LuaState L, const std::string& path);  // fails (IOError) when unreadable
std::string dump(LuaState L);  // "" when the top is no Lua function
int yield(LuaState L, int nresults);
int resume(LuaState L, int narg);
std::string getupvalue(LuaState L, int funcindex, int n);  // "" when there is none
std::string setupvalue(LuaState L, int funcindex, int n);

// Composites. getglobalpath("a.b.c") pushes the value found (nil where a step
// finds nothing); a name without parts fails (LuaError) and pushes nothing;
// stepping into a non-table is a Lua error (LuaError, nothing pushed).
void getglobalpath(LuaState L, const std::string& dottedName);

// ---------------------------------------------------------------------------
// Values on the Lua stack: StackValue<T> with push, peek and stackType.

struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

template <class T>
struct StackValue;  // static void push(LuaState, const T&);
                    // static std::optional<T> peek(LuaState, int index);
                    // static LUATYPE stackType(const T&);

template <>
struct StackValue<LuaInteger> {  // also the machine integer: int is 32-bit here
    static void push(LuaState L, LuaInteger v) { pushinteger(L, v); }
    static std::optional<LuaInteger> peek(LuaState L, int index);
    static LUATYPE stackType(LuaInteger = 0) { return LUATYPE::TNUMBER; }
};
template <>
struct StackValue<LuaNumber> {
    static void push(LuaState L, LuaNumber v) { pushnumber(L, v); }
    static std::optional<LuaNumber> peek(LuaState L, int index);
    static LUATYPE stackType(LuaNumber = 0) { return LUATYPE::TNUMBER; }
};
template <>
struct StackValue<std::string> {
    static void push(LuaState L, std::string_view v) { pushstring(L, v); }
    static std::optional<std::string> peek(LuaState L, int index);  // [p] for numbers
    static LUATYPE stackType(const std::string& = {}) { return LUATYPE::TSTRING; }
};
template <>
struct StackValue<bool> {
    static void push(LuaState L, bool v) { pushboolean(L, v); }
    static std::optional<bool> peek(LuaState L, int index);
    static LUATYPE stackType(bool = false) { return LUATYPE::TBOOLEAN; }
};
template <>
struct StackValue<LuaCFunction> {
    static void push(LuaState L, LuaCFunction v) { pushcfunction(L, v); }
    static std::optional<LuaCFunction> peek(LuaState L, int index);
    static LUATYPE stackType(LuaCFunction = nullptr) { return LUATYPE::TFUNCTION; }
};
template <>
struct StackValue<void*> {
    static void push(LuaState L, void* v) { pushlightuserdata(L, v); }
    static std::optional<void*> peek(LuaState L, int index);
    static LUATYPE stackType(void* = nullptr) { return LUATYPE::TUSERDATA; }
};
template <>
struct StackValue<LuaState> {
    // Pushes the running thread of L; the value given is not used.
    static void push(LuaState L, LuaState) { pushthread(L); }
    static std::optional<LuaState> peek(LuaState L, int index);
    static LUATYPE stackType(LuaState = nullptr) { return LUATYPE::TTHREAD; }
};
template <>
struct StackValue<Unit> {
    static void push(LuaState L, Unit = {}) { pushnil(L); }
    static std::optional<Unit> peek(LuaState L, int index);
    static LUATYPE stackType(Unit = {}) { return LUATYPE::TNIL; }
};

// The instances by name.
using stackValueLuaInteger = StackValue<LuaInteger>;
using stackValueInt = StackValue<int>;
using stackValueLuaNumber = StackValue<LuaNumber>;
using stackValueDouble = StackValue<double>;
using stackValueString = StackValue<std::string>;
using stackValueBool = StackValue<bool>;
using stackValueCFunction = StackValue<LuaCFunction>;
using stackValuePointer = StackValue<void*>;
using stackValueLuaState = StackValue<LuaState>;
using stackValueUnit = StackValue<Unit>;

template <class T>
void push(LuaState L, const T& value) {
    StackValue<T>::push(L, value);
}
inline void push(LuaState L, const char* text) { pushstring(L, text); }
template <class T>
std::optional<T> peek(LuaState L, int index) {
    return StackValue<T>::peek(L, index);
}
template <class T>
LUATYPE stackType() {
    return StackValue<T>::stackType();
}

// callGlobalProc("a.b", args...) calls the Lua function found by
// getglobalpath with the arguments; callGlobalFunc<R> also reads one result.
// A Lua error fails as KoL::UserError with the error's text (a non-text error
// value fails as LuaError); a result of another type fails as KoL::UserError
// "Incorrect result type (X expected, got Y)".
template <class... Args>
void callGlobalProc(LuaState L, const std::string& dottedName, const Args&... args);
template <class R, class... Args>
R callGlobalFunc(LuaState L, const std::string& dottedName, const Args&... args);

// ---------------------------------------------------------------------------
// Host functions in Lua

// A host function as Lua calls it: its arguments are at 1..n; it pushes its
// results and returns their count, or pushes one error message and returns a
// negative count (raised as a Lua error after it returned). It must not throw
// (whatever it throws is caught at the boundary and becomes the Lua error).
class HostFunction;
namespace detail {
void acquireHost(HostFunction* f) noexcept;
void releaseHost(HostFunction* f) noexcept;  // deletes it with the last reference
void pushHostFunction(LuaState L, std::unique_ptr<HostFunction> f, const char* globalName);
}  // namespace detail

class HostFunction {
public:
    HostFunction() = default;
    HostFunction(const HostFunction&) = delete;
    HostFunction& operator=(const HostFunction&) = delete;
    virtual ~HostFunction() = default;
    virtual int call(LuaState L) = 0;

private:
    // One reference for each userdata or C entry holding the function and one
    // for each call running it, so a collection during a call cannot free it.
    friend void detail::acquireHost(HostFunction*) noexcept;
    friend void detail::releaseHost(HostFunction*) noexcept;
    std::atomic<int> refs_{0};
};

// Leaves the library's "bad argument #k to '?' (message)" error on the stack
// top and returns a negative count (-1); a host function raises it by
// returning that count unchanged.
int argError(LuaState L, int k, const std::string& message);

// Pushes a new host-function userdata holding f (the name is not used).
void pushRawExport(LuaState L, const std::string& name, std::unique_ptr<HostFunction> f);
template <class F>
void pushRawExport(LuaState L, const std::string& name, F f);

// A typed host function: arguments read with StackValue<Args>::peek from the
// index k upward, its result pushed with StackValue<R>::push (R = Unit:
// the callable returns void and nil is pushed).
template <class R, class... Args>
struct LuaImport {
    template <class F>
    static int luaimportfrom(int k, F& f, LuaState L);
    template <class F>
    static int raiseArgError(int k, const std::string& message, F& f, LuaState L);
};
template <class R>
using LuaImportAction = LuaImport<R>;

// Runs luaimportfrom at index 1; any failure becomes its printed text on the
// stack and a negative count (user errors print as "user error (m)").
template <class Import, class F>
int exportCall(F& f, LuaState L) noexcept;

template <class Import, class F>
void pushExport(LuaState L, const std::string& name, F f);
// pushExport, then setglobal of the name.
template <class Import, class F>
void registerExport(LuaState L, const std::string& name, F f);

// C entries made at run time (a fixed pool; makeCFunction fails with
// LuaError when it is used up). Each lives until freeCFunction.
LuaCFunction makeCFunction(std::unique_ptr<HostFunction> f);
template <class F>
LuaCFunction makeCFunction(F f);
template <class Import, class F>
LuaCFunction makeExportCFunction(F f);
void freeCFunction(LuaCFunction f) noexcept;

// The C function behind "__call" of every host-function userdata.
extern "C" int callTrampoline(lua_State* L);

// ---------------------------------------------------------------------------
// Registration of the script API

// The typed signatures of the script API (text arguments; one text or nothing).
using ImportTextToUnit = LuaImport<Unit, std::string>;                              // tarnwick_debug_print
using ImportNoneToUnit = LuaImport<Unit>;                                           // reset_fight_state
using ImportText2ToText = LuaImport<std::string, std::string, std::string>;         // get_state
using ImportText3ToUnit = LuaImport<Unit, std::string, std::string, std::string>;   // set_state
using ImportText2ToUnit = LuaImport<Unit, std::string, std::string>;                // set_chat_state
using ImportTextToText = LuaImport<std::string, std::string>;                       // parse_table_string, ...
using ImportNoneToText = LuaImport<std::string>;                                    // get_recipes, ...

// A typed script function: a failure becomes a Lua error with its printed
// text; nothing is printed or logged. Example:
//   registerTyped<ImportText2ToText>(L, "get_state",
//       [&ref](const std::string& set, const std::string& key) { return ...; });
template <class Import, class F>
void registerTyped(LuaState L, const std::string& name, F f) {
    registerExport<Import>(L, name, std::move(f));
}

// The host function becomes the global of that name. The host builds its own
// kinds of function on this (the scripting host's logged raw functions).
void registerHostFunction(LuaState L, const std::string& name, std::unique_ptr<HostFunction> f);
// Makes now what the first host function of an interpreter would make (the
// registry's entries for them), so that an interpreter opened ahead of its
// run does it off the page road. The interpreter ends up the same.
void prepareHostFunctions(LuaState L);
// Makes the globals of a run's host functions ahead of the run, off the page
// road: for each name in turn a host-function userdata that holds nothing
// yet, set as that global. The run's registrations then only put their
// functions in, as long as they come with the same names in the same order;
// the interpreter ends up the same as with registrations alone.
void declareHostFunctions(LuaState L, const std::vector<std::string>& names);
// False once a registration came with another name than the next one
// declared, or when declared ones are left without a function: the
// interpreter then holds globals its run did not make, and is not to be run.
bool declaredHostFunctionsBound(LuaState L) noexcept;

// While one lives on a thread, the names of the host functions registered
// there are kept, in order.
class HostFunctionNames {
public:
    HostFunctionNames();

    const std::vector<std::string>& names() const { return names_; }

private:
    friend void detail::pushHostFunction(LuaState, std::unique_ptr<HostFunction>, const char*);
    std::vector<std::string> names_;
    KoL::ThreadScope<HostFunctionNames> scope_;
};
// Pushes the printed text of a failure and gives the count a host function
// returns for it. Never throws.
int pushFailure(LuaState L, const std::exception_ptr& failure) noexcept;
// The message a failed host function's count stands for (on the stack top,
// or kept aside when the stack had no room).
std::string failureText(LuaState L, int count);

}  // namespace Scripting::LuaModded

// The printed forms of the enumerations are the constructors' names.
template <>
struct KoL::Printed::Printer<Scripting::LuaModded::LUATYPE> {
    static void print(std::string& out, Scripting::LuaModded::LUATYPE t, Pos) {
        out += Scripting::LuaModded::showLUATYPE(t);
    }
};
template <>
struct KoL::Printed::Printer<Scripting::LuaModded::GCCONTROL> {
    static void print(std::string& out, Scripting::LuaModded::GCCONTROL c, Pos) {
        out += Scripting::LuaModded::showGCCONTROL(c);
    }
};

#include "Scripting/LuaModded.inl"
