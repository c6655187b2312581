#include "Scripting/LuaPatterns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Scripting/LuaModded.h"
#include "support/Watchdog.h"

namespace {

namespace LM = Scripting::LuaModded;

// What a chunk gave, as one text: its status and each value with its type.
std::string outcome(LM::LuaState L, const std::string& source) {
    int base = LM::gettop(L);
    int status = LM::loadstring(L, source);
    if (status == 0) status = LM::pcall(L, 0, LM::multret, 0);
    std::string shown = std::to_string(status);
    for (int i = base + 1; i <= LM::gettop(L); ++i) {
        LM::LUATYPE type = LM::luaTypeAt(L, i);
        shown += " | " + LM::luaTypename(L, type) + ":";
        // Every byte, NULs too: a position of the string is part of it.
        if (type == LM::LUATYPE::TSTRING || type == LM::LUATYPE::TNUMBER) {
            LM::pushvalue(L, i);
            LM::getglobal(L, "string");
            LM::getfield(L, -1, "format");
            LM::pushstring(L, "%q");
            LM::pushvalue(L, -4);
            LM::pcall(L, 2, 1, 0);
            shown += LM::tostring(L, -1);
            LM::pop(L, 3);
        }
    }
    LM::settop(L, base);
    return shown;
}

// The library's own string functions, and the ones scripts get.
struct Interpreters {
    LM::LuaStateOwner library, bounded;
    Interpreters() {
        LM::openlibs(library);
        LM::openBoundedLibs(bounded);
    }
};

// Each chunk gives the same in both.
void expectSame(Interpreters& both, const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(outcome(both.bounded, chunk), outcome(both.library, chunk));
    }
}

// A protected call of f with the arguments, every result packed with its
// count (nils among them), or the error.
std::string call(const std::string& f, const std::string& args) {
    return "return select('#', pcall(" + f + ", " + args + ")), pcall(" + f + ", " + args + ")";
}

// What string.gmatch gives, each match's first two captures with every
// byte shown.
std::string gmatchAll(const std::string& s, const std::string& p) {
    return "local t = {} for a, b in string.gmatch(" + s + ", " + p +
           ") do t[#t + 1] = string.format('%q/%q', tostring(a), tostring(b)) end return table.concat(t, ',')";
}

}  // namespace

TEST(LuaPatterns, FindAndMatchGiveTheLibrarysResultsAndErrors) {
    Interpreters both;
    const std::vector<std::string> chunks = {
        call("string.find", "'hello world', 'o w'"),
        call("string.find", "'hello world', 'o', 6"),
        call("string.find", "'hello', 'l', -2"),
        call("string.find", "'hello', 'l', -20"),
        call("string.find", "'hello', '', 10"),
        call("string.find", "'hello', '', 6"),
        call("string.find", "'a.b', '.', 1, true"),
        call("string.find", "'a+b', '+', 1, 'yes'"),
        call("string.find", "'a\\0b\\0c', '\\0c'"),     // plain: the whole needle
        call("string.match", "'a\\0b', '\\0b'"),       // a pattern ends at its NUL
        call("string.find", "'key = value', '(%w+)%s*=%s*(%w+)'"),
        call("string.match", "'key = value', '(%w+)%s*=%s*(%w+)'"),
        call("string.match", "'hello', '()ll()'"),
        call("string.match", "'  trim  ', '^%s*(.-)%s*$'"),
        call("string.match", "'THE (quick) fox', '%((%a+)%)'"),
        call("string.match", "'f(a(b)c)d', '%b()'"),
        call("string.match", "'THE (quick) fox', '%f[%a]%a+%f[%A]'"),
        call("string.match", "'abcabc', '(a)(b)(c)%1%2%3'"),
        call("string.match", "'x = \"a\" + \"b\"', '([\"\\'])(.-)%1'"),
        call("string.match", "'2024-01-31', '(%d+)-(%d%d)-(%d%d)$'"),
        call("string.match", "'[]^-', '[]]'"),
        call("string.match", "'a-z', '[a%-z]+'"),
        call("string.match", "'abc', '[^%a]'"),
        call("string.match", "'Ab1_ \\t\\n', '[%u][%l]%d[_]%s+'"),
        call("string.match", "'aaa', 'a-b'"),
        call("string.match", "'aaab', 'a-b'"),
        call("string.match", "'aaab', 'a*'"),
        call("string.match", "'aaab', 'a+?b'"),
        call("string.match", "'ab', 'a$b'"),
        call("string.match", "'abc', 'b', 10"),
        call("string.match", "12345, 3"),
        call("string.match", "'x', '(x)', 1, 2, 3"),
        // Errors, each with the library's words and place.
        call("string.match", "'abc', '%'"),
        call("string.match", "'abc', '[a'"),
        call("string.match", "'abc', '[%'"),
        call("string.match", "'abc', '(a'"),
        call("string.match", "'abc', 'a)'"),
        call("string.match", "'abc', '%1'"),
        call("string.match", "'abc', '(a)%2'"),
        call("string.match", "'abc', '(a%1)'"),
        call("string.match", "'abc', '%f'"),
        call("string.match", "'abc', '%b'"),
        call("string.match", "'abc', '%ba'"),
        call("string.match", "'abc', string.rep('()', 33)"),
        call("string.find", "nil, 'a'"),
        call("string.find", "'a', {}"),
        call("string.find", "'a', 'a', 'x'"),
        "return ('abc'):find('b'), ('abc'):match('(b)(c)')",
        "local ok, e = pcall(function() return ('abc'):match('%') end) return e",
    };
    expectSame(both, chunks);
}

TEST(LuaPatterns, GmatchAndGsubGiveTheLibrarysResultsAndErrors) {
    Interpreters both;
    auto collect = gmatchAll;
    const std::vector<std::string> chunks = {
        collect("'one two  three'", "'%a+'"),
        collect("'k1=v1, k2=v2'", "'(%w+)=(%w+)'"),
        collect("'abc'", "''"),
        collect("'abc'", "'x*'"),
        collect("'^a^a'", "'^a'"),  // no anchor in gmatch
        collect("'a,b,,c'", "'([^,]*)'"),
        collect("'aXbXc'", "'()X()'"),
        "local f = string.gmatch('ab', '.') return f(), f(), f(), f()",
        call("string.gmatch", "'a'"),
        call("string.gsub", "'hello world', 'o', '0'"),
        call("string.gsub", "'hello world', 'o', '0', 1"),
        call("string.gsub", "'hello world', 'o', '0', -1"),
        call("string.gsub", "'hello world', '', '-'"),
        call("string.gsub", "'hello world', '^h', 'H'"),
        call("string.gsub", "'hello', '(l)(l)', '%2%1%0%%'"),
        call("string.gsub", "'hello', 'l', '%1'"),
        call("string.gsub", "'hello', 'l', '%2'"),
        call("string.gsub", "'hello', 'l', 'x%'"),  // a final % takes the NUL after it
        call("string.gsub", "'hello', 'l', '%q'"),
        call("string.gsub", "'abc', '%w', {a = 'A', b = false, c = 3}"),
        call("string.gsub", "'abc', '%w', {a = {}}"),
        call("string.gsub", "'abc', '(%w)', function(c) if c == 'b' then return nil end return c:upper() end"),
        call("string.gsub", "'abc', '()(%w)', function(p, c) return p .. c end"),
        call("string.gsub", "'abc', '%w', function() return true end"),
        call("string.gsub", "'abc', '%w', 5"),
        call("string.gsub", "'abc', '%w'"),
        call("string.gsub", "'abc', '%w', true"),
        call("string.gsub", "'abc', '%w', 'x', 'n'"),
        call("string.gsub", "'abc', '(', 'x'"),
        call("string.gsub", "'x = 1, y = 2', '(%w+) = (%w+)', '%2 = %1'"),
        call("string.gsub", "123, 2, 9"),
    };
    expectSame(both, chunks);
}

// The NUL byte: %z and the sets that name it match it as the library's do,
// on subjects that hold NULs, in each of the four functions; a NUL in a
// pattern ends it, and a plain find takes it as a byte.
TEST(LuaPatterns, NulBytesMatchAsInTheLibrary) {
    Interpreters both;
    auto collect = gmatchAll;
    const std::string subject = "'a\\0b\\0\\0c\\0'";
    const std::vector<std::string> chunks = {
        call("string.find", subject + ", '%z'"),
        call("string.find", subject + ", '%z', 3"),
        call("string.find", subject + ", '%z%z'"),
        call("string.find", subject + ", '[%z]+'"),
        call("string.find", subject + ", '%Z+', 2"),
        call("string.find", subject + ", '\\0', 3, true"),
        call("string.find", subject + ", 'b\\0\\0', 1, true"),
        call("string.find", subject + ", '%z$'"),
        call("string.find", "'abc', '%z'"),
        call("string.match", subject + ", '(%Z*)%z(.)'"),
        call("string.match", subject + ", '[^%z]+', 2"),
        call("string.match", subject + ", '([%z%a]+)c'"),
        call("string.match", subject + ", '[a%z]*'"),
        call("string.match", subject + ", 'b(%z-)c'"),
        call("string.match", subject + ", '()%z+()'"),
        call("string.match", subject + ", '%f[%z].'"),
        call("string.match", subject + ", '.%f[^%z]'"),
        call("string.match", subject + ", '%f[%Z]%Z'"),
        call("string.match", subject + ", '(%z)%1'"),
        call("string.match", subject + ", 'b\\0c'"),  // the pattern ends at its NUL
        call("string.match", "'\\0', '^%z$'"),
        collect(subject, "'%z'"),
        collect(subject, "'%Z*'"),
        collect(subject, "'[^%z]%z?'"),
        collect(subject, "'%z*'"),
        call("string.gsub", subject + ", '%z', '<0>'"),
        call("string.gsub", subject + ", '%z+', '%%0[%0]'"),
        call("string.gsub", subject + ", '[%z]', '\\0\\0', 2"),
        call("string.gsub", subject + ", '%Z', {a = 'A', c = '\\0'}"),
        call("string.gsub", subject + ", '(%z)(.?)', function(z, n) return #z .. n end"),
        call("string.gsub", subject + ", '^%z', '!'"),
        call("string.gsub", "'\\0\\0x', '^%z', '!'"),
    };
    expectSame(both, chunks);
}

// Random patterns over a small alphabet, with every kind of item, on random
// subjects: the same as the library's, errors included. The NUL byte is one
// of the letters, and %z among the items.
TEST(LuaPatterns, RandomPatternsGiveTheLibrarysResults) {
    Interpreters both;
    std::mt19937 random(20240531);
    const std::vector<std::string> pieces = {"a", "b", ".", "%a", "%d", "[ab]", "[^a]", "[a-c]", "%", "(", ")",
                                             "()", "*", "+", "-", "?", "^", "$", "%1", "%b()", "%f[%a]", "[",
                                             "]", "%%", "1", "(a)", "[%d]", "%z", "%Z", "[%z]", "[^%z]",
                                             "%f[%z]", std::string(1, '\0')};
    const std::string letters = std::string("ab1()[ %") + '\0';
    // A NUL in the chunk would end it: it goes in as a three-digit escape.
    auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\0')
                out += "\\000";
            else
                out += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        }
        return out + "'";
    };
    std::vector<std::string> chunks;
    for (int i = 0; i < 1500; ++i) {
        std::string pattern, subject;
        for (int n = random() % 6; n > 0; --n) pattern += pieces[random() % pieces.size()];
        for (int n = random() % 12; n > 0; --n) subject += letters[random() % letters.size()];
        const char* functions[] = {"string.find", "string.match"};
        chunks.push_back(call(functions[i % 2], quoted(subject) + ", " + quoted(pattern)));
        if (i % 5 == 0) chunks.push_back(call("string.gsub", quoted(subject) + ", " + quoted(pattern) + ", '<%0>'"));
        if (i % 5 == 1) chunks.push_back(gmatchAll(quoted(subject), quoted(pattern)));
    }
    expectSame(both, chunks);
}

// Lua 5.1 recurses once per optional or repeated item and per capture, with
// no bound: a long pattern of them ran the program out of stack. Here it is
// an ordinary error the script can catch.
TEST(LuaPatterns, APatternThatRecursesTooDeeplyIsAnError) {
    LM::LuaStateOwner L;
    LM::openBoundedLibs(L);
    EXPECT_EQ(outcome(L, "return pcall(string.find, ('a'):rep(3e5), ('a?'):rep(3e5))"),
              "0 | boolean: | string:\"pattern too complex\"");
    std::string inCode = outcome(L, "return pcall(function() return string.find(('a'):rep(3e5), ('a?'):rep(3e5)) end)");
    EXPECT_TRUE(inCode.ends_with(":1: pattern too complex\"")) << inCode;
    // Two hundred nested items still match.
    Interpreters both;
    expectSame(both, {call("string.match", "('a'):rep(199), ('a?'):rep(199) .. '$'"),
                      call("string.match", "('ab'):rep(60), ('(a)b'):rep(31)")});
}

// A match that backtracks without end (a scraping pattern on a page that
// lacks its end) ends at the script's time bound, with the bound's message;
// so do a plain find of a long near-miss and a repetition of a huge count.
TEST(LuaPatterns, ALongMatchEndsAtTheScriptsTimeBound) {
    TestSupport::Watchdog watchdog("matches that should end at their time bound", std::chrono::seconds(40));
    const std::string page = "local page = string.rep('<tr><td>cell</td><td><b>bold</b></td></tr>', 700)\n";
    const std::vector<std::string> chunks = {
        page + "return page:match('<td>(.-)</td>.-<b>(.-)</b>.-NOTTHERE')",
        page + "return pcall(string.gsub, page, '(.-)(.-)(.-)x', '')",
        "local s = string.rep('a', 4e6) return s:find(string.rep('a', 2e6) .. 'b', 1, true)",
        "return #string.rep('a', 2^31 - 1)",
    };
    for (const std::string& chunk : chunks) {
        SCOPED_TRACE(chunk);
        LM::LuaStateOwner L;
        LM::openBoundedLibs(L);
        ASSERT_EQ(LM::loadstring(L, chunk), 0);
        LM::armBounds(L, {0.3, 1024});
        auto start = std::chrono::steady_clock::now();
        int status = LM::pcall(L, 0, LM::multret, 0);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(LM::disarmBounds(L), "script stopped: it ran for more than 0.3 s in its own code");
        EXPECT_EQ(status, 4);
        EXPECT_EQ(LM::tostring(L, -1), "not enough memory");
        EXPECT_LT(took, 10.0);
    }
}
