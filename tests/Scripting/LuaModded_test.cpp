/*
 * Drives the scripting layer over the Lua C API from the host's side: stack operations, host
 * functions called from scripts, the bounds on a running script, and the lifetimes of closures
 * that Lua owns. Most tests load a chunk through runChunk, which turns whatever it left on the
 * stack into a status and texts, and compare those with fixed values. The bounds tests keep one
 * order: load or prepare, armBounds, run, then disarmBounds, whose answer is the reason for a stop
 * or nothing. The lifetime tests watch a shared_ptr held by a closure to see when the interpreter
 * lets go of it. The raw registration tests at the end also read back the console and a log file.
 */
#include "Scripting/LuaModded.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Errors.h"
#include "LogWriter.h"
#include "Lua/Api.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

namespace LM = Scripting::LuaModded;
using LM::LuaState;
using LM::LUATYPE;
namespace fs = std::filesystem;

// What a chunk gave: its status and its values (a value without text shows
// as its type name in angle brackets).
struct Outcome {
    // Lua's own codes: 0 for success, 2 for a runtime error, 3 for a syntax error and 4 for the
    // memory error, which is also how a stopped script ends.
    int status;
    // On failure this holds the one error value. Booleans keep no value here, so "<boolean>"
    // stands for true and false alike, and a test that must tell them apart has to return a text
    // instead.
    std::vector<std::string> values;
};

// Loads and runs a source in protected mode, and leaves the stack at the height it found, so tests
// can call it with values of their own below. A source that does not parse is not run: the load's
// status and message become the outcome.
Outcome runChunk(LuaState L, const std::string& source) {
    int base = LM::gettop(L);
    int status = LM::loadstring(L, source);
    if (status == 0) status = LM::pcall(L, 0, LM::multret, 0);
    Outcome outcome{status, {}};
    // The values are those above the old top. With multret their number is not known beforehand;
    // after an error there is just the message at base + 1.
    for (int i = base + 1; i <= LM::gettop(L); ++i) {
        // isstring holds for numbers too, so 42 shows as "42" and not as "<number>". tostring
        // converts such a number in its slot, which is harmless because the slot is dropped just
        // below.
        outcome.values.push_back(LM::isstring(L, i) ? LM::tostring(L, i)
                                                    : "<" + LM::luaTypename(L, LM::luaTypeAt(L, i)) + ">");
    }
    LM::settop(L, base);
    return outcome;
}

// Splits at newlines without keeping them. A file that cannot be opened gives no lines and no
// failure, so a missing log shows up as an empty list in the comparison.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A fresh interpreter with the standard libraries for each test.
class LuaTest : public ::testing::Test {
protected:
    // These are the library's unbounded functions. Tests whose script must be stopped inside a
    // library function or through os.exit make their own interpreter with openBoundedLibs.
    void SetUp() override { LM::openlibs(L); }
    Outcome run(const std::string& source) { return runChunk(L, source); }

    // Outlives the locals of a test's body, because the fixture is destroyed after the body
    // returns. Host functions that captured such locals by reference may therefore still be
    // released at the close, but must not be called by it.
    LM::LuaStateOwner L;
};

// ---------------------------------------------------------------------------
// Enumerations and constants

TEST(LuaEnumerations, TypeCodesNamesAndSteps) {
    LM::LuaStateOwner L;
    struct Case {
        LUATYPE type;
        int code;
        const char* name;
        const char* shown;
    };
    // Both userdata kinds have the name "userdata", so a name does not lead back to one type; the
    // code and the printed constructor name do. TNONE has code -1, which is why the codes run from
    // -1 to 8.
    const Case cases[] = {
        {LUATYPE::TNONE, -1, "no value", "TNONE"},         {LUATYPE::TNIL, 0, "nil", "TNIL"},
        {LUATYPE::TBOOLEAN, 1, "boolean", "TBOOLEAN"},     {LUATYPE::TLIGHTUSERDATA, 2, "userdata", "TLIGHTUSERDATA"},
        {LUATYPE::TNUMBER, 3, "number", "TNUMBER"},        {LUATYPE::TSTRING, 4, "string", "TSTRING"},
        {LUATYPE::TTABLE, 5, "table", "TTABLE"},           {LUATYPE::TFUNCTION, 6, "function", "TFUNCTION"},
        {LUATYPE::TUSERDATA, 7, "userdata", "TUSERDATA"},  {LUATYPE::TTHREAD, 8, "thread", "TTHREAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LM::luaTypeCode(c.type), c.code);
        EXPECT_EQ(LM::luaTypeFromCode(c.code), c.type);
        EXPECT_EQ(LM::luaTypename(L, c.type), c.name);
        EXPECT_EQ(KoL::Printed::show(c.type), c.shown);
    }
    // 9 is one past the last code, TTHREAD's 8. The enumeration does not wrap either: a step past
    // either end is an exception, not the other end.
    EXPECT_THROW(LM::luaTypeFromCode(9), std::invalid_argument);
    EXPECT_THROW(LM::succ(LUATYPE::TTHREAD), std::invalid_argument);
    EXPECT_THROW(LM::pred(LUATYPE::TNONE), std::invalid_argument);
    EXPECT_EQ(LM::succ(LUATYPE::TNONE), LUATYPE::TNIL);
    EXPECT_LT(LUATYPE::TNONE, LUATYPE::TTHREAD);
    // The range includes both its ends: from TNUMBER (3) to TTABLE (5) gives three types, not two.
    EXPECT_EQ(LM::luaTypeRange(LUATYPE::TNUMBER, LUATYPE::TTABLE),
              (std::vector<LUATYPE>{LUATYPE::TNUMBER, LUATYPE::TSTRING, LUATYPE::TTABLE}));

    EXPECT_EQ(LM::gcControlFromCode(7), LM::GCCONTROL::GCSETSTEPMUL);
    EXPECT_EQ(KoL::Printed::show(LM::GCCONTROL::GCCOUNTB), "GCCOUNTB");
    EXPECT_THROW(LM::gcControlFromCode(8), std::invalid_argument);
    EXPECT_THROW(LM::succ(LM::GCCONTROL::GCSETSTEPMUL), std::invalid_argument);
    EXPECT_THROW(LM::pred(LM::GCCONTROL::GCSTOP), std::invalid_argument);

    // Upvalue indices count down from the globals pseudo-index, -10002, so the first upvalue is at
    // -10003.
    EXPECT_EQ(LM::upvalueindex(1), -10003);
    EXPECT_EQ(LM::multret, -1);
}

// ---------------------------------------------------------------------------
// The C API layer

TEST_F(LuaTest, StackOperationsAndPseudoIndices) {
    for (int i = 1; i <= 3; ++i) LM::pushinteger(L, i);
    // Popping zero values must change nothing, so three are still there; popping two then leaves
    // the first.
    LM::pop(L, 0);
    EXPECT_EQ(LM::gettop(L), 3);
    LM::pop(L, 2);
    EXPECT_EQ(LM::gettop(L), 1);
    // An index above the top holds no value at all, which is told apart from nil: isnil is false
    // there, while an undefined global really pushes a nil.
    EXPECT_EQ(LM::luaTypeAt(L, 5), LUATYPE::TNONE);
    EXPECT_FALSE(LM::isnil(L, 5));
    LM::getglobal(L, "no_such_global");
    EXPECT_TRUE(LM::isnil(L, -1));
    LM::settop(L, 0);

    // The globals pseudo-index reaches the same table as _G.
    LM::pushstring(L, "value");
    // setfield takes the value off the stack, which is why the stack is empty again at the end
    // without a pop.
    LM::setfield(L, LM::globalsindex, "viaPseudo");
    EXPECT_EQ(run("return viaPseudo").values, std::vector<std::string>{"value"});
    EXPECT_EQ(LM::gettop(L), 0);
}

TEST_F(LuaTest, TextsCrossByteForByteAndReadUpToTheFirstNul) {
    // The lengths are given because a literal alone would end at its first NUL: "ab", the NUL and
    // "cd" make 5 bytes. The second text is no valid UTF-8, so any re-encoding on the way through
    // would change its 6 bytes.
    const std::string withNul("ab\0cd", 5);
    const std::string highBytes("\x80\xff\xe9t\xc3\xa9", 6);
    struct Case {
        std::string text;
        std::string read;
    };
    const Case cases[] = {{"", ""}, {"plain", "plain"}, {withNul, "ab"}, {highBytes, highBytes}};
    for (const auto& c : cases) {
        LM::pushstring(L, c.text);
        // objlen counts what was stored and tostring reads as a C text: for the text with a NUL
        // the first gives 5 and the second "ab".
        EXPECT_EQ(LM::objlen(L, -1), static_cast<int>(c.text.size()));
        EXPECT_EQ(LM::tostring(L, -1), c.read);
        EXPECT_EQ(LM::peek<std::string>(L, -1), c.read);
        // Lua sees every byte: string.byte gives them back.
        LM::setglobal(L, "s");
        Outcome bytes = run("local t = {} for i = 1, #s do t[i] = string.byte(s, i) end return table.concat(t, ',')");
        std::string expected;
        // The bytes are read as unsigned, as string.byte gives them: \x80 must become 128 and not
        // -128. The text with a NUL becomes "97,98,0,99,100".
        for (unsigned char ch : c.text) expected += (expected.empty() ? "" : ",") + std::to_string(ch);
        EXPECT_EQ(bytes.values, std::vector<std::string>{expected});
    }
    // A chunk source is a NUL-terminated text: only the part before it loads.
    EXPECT_EQ(run(std::string("return 1\0 + 1", 13)).values, std::vector<std::string>{"1"});
}

// Each value stays on the stack at the next fixed index, 1 to 12, so the numbers in the peeks
// follow the order of the pushes. A push added in the middle shifts every index after it.
TEST_F(LuaTest, PeekAcceptsOnlyItsKindAndConvertsNumbersToText) {
    LM::pushnumber(L, 3);
    EXPECT_EQ(LM::peek<std::string>(L, 1), "3");
    // Reading a number as text changes the value in the stack, as the C API does. During a
    // traversal with next this matters: a numeric key converted this way would no longer be found
    // in its table.
    EXPECT_EQ(LM::luaTypeAt(L, 1), LUATYPE::TSTRING);  // converted in its slot
    LM::pushstring(L, "12");
    EXPECT_EQ(LM::peek<int>(L, 2), 12);
    EXPECT_EQ(LM::peek<double>(L, 2), 12.0);
    LM::pushstring(L, "abc");
    EXPECT_EQ(LM::peek<int>(L, 3), std::nullopt);
    LM::pushnil(L);
    EXPECT_EQ(LM::peek<bool>(L, 4), std::nullopt);
    EXPECT_EQ(LM::peek<LM::Unit>(L, 4), LM::Unit{});
    LM::pushboolean(L, false);
    EXPECT_EQ(LM::peek<bool>(L, 5), false);
    EXPECT_EQ(LM::peek<LM::Unit>(L, 5), std::nullopt);
    LM::pushnumber(L, 2.5);
    EXPECT_EQ(LM::peek<double>(L, 6), 2.5);
    // The fraction is dropped, not refused: 2.5 reads as 2 when an int is asked for, while the
    // slot keeps the number 2.5.
    EXPECT_EQ(LM::peek<int>(L, 6), 2);
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int literal. It checks the lowest 32-bit value through a push and a peek.
    LM::pushinteger(L, -2147483647 - 1);
    EXPECT_EQ(LM::peek<LM::LuaInteger>(L, 7), -2147483647 - 1);
    int anchor = 0;
    LM::pushlightuserdata(L, &anchor);
    EXPECT_EQ(LM::peek<void*>(L, 8), static_cast<void*>(&anchor));
    LM::push(L, L.get());
    EXPECT_EQ(LM::peek<LuaState>(L, 9), L.get());
    LM::pushcfunction(L, LM::callTrampoline);
    EXPECT_EQ(LM::peek<LM::LuaCFunction>(L, 10), &LM::callTrampoline);
    LM::push(L, true);
    EXPECT_EQ(LM::peek<bool>(L, 11), true);
    // An empty index holds no value of any kind, not even nil.
    EXPECT_EQ(LM::peek<LM::Unit>(L, 12), std::nullopt);
    EXPECT_EQ(LM::peek<std::string>(L, 12), std::nullopt);
    // A table has no text; tostring gives none and changes nothing.
    LM::newtable(L);
    EXPECT_EQ(LM::tostring(L, -1), "");
    // Eleven pushed values and the table. The peeks at the empty index 12 and the failed tostring
    // pushed nothing.
    EXPECT_EQ(LM::gettop(L), 12);

    // stackType answers from the C++ type alone, without a value. A void* maps to TUSERDATA, even
    // though pushlightuserdata puts a light userdata on the stack.
    EXPECT_EQ(LM::stackType<LM::Unit>(), LUATYPE::TNIL);
    EXPECT_EQ(LM::stackType<void*>(), LUATYPE::TUSERDATA);
    EXPECT_EQ(LM::stackType<std::string>(), LUATYPE::TSTRING);
}

TEST_F(LuaTest, TablesAndTraversal) {
    LM::newtable(L);
    LM::pushstring(L, "k");
    LM::pushstring(L, "v");
    // The table is named by its absolute index 1, which stays right however many keys and values
    // lie above it. settable takes both the key and the value off.
    LM::settable(L, 1);
    LM::pushinteger(L, 7);
    LM::rawseti(L, 1, 1);
    LM::pushstring(L, "k");
    LM::gettable(L, 1);
    EXPECT_EQ(LM::tostring(L, -1), "v");
    LM::pop(L, 1);
    LM::getfield(L, 1, "k");
    EXPECT_EQ(LM::tostring(L, -1), "v");
    LM::pop(L, 1);
    int entries = 0;
    LM::pushnil(L);
    // next needs the previous key on top, so the loop pops the value and leaves the key. The call
    // that finds no further entry takes the key off too, and the stack is back to the table alone.
    while (LM::next(L, 1)) {
        ++entries;
        LM::pop(L, 1);
    }
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(LM::gettop(L), 1);
    // Two entries were counted but the length is 1: it covers the value at key 1, not the one at
    // "k".
    EXPECT_EQ(LM::objlen(L, 1), 1);
}

TEST_F(LuaTest, GlobalPathsAndGlobalCalls) {
    LM::getglobalpath(L, "string.format");
    EXPECT_TRUE(LM::iscfunction(L, -1));
    EXPECT_EQ(LM::gettop(L), 1);
    // Empty parts between dots are skipped, so this looks up "string" and then "nothing" in it.
    // The last part may be missing, which gives nil and no failure.
    LM::getglobalpath(L, "..string..nothing.");
    EXPECT_TRUE(LM::isnil(L, -1));
    LM::settop(L, 0);
    // With no part left after the empty ones are skipped there is nothing to look up, and the name
    // itself is refused with the stack unchanged.
    for (const char* name : {"", ".", "..."}) {
        EXPECT_THROW(LM::getglobalpath(L, name), LM::LuaError) << name;
        EXPECT_EQ(LM::gettop(L), 0);
    }
    // string.format is a function, and indexing one is a Lua error. It must reach the host as an
    // exception, with the values looked up on the way taken off again.
    EXPECT_THROW(LM::getglobalpath(L, "string.format.deeper"), LM::LuaError);
    EXPECT_EQ(LM::gettop(L), 0);

    // The level 0 in error('nope', 0) keeps Lua from putting the chunk's name and line before the
    // text, so the message can be compared exactly. t.bad raises a table, an error value that has
    // no text.
    ASSERT_EQ(run("t = {add = function(a, b) return a + b end, fail = function() error('nope', 0) end,"
                  " bad = function() error({}) end, tbl = function() return {} end}")
                  .status,
              0);
    EXPECT_EQ(LM::callGlobalFunc<int>(L, "t.add", 2, 40), 42);
    EXPECT_EQ(LM::callGlobalFunc<std::string>(L, "string.rep", "ab", 3), "ababab");
    // callGlobalProc drops what the function returns; the sum must not stay on the stack, which
    // the height check at the end would show.
    EXPECT_NO_THROW(LM::callGlobalProc(L, "t.add", 1, 2));
    try {
        LM::callGlobalProc(L, "t.fail");
        ADD_FAILURE() << "no failure";
    } catch (const KoL::UserError& e) {
        // what() wraps the text as "user error (...)", while message(), used below, gives the bare
        // text.
        EXPECT_STREQ(e.what(), "user error (nope)");
    }
    EXPECT_THROW(LM::callGlobalProc(L, "t.bad"), LM::LuaError);
    try {
        LM::callGlobalFunc<int>(L, "t.tbl");
        ADD_FAILURE() << "no failure";
    } catch (const KoL::UserError& e) {
        // The call itself succeeded; the failure is in converting its result, a table where an int
        // was asked for. The unwanted result has to be popped on this path too.
        EXPECT_EQ(e.message(), "Incorrect result type (number expected, got table)");
    }
    EXPECT_EQ(LM::gettop(L), 0);
}

TEST_F(LuaTest, LoadDumpAndLoadFile) {
    ASSERT_EQ(LM::load(L, "return 6 * 7", "=answer"), 0);
    // dump reads the function on top of the stack. Loading its bytes goes through the same load as
    // source text, and running that copy must give 42 again.
    std::string bytes = LM::dump(L);
    EXPECT_FALSE(bytes.empty());
    LM::settop(L, 0);
    ASSERT_EQ(LM::load(L, bytes, "=dumped"), 0);
    ASSERT_EQ(LM::call(L, 0, 1), 0);
    EXPECT_EQ(LM::tointeger(L, -1), 42);
    LM::settop(L, 0);
    LM::pushnil(L);
    // nil is no function, so there is nothing to dump: the answer is an empty text and not an
    // exception.
    EXPECT_EQ(LM::dump(L), "");
    LM::settop(L, 0);

    // 3 is Lua's syntax error. The "=" before the chunk name makes Lua use the rest as it stands,
    // so the message begins with "broken:1:" and not with a quoted piece of source.
    EXPECT_EQ(LM::load(L, "return +", "=broken"), 3);
    EXPECT_NE(LM::tostring(L, -1).find("broken:1:"), std::string::npos) << LM::tostring(L, -1);
    LM::settop(L, 0);

    TestSupport::TempDir dir;
    std::string path = dir.path() + "/chunk.lua";
    // The stream is a temporary, so it is closed and its text written out by the end of this
    // statement, before loadfile opens the same path.
    std::ofstream(path) << "return ...";
    ASSERT_EQ(LM::loadfile(L, path), 0);
    LM::pushstring(L, "arg");
    ASSERT_EQ(LM::call(L, 1, 1), 0);
    EXPECT_EQ(LM::tostring(L, -1), "arg");
    LM::settop(L, 0);
    // A file that cannot be read is an exception of the input/output kind, unlike a syntax error,
    // which comes back as a status with a message on the stack.
    EXPECT_THROW(LM::loadfile(L, dir.path() + "/missing.lua"), KoL::IOError);
}

// Errors the library raises inside plain operations come back as LuaError,
// never as a longjmp through the caller, and leave the stack as it was.
TEST_F(LuaTest, LuaErrorsOfPlainOperationsBecomeHostFailures) {
    // Two tables share one metatable because a table compared with itself is equal without a call
    // of __eq; trap and trap2 are different tables, so the comparison has to ask the metamethod.
    // Every trap raises at level 0 to keep its text exact.
    ASSERT_EQ(run("trap = setmetatable({}, {__index = function() error('index trap', 0) end,"
                  " __newindex = function() error('newindex trap', 0) end,"
                  " __eq = function() error('eq trap', 0) end, __lt = function() error('lt trap', 0) end,"
                  " __concat = function() error('concat trap', 0) end})"
                  " trap2 = setmetatable({}, getmetatable(trap))")
                  .status,
              0);
    struct Case {
        const char* name;
        std::function<void(LuaState)> operation;
        const char* message;
    };
    const Case cases[] = {
        {"getfield through __index", [](LuaState s) { LM::getglobal(s, "trap"); LM::getfield(s, -1, "x"); },
         "index trap"},
        {"settable through __newindex",
         [](LuaState s) {
             LM::getglobal(s, "trap");
             LM::pushstring(s, "k");
             LM::pushstring(s, "v");
             LM::settable(s, -3);
         },
         "newindex trap"},
        {"gettable on nil",
         [](LuaState s) {
             LM::pushnil(s);
             LM::pushstring(s, "k");
             LM::gettable(s, -2);
         },
         "attempt to index a nil value"},
        {"rawset with a nil key",
         [](LuaState s) {
             LM::newtable(s);
             LM::pushnil(s);
             LM::pushstring(s, "v");
             LM::rawset(s, -3);
         },
         "table index is nil"},
        {"next with a foreign key",
         [](LuaState s) {
             LM::newtable(s);
             LM::pushstring(s, "absent");
             LM::next(s, -2);
         },
         "invalid key to 'next'"},
        {"equal through __eq",
         [](LuaState s) {
             LM::getglobal(s, "trap");
             LM::getglobal(s, "trap2");
             LM::equal(s, -1, -2);
         },
         "eq trap"},
        {"lessthan through __lt",
         [](LuaState s) {
             LM::getglobal(s, "trap");
             LM::getglobal(s, "trap2");
             LM::lessthan(s, -1, -2);
         },
         "lt trap"},
        {"concat through __concat",
         [](LuaState s) {
             LM::getglobal(s, "trap");
             LM::pushstring(s, "x");
             LM::concat(s, 2);
         },
         "concat trap"},
        {"concat of a table", [](LuaState s) { LM::newtable(s); LM::pushstring(s, "x"); LM::concat(s, 2); },
         "attempt to concatenate a table value"},
    };
    for (const auto& c : cases) {
        // An operation that failed may leave its operands behind, since the cases push and do not
        // clean up. Each case starts from an empty stack so that its relative indices mean what
        // they say.
        LM::settop(L, 0);
        try {
            c.operation(L);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const LM::LuaError& e) {
            // The whole text is compared: a position or a "user error" wrapping added on the way
            // would fail here.
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
    LM::settop(L, 0);
    // The interpreter is still usable afterwards.
    EXPECT_EQ(run("return 'alive'").values, std::vector<std::string>{"alive"});
}

TEST_F(LuaTest, AFinaliserThatFailsDuringACollectionIsAHostFailure) {
    // newproxy(true) makes a userdata with a metatable of its own, which is what gives the script
    // a finaliser to set. Dropping p makes it garbage, so the collection below runs the failing
    // __gc.
    ASSERT_EQ(run("local p = newproxy(true) getmetatable(p).__gc = function() error('gc trap', 0) end p = nil").status,
              0);
    try {
        LM::gc(L, LM::GCCONTROL::GCCOLLECT, 0);
        ADD_FAILURE() << "no failure";
    } catch (const LM::LuaError& e) {
        EXPECT_STREQ(e.what(), "gc trap");
    }
    // The collector must still answer after a finaliser failed in the middle of its work.
    EXPECT_GT(LM::gc(L, LM::GCCONTROL::GCCOUNT, 0), 0);
}

TEST_F(LuaTest, CheckstackMakesRoomForManyValues) {
    EXPECT_TRUE(LM::checkstack(L, 5000));
    for (int i = 0; i < 5000; ++i) LM::pushinteger(L, i);
    EXPECT_EQ(LM::tointeger(L, -1), 4999);
    LM::settop(L, 0);
    // A size beyond Lua's limit is answered with false and raises nothing, so a host function can
    // report it in its own way, as the one returning many values further down does.
    EXPECT_FALSE(LM::checkstack(L, 1000000));
    EXPECT_EQ(LM::gettop(L), 0);
}

TEST(LuaStateOwner, ClosesOnEveryPathAndMoves) {
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    {
        LM::LuaStateOwner owner;
        LM::pushRawExport(owner, "keep", [resource](LuaState) { return 0; });
        // The closure in the interpreter now holds the one remaining reference, so the weak
        // pointer expires exactly when the interpreter releases the closure.
        resource.reset();
        LM::LuaStateOwner moved(std::move(owner));
        EXPECT_EQ(owner.get(), nullptr);
        // The move handed the open interpreter over without closing it. The emptied owner must
        // then do nothing in its destructor, or the state would be closed twice at the end of this
        // block.
        EXPECT_FALSE(watch.expired());
        try {
            LM::LuaStateOwner inner;
            // Unwinding past an owner has to close its interpreter as well; the leak checker would
            // show one left open.
            throw std::runtime_error("leaving early");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------------------
// Typed host functions

TEST_F(LuaTest, TypedFunctionsReadTextsAndReturnOneValue) {
    LM::registerTyped<LM::ImportText2ToText>(L, "join",
                                             [](const std::string& a, const std::string& b) { return a + "|" + b; });
    std::vector<std::string> printed;
    LM::registerTyped<LM::ImportTextToUnit>(L, "note", [&printed](const std::string& s) { printed.push_back(s); });
    LM::registerTyped<LM::ImportNoneToText>(L, "version", [] { return std::string("2.17b"); });
    LM::registerTyped<LM::ImportText3ToUnit>(L, "three", [&printed](std::string a, std::string b, std::string c) {
        printed.push_back(a + b + c);
    });
    ASSERT_EQ(LM::gettop(L), 0);
    struct Case {
        const char* chunk;
        int status;
        std::vector<std::string> values;
    };
    // Surplus arguments are ignored, and every call gives exactly one value: a function without a
    // result gives nil, so select('#', note('hi')) is 1 and not 0. Arguments are checked from the
    // left, so join(nil, {}) complains about the first although both are wrong. Numbers pass as
    // texts, as in Lua's own functions; booleans and nil do not.
    const Case cases[] = {
        {"return join('a', 'b')", 0, {"a|b"}},
        {"return join(5, 'x')", 0, {"5|x"}},
        {"return select('#', join('a', 'b', 'c')), join('a', 'b', 'c')", 0, {"1", "a|b"}},
        {"return join('a\\0z', 'b')", 0, {"a|b"}},
        {"return select('#', note('hi')), note('there')", 0, {"1", "<nil>"}},
        {"return version(1, 2, 3)", 0, {"2.17b"}},
        {"return three('x', 'y', 'z')", 0, {"<nil>"}},
        {"return join('a')", 2, {"bad argument #2 to '?' (string expected, got no value)"}},
        {"return join(true, 'x')", 2, {"bad argument #1 to '?' (string expected, got boolean)"}},
        {"return join('a', {})", 2, {"bad argument #2 to '?' (string expected, got table)"}},
        {"return join(nil, {})", 2, {"bad argument #1 to '?' (string expected, got nil)"}},
        {"return note()", 2, {"bad argument #1 to '?' (string expected, got no value)"}},
        {"local ok, e = pcall(join, 'a') return ok, e, 'continued'",
         0,
         {"<boolean>", "bad argument #2 to '?' (string expected, got no value)", "continued"}},
    };
    for (const auto& c : cases) {
        Outcome outcome = run(c.chunk);
        EXPECT_EQ(outcome.status, c.status) << c.chunk;
        EXPECT_EQ(outcome.values, c.values) << c.chunk;
    }
    // Just the calls whose arguments passed reached their bodies: note twice and three once. The
    // refused note() added nothing.
    EXPECT_EQ(printed, (std::vector<std::string>{"hi", "there", "xyz"}));
}

TEST_F(LuaTest, TypedFailuresBecomeLuaErrorsWithTheirPrintedTextAndPrintNothing) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> body;
        std::string raised;
    };
    const Case cases[] = {
        {"user error", [](const std::string&) -> std::string { throw KoL::UserError("boom"); }, "user error (boom)"},
        {"plain message", [](const std::string&) -> std::string { throw std::runtime_error("plain"); }, "plain"},
        {"io error", [](const std::string&) -> std::string { throw KoL::IOError("state/x: no such file"); },
         "state/x: no such file"},
        {"connection", [](const std::string&) -> std::string { throw KoL::ConnectionException::notLoggedIn(); },
         "NotLoggedInException"},
        {"not an exception", [](const std::string&) -> std::string { throw 42; }, "unknown failure"},
        {"Lua error inside", [](const std::string&) -> std::string { throw LM::LuaError("from Lua"); }, "from Lua"},
    };
    for (const auto& c : cases) {
        // Each case replaces the global f; the function of the case before becomes garbage and is
        // released by a later collection or the close.
        LM::registerTyped<LM::ImportTextToText>(L, "f", c.body);
        // Both runs must leave the console empty. Raw functions registered through
        // Lua::registerRawFunction differ here: their failures print a line.
        testing::internal::CaptureStdout();
        Outcome uncaught = run("return f('x')");
        // The 'after' shows that the script went on past its pcall with the stack in order.
        Outcome caught = run("local ok, e = pcall(f, 'x') return ok, e, 'after'");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(uncaught.status, 2) << c.name;
        EXPECT_EQ(uncaught.values, std::vector<std::string>{c.raised}) << c.name;
        EXPECT_EQ(caught.status, 0) << c.name;
        EXPECT_EQ(caught.values, (std::vector<std::string>{"<boolean>", c.raised, "after"})) << c.name;
    }
}

TEST_F(LuaTest, ExportsShareOneMetatableAndRefuseForeignCalls) {
    auto f = [] { return std::string("v"); };
    LM::registerExport<LM::ImportNoneToText>(L, "a", f);
    // pushExport leaves the new object on the stack and the test binds it to a global itself;
    // registerExport, above, binds it too. Objects from both ways must share the metatable.
    LM::pushExport<LM::ImportNoneToText>(L, "b", f);
    LM::setglobal(L, "b");
    struct Case {
        const char* chunk;
        std::vector<std::string> values;
    };
    // The cases run in order in one interpreter, so b stays released after its case. The call of a
    // that follows shows that releasing one function leaves the others working, though they share
    // their __gc. A __gc called on a plain number does nothing and returns nothing.
    const Case cases[] = {
        {"return a ~= b, getmetatable(a) == getmetatable(b), type(a)", {"<boolean>", "<boolean>", "userdata"}},
        {"return a ~= b and getmetatable(a) == getmetatable(b) and 'shared'", {"shared"}},
        {"return pcall(getmetatable(a).__call, {}, 1)",
         {"<boolean>", "host function call without a host function"}},
        {"return pcall(getmetatable(a).__call, newproxy(true))",
         {"<boolean>", "host function call without a host function"}},
        {"return getmetatable(a).__gc(42)", {}},
        // Released by hand: a later call is refused and the collector does
        // not release it again.
        {"getmetatable(b).__gc(b) return pcall(b)", {"<boolean>", "host function called after its release"}},
        {"return a()", {"v"}},
    };
    for (const auto& c : cases) {
        Outcome outcome = run(c.chunk);
        EXPECT_EQ(outcome.status, 0) << c.chunk;
        EXPECT_EQ(outcome.values, c.values) << c.chunk;
    }
    LM::getglobal(L, "a");
    LM::getmetatable(L, -1);
    LM::getfield(L, -1, "__gc");
    EXPECT_TRUE(LM::iscfunction(L, -1));
    // The metatable is at -2 now, because __gc was pushed above it.
    LM::getfield(L, -2, "__call");
    EXPECT_EQ(LM::tocfunction(L, -1), &LM::callTrampoline);
    LM::settop(L, 0);
    LM::getfield(L, LM::registryindex, "HostImportedFunction");
    EXPECT_TRUE(LM::istable(L, -1));
}

// An interpreter whose host entries were made ahead looks to its script like
// one that made them with its first host function: the same registry and
// globals, traversed in the same order.
TEST(LuaHostPreparation, APreparedInterpreterEndsUpTheSame) {
    auto f = [] { return std::string("v"); };
    // Builds one interpreter and lists it; the flag decides whether prepareHostFunctions runs and
    // is the one difference between the two. The listing keeps the order pairs gives, which
    // depends on how each table was filled and grew, so equal lists say more than equal sets of
    // keys.
    auto keysInOrder = [&](bool prepared) {
        LM::LuaStateOwner L;
        LM::openlibs(L);
        if (prepared) LM::prepareHostFunctions(L);
        LM::registerExport<LM::ImportNoneToText>(L, "a", f);
        LM::registerExport<LM::ImportNoneToText>(L, "b", f);
        return runChunk(L, R"(
            local names = {}
            for _, t in ipairs({debug.getregistry(), _G}) do
                for k, v in pairs(t) do names[#names + 1] = tostring(type(k) == "string" and k or type(k)) .. ":" .. type(v) end
            end
            return table.concat(names, " "), a()
        )");
    };
    Outcome plain = keysInOrder(false), prepared = keysInOrder(true);
    ASSERT_EQ(plain.status, 0) << (plain.values.empty() ? "" : plain.values[0]);
    EXPECT_EQ(prepared.status, 0);
    EXPECT_EQ(prepared.values, plain.values);
    // Guards the comparison itself: two listings that both missed the registry's entry would be
    // equal too.
    EXPECT_NE(plain.values.at(0).find("HostImportedFunction:table"), std::string::npos) << plain.values.at(0);
}

// Globals made ahead for the host functions, which the registrations then
// fill, give the interpreter the registrations alone would have given it;
// registrations that do not follow the names declared are told apart.
TEST(LuaHostPreparation, DeclaredHostFunctionsEndUpAsRegisteredOnes) {
    auto f = [](std::string v) { return [v] { return v; }; };
    // Runs declaration, registration and check in the order a host does, then lists the tables and
    // calls a, b and last. Each function returns its own name with "!", so a function bound to the
    // wrong global would show in the values.
    auto listing = [&](const std::vector<std::string>& declared, const std::vector<std::string>& registered,
                       bool* bound) {
        LM::LuaStateOwner L;
        LM::openlibs(L);
        LM::prepareHostFunctions(L);
        LM::declareHostFunctions(L, declared);
        for (const auto& name : registered) LM::registerTyped<LM::ImportNoneToText>(L, name, f(name + "!"));
        *bound = LM::declaredHostFunctionsBound(L);
        // More globals are added after the check, so that the listing also covers how the tables
        // grow once the declared entries are filled.
        LM::pushstring(L, "x");
        LM::setglobal(L, "text");
        LM::registerTyped<LM::ImportNoneToText>(L, "last", f("last!"));
        return runChunk(L, R"(
            local names = {}
            for _, t in ipairs({debug.getregistry(), _G}) do
                for k, v in pairs(t) do names[#names + 1] = tostring(type(k) == "string" and k or type(k)) .. ":" .. type(v) end
            end
            return table.concat(names, " "), a(), b(), last()
        )");
    };
    bool bound = false;
    // The baseline declares nothing. With no names outstanding the check counts as met, which is
    // why bound is true here as well.
    Outcome plain = listing({}, {"a", "b"}, &bound);
    ASSERT_EQ(plain.status, 0) << (plain.values.empty() ? "" : plain.values[0]);
    EXPECT_TRUE(bound);
    EXPECT_EQ(plain.values.at(1), "a!");
    EXPECT_EQ(listing({"a", "b"}, {"a", "b"}, &bound).values, plain.values);
    EXPECT_TRUE(bound);

    struct Case {
        const char* name;
        std::vector<std::string> declared, registered;
    };
    // Three ways to part from the declaration: the right names in another order, a declared name
    // that is not registered, and a registered name that was not declared.
    for (const Case& c : {Case{"another order", {"b", "a"}, {"a", "b"}}, Case{"one left over", {"a", "b", "c"}, {"a", "b"}},
                          Case{"another name", {"a", "c"}, {"a", "b"}}}) {
        SCOPED_TRACE(c.name);
        Outcome other = listing(c.declared, c.registered, &bound);
        EXPECT_FALSE(bound);
        // What was registered still works; only the interpreter is not the same.
        ASSERT_EQ(other.status, 0) << (other.values.empty() ? "" : other.values[0]);
        EXPECT_EQ(other.values.at(1), "a!");
        EXPECT_EQ(other.values.at(2), "b!");
    }
}

// A declaration that runs out of memory part-way fails, and keeps the
// globals it made declared: they are not the run's own, so the interpreter
// is not fit to run.
TEST(LuaHostPreparation, ADeclarationThatRunsOutOfMemoryLeavesTheInterpreterUnfit) {
    LM::LuaStateOwner L;
    LM::openlibs(L);
    std::vector<std::string> names;
    for (int i = 0; i < 100000; ++i) names.push_back("f" + std::to_string(i));
    // One MiB is far too little for 100000 globals, while the 30 seconds leave the time bound out
    // of it, so it is memory that ends the declaration.
    LM::armBounds(L, {30, 1});
    EXPECT_THROW(LM::declareHostFunctions(L, names), LM::LuaError);
    LM::disarmBounds(L);
    EXPECT_FALSE(LM::declaredHostFunctionsBound(L));
    // The first name was made before the memory ran out and the last was not reached, so the
    // globals really stop part-way.
    EXPECT_EQ(runChunk(L, "return type(f0), type(f99999)").values, (std::vector<std::string>{"userdata", "nil"}));
}

// A script can give the host functions' metatable to a userdata of its own
// (debug.setmetatable); its "__call" and "__gc" then reach the host with a
// block the host never made, which must be refused without reading it.
TEST_F(LuaTest, AForeignUserdataWithTheHostMetatableIsRefusedUnread) {
    LM::registerTyped<LM::ImportNoneToText>(L, "f", [] { return std::string("v"); });
    const std::string refused = "host function call without a host function";
    struct Case {
        const char* name;
        const char* chunk;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"a call of an empty proxy",
         "local u = newproxy(false) debug.setmetatable(u, getmetatable(f)) return pcall(u)",
         {"<boolean>", refused}},
        // The file keeps its own metatable back, so that it is closed as usual.
        {"a call of an open file",
         "local u = io.tmpfile() local own = getmetatable(u) debug.setmetatable(u, getmetatable(f))"
         " local r = {pcall(u, 1)} debug.setmetatable(u, own) u:close() return unpack(r)",
         {"<boolean>", refused}},
        {"a finaliser called on an open file, which stays usable",
         "local u = io.tmpfile() local own = getmetatable(u) debug.setmetatable(u, getmetatable(f))"
         " getmetatable(f).__gc(u) debug.setmetatable(u, own) u:write('kept') u:seek('set')"
         " local text = u:read('*a') u:close() return text",
         {"kept"}},
        {"the collector finalising dropped proxies",
         "for i = 1, 20 do debug.setmetatable(newproxy(false), getmetatable(f)) end"
         " collectgarbage('collect') return f()",
         {"v"}},
        // Still reachable when the interpreter closes: the close finalises it.
        {"a proxy kept until the close", "kept = newproxy(false) debug.setmetatable(kept, getmetatable(f))", {}},
    };
    for (const auto& c : cases) {
        Outcome outcome = run(c.chunk);
        EXPECT_EQ(outcome.status, 0) << c.name;
        EXPECT_EQ(outcome.values, c.values) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Bounds on a running script

TEST_F(LuaTest, BoundsStopLuaCodeAndNeverUnwindHostCode) {
    std::string hostSaw;
    auto sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    LM::registerTyped<LM::ImportNoneToText>(L, "fetch", [this, sleep] {
        // Takes the sleep out of the script's time for as long as this object lives; the function
        // below it sleeps equally long without one and is charged for it.
        LM::OutsideWait waiting(L);
        sleep();
        return std::string("fetched");
    });
    LM::registerTyped<LM::ImportNoneToText>(L, "slow", [sleep] {
        sleep();
        return std::string("slept");
    });
    LM::registerTyped<LM::ImportTextToText>(L, "grow", [this, &hostSaw](const std::string& size) {
        try {
            LM::pushstring(L, std::string(std::stoul(size), 'g'));
            LM::pop(L, 1);
            return std::string("pushed");
        } catch (const LM::LuaError& e) {
            hostSaw = e.what();
            // Passed on after a look: the host function gets the failure as an exception and its
            // caller in Lua gets it as an error.
            throw;
        }
    });
    const std::string tooLong = "script stopped: it ran for more than 0.1 s in its own code";
    // A wait outside the interpreter is not the script's time, and its end
    // starts the script's clock again.
    LM::armBounds(L, {0.1, 8});
    // Two waits of 300 ms pass under a bound of 0.1 s, since neither counts.
    EXPECT_EQ(run("return fetch() .. fetch()").values, std::vector<std::string>{"fetchedfetched"});
    EXPECT_EQ(LM::disarmBounds(L), std::nullopt);
    // Time in any other host function is the script's: the next host call
    // does not run. The stop is the library's memory error, which nothing
    // in the script sees as anything else.
    LM::armBounds(L, {0.1, 8});
    // The first call alone takes 300 ms of the 100 ms allowed, so the script is stopped before the
    // second can return "slept".
    Outcome slept = run("slow() return slow()");
    EXPECT_EQ(slept.status, 4);
    EXPECT_EQ(slept.values, std::vector<std::string>{"not enough memory"});
    EXPECT_EQ(LM::disarmBounds(L), tooLong);
    LM::armBounds(L, {0.1, 8});
    Outcome spun = run("while true do end");
    EXPECT_EQ(spun.status, 4);
    EXPECT_EQ(spun.values, std::vector<std::string>{"not enough memory"});
    EXPECT_EQ(LM::disarmBounds(L), tooLong);

    // Past the cap, the host's push fails as a LuaError in the host.
    LM::armBounds(L, {30, 8});
    EXPECT_EQ(run("return grow('1000')").values, std::vector<std::string>{"pushed"});
    // 20000000 bytes are about 19 MiB, past the cap of 8 MiB in a single push, while the 1000
    // bytes before fitted easily.
    Outcome grown = run("return pcall(grow, '20000000')");
    EXPECT_EQ(hostSaw, "not enough memory");
    // The script's pcall gets the failure, unless the stop that follows it
    // comes first (the bounds' watcher runs beside the script): either way
    // the run ends on the memory error and is past its cap.
    ASSERT_FALSE(grown.values.empty());
    // The last value is looked at because the two endings differ in number: pcall returns false
    // and the message, a stop leaves just the message.
    EXPECT_EQ(grown.values.back(), "not enough memory");
    EXPECT_EQ(LM::disarmBounds(L), "script stopped: it used more than 8 MiB of memory");

    // Disarmed after a run that kept within its bounds, nothing is bounded
    // any more (a stopped run's interpreter grows no more, by design).
    LM::armBounds(L, {30, 8});
    EXPECT_EQ(LM::disarmBounds(L), std::nullopt);
    // Disarming twice is allowed, and the second call has no reason to report.
    EXPECT_EQ(LM::disarmBounds(L), std::nullopt);
    EXPECT_EQ(run("return grow('20000000')").values, std::vector<std::string>{"pushed"});
}

// The cap counts what the interpreter holds now: memory freed is given back
// to the count, and a block grown in place by reallocation counts at its new
// size, so neither a long run that keeps little nor one growing table slips
// past it.
TEST_F(LuaTest, TheMemoryCapCountsWhatIsHeldNowAndEveryReallocation) {
    struct Case {
        const char* name;
        const char* chunk;
        std::optional<std::string> stopped;
    };
    // The first case turns over more than 100 MiB under a cap of 16 but holds a few at a time; the
    // number added at the end makes each string a new one. In the last case the pieces are one and
    // the same string of 20 bytes, yet their concatenation would need 20 MB.
    const std::vector<Case> cases = {
        {"a 1 MB string made and dropped 100 times",
         "for i = 1, 100 do local s = string.rep('x', 1024 * 1024 - 1) .. i; s = nil; collectgarbage() end "
         "return 'done'",
         std::nullopt},
        {"one array filled to 10^7 numbers", "local t = {} for i = 1, 1e7 do t[i] = i end return 'done'",
         "script stopped: it used more than 16 MiB of memory"},
        {"one buffer grown by concatenation", "local t = {} for i = 1, 1e6 do t[#t + 1] = 'abcdefghijklmnopqrst' end "
         "return table.concat(t)",
         "script stopped: it used more than 16 MiB of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LM::armBounds(L, {30, 16});
        Outcome outcome = run(c.chunk);
        EXPECT_EQ(LM::disarmBounds(L), c.stopped);
        if (!c.stopped) {
            EXPECT_EQ(outcome.values, std::vector<std::string>{"done"});
        }
        // Clears away what the case left, so that the next one starts with little held and not
        // near its cap.
        LM::gc(L, LM::GCCONTROL::GCCOLLECT, 0);
    }
}

// The program's stop reaches a script wherever it runs: its own code, a
// loop around a host function, one long match, a huge repetition, and the
// handler or hook it would hide in. Each ends long before its time bound.
TEST(LuaBoundsStop, TheStopReachesAScriptWhateverItDoes) {
    TestSupport::Watchdog watchdog("scripts that should stop", std::chrono::seconds(40));
    const char* const scripts[] = {
        "while true do end",
        "while true do cheap() end",
        "local s = ('a'):rep(5000) return s:match('(.-)(.-)(.-)(.-)b')",
        "return #string.rep('ab', 2^31 - 1)",
        "xpcall(function() while true do end end, function() while true do end end)",
        "while true do pcall(function() while true do cheap() end end) end",
        "coroutine.wrap(function() while true do end end)()",
        "debug.sethook() while true do end",
        "table.sort({3, 1, 2}, function(a, b) while true do end end)",
    };
    for (const char* source : scripts) {
        SCOPED_TRACE(source);
        LM::LuaStateOwner L;
        LM::openBoundedLibs(L);
        LM::registerTyped<LM::ImportNoneToText>(L, "cheap", [] { return std::string("x"); });
        // Loaded before the bounds are armed, so a source that does not parse fails here and is
        // not taken for a stop.
        ASSERT_EQ(LM::loadstring(L, source), 0);
        std::atomic<bool> stopping{false};
        // The flag must outlive the armed bounds, which look at it through this pointer. The time
        // bound of 30 s lies far beyond the stop at 100 ms, so an end within 10 s is not the
        // clock's doing.
        LM::armBounds(L, {30, 1024, &stopping});
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopping = true;
        });
        auto start = std::chrono::steady_clock::now();
        int status = LM::pcall(L, 0, LM::multret, 0);
        auto took = std::chrono::steady_clock::now() - start;
        // Joined before any check that could leave the test, and before the flag it writes to goes
        // out of scope. A thread destroyed while still joinable would end the whole test program.
        stopper.join();
        EXPECT_EQ(LM::disarmBounds(L), "script stopped: tarnwick is stopping");
        EXPECT_NE(status, 0);
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    // A stop asked for before the run stops its first instruction.
    LM::LuaStateOwner L;
    LM::openBoundedLibs(L);
    bool ran = false;
    LM::registerTyped<LM::ImportNoneToUnit>(L, "mark", [&ran] { ran = true; });
    std::atomic<bool> stopped{true};
    ASSERT_EQ(LM::loadstring(L, "local t = {} mark()"), 0);
    LM::armBounds(L, {30, 1024, &stopped});
    EXPECT_EQ(LM::pcall(L, 0, 0, 0), 4);
    EXPECT_EQ(LM::disarmBounds(L), "script stopped: tarnwick is stopping");
    // The host function is the last thing the chunk does; had the script run at all far, it would
    // have been called.
    EXPECT_FALSE(ran);
}

// What a script could try to get out of its time bound, or to end the
// program: none of it works, and each ends as the bound says; os.exit ends
// the run, not the program.
TEST(LuaBoundsStop, AScriptCannotTakeItsBoundsOff) {
    TestSupport::Watchdog watchdog("scripts that should end at their time bound", std::chrono::seconds(40));
    const std::string tooLong = "script stopped: it ran for more than 0.2 s in its own code";
    const std::string exited = "script stopped: it called os.exit, which would end tarnwick for every session";
    // Each script is paired with the reason it must end with. They clear or replace the hook, from
    // the main thread or from a coroutine, loop in an error handler, catch errors for ever, or
    // call os.exit. In the last one the pcall must not let the script go on to its return.
    const std::pair<const char*, std::string> scripts[] = {
        {"debug.sethook() while true do end", tooLong},
        {"debug.sethook(function() end, '', 2^31 - 1) while true do end", tooLong},
        {"local n = 0 debug.sethook(function() n = n + 1 end, 'crl', 1)\nwhile true do end", tooLong},
        {"local co = coroutine.create(function() debug.sethook() while true do end end) coroutine.resume(co)",
         tooLong},
        {"debug.sethook(coroutine.running(), nil) while true do end", tooLong},
        {"xpcall(function() while true do end end, function() while true do end end)", tooLong},
        {"xpcall(function() error('x') end, function() while true do end end)", tooLong},
        {"while true do local ok = pcall(error) end", tooLong},
        {"os.exit(3)", exited},
        {"pcall(os.exit, 0) return 'went on'", exited},
    };
    for (const auto& [source, reason] : scripts) {
        SCOPED_TRACE(source);
        LM::LuaStateOwner L;
        LM::openBoundedLibs(L);
        ASSERT_EQ(LM::loadstring(L, source), 0);
        LM::armBounds(L, {0.2, 64});
        auto start = std::chrono::steady_clock::now();
        int status = LM::pcall(L, 0, LM::multret, 0);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(LM::disarmBounds(L), reason);
        // The memory error in every case, also where the script wraps its loop in pcall, xpcall or
        // a coroutine and would have caught an ordinary error.
        EXPECT_EQ(status, 4);
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

// A stop leaves where the script was, as the run's traceback would.
TEST(LuaBoundsStop, AStopKeepsWhereTheScriptWas) {
    TestSupport::Watchdog watchdog("a script that should end at its time bound", std::chrono::seconds(20));
    LM::LuaStateOwner L;
    LM::openBoundedLibs(L);
    // One function to a line, so the traceback's line numbers name the frames: spin at 1, outer at
    // 2, the main chunk at 3. The calls are not written as "return spin()", which would be a tail
    // call and lose the caller's frame.
    ASSERT_EQ(LM::loadstring(L, "local function spin() while true do end end\nlocal function outer() spin() end\nouter()"),
              0);
    LM::armBounds(L, {0.1, 64});
    EXPECT_EQ(LM::pcall(L, 0, 0, 0), 4);
    LM::disarmBounds(L);
    // Asked for after the run has ended and the bounds are off: the place was recorded at the
    // stop, since the stack it describes is gone by now.
    std::string traceback = LM::stopTraceback(L);
    // rfind with position 0 finds the text at the very start or not at all, so this is a test for
    // a prefix. The innermost function comes first.
    EXPECT_EQ(traceback.rfind("\nstack traceback:\n\t[string \"local function spin() while true do end end...\"]:1: in "
                              "function 'spin'",
                              0),
              0u)
        << traceback;
    EXPECT_NE(traceback.find(":2: in function 'outer'"), std::string::npos) << traceback;
    EXPECT_NE(traceback.find(":3: in main chunk"), std::string::npos) << traceback;
}

// The CPU time of the calling thread, in seconds: what a call cost, however
// busy the machine is.
double threadSeconds() {
    // Counts the calling thread alone, so the script must run on the thread that asks; the bounds'
    // watcher and the stopping threads do not add to it.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A library call that only allocates runs no instruction of the script's for
// the bounds' hook to stop at: a parse of a million constants, one
// concatenation of a large table. The time bound and the program's stop
// reach it all the same, long before it would return by itself.
TEST(LuaBoundsStop, ALibraryCallThatOnlyAllocatesEndsAtTheBounds) {
    TestSupport::Watchdog watchdog("library calls that should end at their bounds", std::chrono::seconds(50));
    // Five functions of 200000 string constants each (a function holds at
    // most 2^18 of them).
    std::string source = "return ";
    for (int f = 0; f < 5; ++f) {
        source += "function() return {";
        // The function's number in each constant keeps the five sets apart: '0k7' and '1k7' are
        // different strings, so the parser has to allocate a million of them and cannot reuse
        // earlier ones.
        for (int i = 0; i < 200000; ++i) source += "'" + std::to_string(f) + "k" + std::to_string(i) + "',";
        source += "} end,";
    }
    // Removes the comma after the last function, which would be a syntax error in a return list.
    // The commas that end the table constructors are allowed.
    source.pop_back();
    struct Case {
        const char* name;
        const char* setUp;  // run before the bounds, so it is not the call's time
        const char* call;
    };
    // The second case joins 15000 pieces of about 3.7 KB each, some 56 MB, picked from 16 strings
    // in a scattered but repeatable order. Its t is a global, because the call is a separate chunk
    // and would not see a local.
    const Case cases[] = {
        {"a chunk of a million constants", "", "return loadstring(source)"},
        {"one concatenation of a large table",
         "local w = {} for i = 1, 16 do w[i] = ('w'):rep(2900 + 97 * i) .. i end local x = 12345 t = {} "
         "for i = 1, 15000 do x = (x * 1103515245 + 12345) % 2147483648 t[i] = w[math.floor(x / 65536) % 16 + 1] end",
         "return #table.concat(t, ', ')"},
    };
    // A fresh interpreter with the case set up.
    auto prepared = [&source](const Case& c) {
        auto L = std::make_unique<LM::LuaStateOwner>();
        LM::openBoundedLibs(*L);
        LM::pushstring(*L, source);
        LM::setglobal(*L, "source");
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(runChunk(*L, c.setUp).status, 0);
        // Clears the garbage of the setup, so that collecting it does not count as time of the
        // measured call.
        LM::gc(*L, LM::GCCONTROL::GCCOLLECT, 0);
        return L;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cost of the call without bounds on this machine, to which the bounded runs are
        // compared. Its interpreter is closed at the end of the block, before they start.
        double alone;
        {
            auto L = prepared(c);
            double start = threadSeconds();
            ASSERT_EQ(runChunk(*L, c.call).status, 0);
            alone = threadSeconds() - start;
        }
        for (bool stop : {false, true}) {
            SCOPED_TRACE(stop ? "stopped" : "at the time bound");
            auto L = prepared(c);
            std::atomic<bool> stopping{false};
            // One bound at a time: with the stop under test the clock is set out of reach at 30 s,
            // otherwise the flag stays false and the clock has 50 ms.
            LM::armBounds(*L, {stop ? 30.0 : 0.05, 1024, &stopping});
            std::thread stopper;
            if (stop)
                stopper = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    stopping = true;
                });
            double start = threadSeconds();
            runChunk(*L, c.call);
            double bounded = threadSeconds() - start;
            // Comes before the check below, so that the thread has finished with the flag before
            // it goes away. In the run without a stop no thread was started, and joining it would
            // throw.
            if (stopper.joinable()) stopper.join();
            EXPECT_EQ(LM::disarmBounds(*L), stop ? "script stopped: tarnwick is stopping"
                                                 : "script stopped: it ran for more than 0.05 s in its own code");
            // In CPU time, which a busy machine does not stretch: the bounded
            // call ran for its 50 ms at most, and up to the next look at the
            // bounds (a concatenation allocates once in some 10 KB).
            EXPECT_LT(bounded, alone / 2) << "the call alone took " << alone << " s";
        }
    }
}

// Memory the host keeps for a script counts against its bound.
TEST(LuaBoundsStop, HostMemoryCountsAgainstTheBound) {
    LM::LuaStateOwner L;
    LM::openBoundedLibs(L);
    std::size_t kept = 0;
    // Charges first and counts second: if the charge fails, the text is not added to kept. What
    // kept holds at the end is therefore what the bound let through.
    LM::registerTyped<LM::ImportTextToUnit>(L, "keep", [&L, &kept](const std::string& text) {
        LM::chargeHostMemory(L, static_cast<std::ptrdiff_t>(text.size()));
        kept += text.size();
    });
    LM::armBounds(L, {30, 16});
    // Asks for 100 charges of 1 MiB under a bound of 16 MiB. The pcall around each charge must not
    // let the loop run to its end, hence the memory error as status and no 'went on'.
    Outcome filled = runChunk(L, "local s = ('x'):rep(2^20) for i = 1, 100 do pcall(keep, s) end return 'went on'");
    EXPECT_EQ(filled.status, 4);
    EXPECT_EQ(LM::disarmBounds(L), "script stopped: it used more than 16 MiB of memory");
    // Below the full 16 MiB, because the interpreter's own memory, with the 1 MiB string in it,
    // counts too. The lower limit shows that the charges are not counted twice over, which would
    // end the run at about half.
    EXPECT_LT(kept, std::size_t(16) << 20);
    EXPECT_GT(kept, std::size_t(8) << 20);
}

// ---------------------------------------------------------------------------
// Finalisers and lifetimes (checked by AddressSanitizer in the test build)

TEST(LuaHostFunctionLifetime, FinaliserReleasesEachClosureOnce) {
    // Every closure holds a copy of this token, so its use count, which the functions return to
    // the script, is the number of closures still alive.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        LM::LuaStateOwner L;
        LM::openlibs(L);
        for (const char* name : {"one", "two", "three"}) {
            LM::registerTyped<LM::ImportNoneToText>(L, name, [token] { return std::to_string(token.use_count()); });
        }
        // Drops the test's own reference: three closures are left and the count reads "3".
        token.reset();
        EXPECT_EQ(runChunk(L, "return one()").values, std::vector<std::string>{"3"});
        // An unreachable one is released by a collection, before the close.
        ASSERT_EQ(runChunk(L, "two = nil collectgarbage('collect') return one()").values,
                  std::vector<std::string>{"2"});
        // Released by hand while the global one still refers to it, which leaves the token with
        // three's copy alone. The close finalises that object again and must not release its
        // closure a second time.
        ASSERT_EQ(runChunk(L, "getmetatable(one).__gc(one) collectgarbage('collect') return three()").values,
                  std::vector<std::string>{"1"});
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST_F(LuaTest, AFunctionCollectedDuringItsOwnCallStaysAliveUntilItReturns) {
    auto text = std::make_shared<std::string>("still here");
    // The collection inside the call may finalise the very object being called. If that destroyed
    // the closure, the captured text would be gone before it is pushed, as the test gives up its
    // own reference.
    LM::pushRawExport(L, "self", [text](LuaState s) {
        // The script dropped its last reference before the call.
        LM::gc(s, LM::GCCONTROL::GCCOLLECT, 0);
        LM::pushstring(s, *text);
        return 1;
    });
    LM::setglobal(L, "hf");
    text.reset();
    // take clears the global before it returns the function, so by the time of the call no
    // variable of the script refers to it.
    Outcome outcome = run("local function take() local f = hf hf = nil return f end return take()()");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.values, std::vector<std::string>{"still here"});
}

// A host function that calls back into Lua holds objects with destructors;
// a Lua error in the nested call must reach it as a status, not a longjmp.
TEST_F(LuaTest, NestedHostCallsUnwindCleanly) {
    LM::registerTyped<LM::ImportTextToText>(L, "inner", [](const std::string& s) -> std::string {
        if (s == "fail") throw KoL::UserError("inner failed");
        return "<" + s + ">";
    });
    // A raw function returns the number of results it pushed, or -1 with the error value on top of
    // the stack. Here the nested pcall's status is turned into such an error by hand.
    LM::pushRawExport(L, "outer", [](LuaState s) {
        std::vector<std::string> held(3, std::string(100, 'x'));  // leaks if skipped
        // A copy taken before the nested call: it belongs to the host and does not depend on what
        // Lua later does with the stack slot.
        std::string argument = LM::tostring(s, 1);
        LM::getglobal(s, "callback");
        LM::pushstring(s, argument);
        if (LM::pcall(s, 1, 1, 0) != 0) {
            LM::pushstring(s, "outer saw: " + LM::tostring(s, -1));
            return -1;
        }
        LM::pushstring(s, LM::tostring(s, -1) + held.front().substr(0, 1));
        return 1;
    });
    LM::setglobal(L, "outer");
    ASSERT_EQ(run("function callback(s) return inner(s) end").status, 0);
    // inner gives "<ok>", and outer adds the first letter of a string it held across the nested
    // call, which shows that its objects were still alive after it.
    EXPECT_EQ(run("return outer('ok')").values, std::vector<std::string>{"<ok>x"});
    Outcome failed = run("return outer('fail')");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.values, std::vector<std::string>{"outer saw: user error (inner failed)"});

    // A metamethod error inside a host function's table access.
    LM::pushRawExport(L, "reader", [](LuaState s) {
        std::string key(64, 'k');
        LM::pushstring(s, key);
        // The failing __index leaves this call as an exception, so key is destroyed on the way out
        // before the script's pcall receives "deep".
        LM::gettable(s, 1);
        return 1;
    });
    LM::setglobal(L, "reader");
    Outcome trapped = run("return pcall(reader, setmetatable({}, {__index = function() error('deep', 0) end}))");
    EXPECT_EQ(trapped.values, (std::vector<std::string>{"<boolean>", "deep"}));
}

TEST_F(LuaTest, DeepRecursionThroughHostFunctionsEndsInALuaError) {
    // down and step call each other, so each level of the script's recursion also nests a host
    // call on the C stack, which a Lua-side limit has to end in time.
    LM::registerTyped<LM::ImportTextToText>(L, "down", [this](const std::string& n) {
        return LM::callGlobalFunc<std::string>(L, "step", n);
    });
    ASSERT_EQ(run("function step(n) n = tonumber(n) if n == 0 then return 'bottom' end return down(n - 1) end").status,
              0);
    EXPECT_EQ(run("return step(40)").values, std::vector<std::string>{"bottom"});
    Outcome tooDeep = run("return step(100000)");
    // An ordinary runtime error with its message as the one value, carried out through all the
    // host functions in between.
    EXPECT_EQ(tooDeep.status, 2);
    ASSERT_EQ(tooDeep.values.size(), 1u);
    EXPECT_NE(tooDeep.values[0].find("stack overflow"), std::string::npos) << tooDeep.values[0];
    // The levels given up by the failed run must be given back; otherwise even three would be too
    // many now.
    EXPECT_EQ(run("return step(3)").values, std::vector<std::string>{"bottom"});
}

TEST_F(LuaTest, RawFunctionsReturnManyValuesAfterCheckstack) {
    LM::pushRawExport(L, "many", [](LuaState s) {
        int n = LM::tointeger(s, 1);
        // Lua guarantees a function just a small number of free slots, so pushing n values needs
        // room asked for first. 3000 are granted; 100000 are not, and the function reports that as
        // its own error.
        if (!LM::checkstack(s, n)) {
            LM::pushstring(s, "no room");
            return -1;
        }
        for (int i = 1; i <= n; ++i) LM::pushinteger(s, i);
        return n;
    });
    LM::setglobal(L, "many");
    EXPECT_EQ(run("local t = {many(3000)} return #t, t[3000]").values, (std::vector<std::string>{"3000", "3000"}));
    EXPECT_EQ(run("return pcall(many, 100000)").values, (std::vector<std::string>{"<boolean>", "no room"}));
}

TEST_F(LuaTest, ArgErrorLeavesTheLibraryMessage) {
    // The -1 is what a raw function returns for an error, so it can return argError's result
    // directly. Called outside any function, there is no name to show and Lua prints '?'.
    EXPECT_EQ(LM::argError(L, 3, "number expected, got nil"), -1);
    EXPECT_EQ(LM::tostring(L, -1), "bad argument #3 to '?' (number expected, got nil)");
}

TEST_F(LuaTest, RuntimeCEntries) {
    auto counter = std::make_shared<int>(0);
    // Gives a closure with state the form of a plain C function pointer, which can be registered
    // like any C function. Lua does not own it, so the host has to free it.
    LM::LuaCFunction entry = LM::makeCFunction([counter](LuaState s) {
        ++*counter;
        LM::pushinteger(s, *counter);
        return 1;
    });
    LM::LuaCFunction failing = LM::makeExportCFunction<LM::ImportTextToText>(
        [](const std::string& s) -> std::string { throw KoL::UserError(s); });
    LM::luaRegister(L, "counted", entry);
    LM::luaRegister(L, "failing", failing);
    EXPECT_EQ(run("counted() return counted()").values, std::vector<std::string>{"2"});
    EXPECT_EQ(run("return pcall(failing, 'why')").values, (std::vector<std::string>{"<boolean>", "user error (why)"}));
    // Freed while the globals counted and failing still hold the pointers, so the script can go on
    // calling them.
    LM::freeCFunction(entry);
    LM::freeCFunction(failing);
    // The test's own reference is the last one, so freeing the entry destroyed its closure. The
    // pointer has to stay callable nevertheless and answer with an error.
    EXPECT_EQ(counter.use_count(), 1);
    EXPECT_EQ(run("return pcall(counted)").values,
              (std::vector<std::string>{"<boolean>", "C entry called after its release"}));
}

// ---------------------------------------------------------------------------
// Raw registration: Lua-log lines and console lines

class RawRegistrationTest : public LuaTest {
protected:
    // The log file appears in the current directory, so that is moved to the temporary one before
    // the writer starts; the other way round the log could land beside the test's own files.
    void SetUp() override {
        LuaTest::SetUp();
        oldCwd_ = fs::current_path();
        fs::current_path(dir_.path());
        LogWriter::startLogWriter(channel_);
    }
    void TearDown() override {
        // The writer finishes its queue while the temporary directory is still current, and the
        // old directory is restored after that.
        LogWriter::drainLogChannel(channel_, std::chrono::seconds(10));
        fs::current_path(oldCwd_);
    }
    // The messages of lua-log.txt, without their "[    0.0ms] " prefix.
    std::vector<std::string> luaLog() {
        // Lines are written by the channel's writer, so the file is complete once the channel has
        // been drained.
        EXPECT_TRUE(LogWriter::drainLogChannel(channel_, std::chrono::seconds(10)));
        std::vector<std::string> messages;
        for (const auto& line : readLines(dir_.path() + "/lua-log.txt")) {
            auto end = line.find("ms] ");
            // The marker "ms] " is four characters long, so the message begins four after its
            // start: "[    0.0ms] runluafunction pair" gives "runluafunction pair". A line without
            // the marker is kept and shown as malformed, so that it fails the comparison.
            messages.push_back(end == std::string::npos ? "<malformed: " + line + ">" : line.substr(end + 4));
        }
        return messages;
    }

    TestSupport::TempDir dir_;
    fs::path oldCwd_;
    std::shared_ptr<KoL::LogChannel> channel_ = std::make_shared<KoL::LogChannel>();
    // Made from channel_ and so declared after it, since members are initialised in the order of
    // their declaration.
    KoL::RefType ref_ = KoL::RefType::logOnly(channel_);
};

TEST_F(RawRegistrationTest, SuccessLogsTheCallAndFailuresPrintAndRaise) {
    Lua::registerRawFunction(L, ref_, "pair", [](LuaState s) {
        LM::pushstring(s, "first");
        LM::pushinteger(s, 2);
        return 2;
    });
    Lua::registerRawFunction(L, ref_, "broken", [](LuaState s) -> int {
        std::string lost(200, 'y');  // leaks if skipped
        // The failure that follows must hand the script its error alone: the 200 letters below it
        // on the stack are not among the values the cases expect.
        LM::pushstring(s, lost);     // left under the error
        throw KoL::UserError("bad " + LM::tostring(s, 1));
    });
    Lua::registerRawFunction(L, ref_, "odd", [](LuaState) -> int { throw 7; });
    Lua::registerRawFunction(L, ref_, "selfreport", [](LuaState s) {
        LM::pushstring(s, "reported on the stack");
        return -1;
    });
    ASSERT_EQ(LM::gettop(L), 0);

    testing::internal::CaptureStdout();
    Outcome ok = run("return pair()");
    std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok.values, (std::vector<std::string>{"first", "2"}));
    EXPECT_EQ(quiet, "");

    struct Case {
        const char* chunk;
        int status;
        std::vector<std::string> values;
        std::string console;
    };
    // Every failure prints its line whether or not the script catches it, and in the same form for
    // an exception, a thrown value that is no exception, and a -1 with the error on the stack.
    const Case cases[] = {
        {"return broken('input')", 2, {"user error (bad input)"}, "lua error: user error (bad input)\n"},
        {"local ok, e = pcall(broken, 'x') return ok, e, 'continued'",
         0,
         {"<boolean>", "user error (bad x)", "continued"},
         "lua error: user error (bad x)\n"},
        {"return pcall(odd)", 0, {"<boolean>", "unknown failure"}, "lua error: unknown failure\n"},
        {"return pcall(selfreport)",
         0,
         {"<boolean>", "reported on the stack"},
         "lua error: reported on the stack\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        Outcome outcome = run(c.chunk);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.chunk;
        EXPECT_EQ(outcome.status, c.status) << c.chunk;
        EXPECT_EQ(outcome.values, c.values) << c.chunk;
    }
    // Only the successful call is logged; a typed function logs nothing.
    LM::registerTyped<LM::ImportNoneToText>(L, "typed", [] { return std::string("t"); });
    EXPECT_EQ(run("pair() typed() return 1").status, 0);
    // One line from the first run of pair and one from the run just above. The failed calls
    // between them and the typed function left none.
    EXPECT_EQ(luaLog(), (std::vector<std::string>{"runluafunction pair", "runluafunction pair"}));
}

}  // namespace
