#include "KoL/Util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Core/Errors.h"
#include "Core/Uri.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

using namespace KoL;
using namespace KoL::Util;

namespace {

TEST(Md5hex, MatchesTheReferenceDigests) {
    struct Case {
        std::string text, digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"\xe9", "3406877694691ddd1dfb0aca54681407"},       // one byte above 127
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},  // a NUL byte counts
    };
    for (const auto& c : cases) EXPECT_EQ(md5hex(c.text), c.digest) << Printed::show(c.text);
}

TEST(SessionIdFromCookie, TakesTheOnePhpSessionId) {
    struct Case {
        std::optional<std::string> cookie;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"PHPSESSID=abc123; other=1", md5hex("abc123")},
        {"other=1; PHPSESSID=0f9z", md5hex("0f9z")},
        {"XPHPSESSID=abc", md5hex("abc")},  // may match inside a longer name
        {"PHPSESSID=ABC", std::nullopt},    // upper case is not part of the value
        {"PHPSESSID=abc; PHPSESSID=def", std::nullopt},
        {"phpsessid=abc", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        // Headers longer than the thread's slot for the last one, alike up
        // to well past its size.
        {std::string(2000, 'x') + "=1; PHPSESSID=first", md5hex("first")},
        {std::string(2000, 'x') + "=1; PHPSESSID=second", md5hex("second")},
        {"PHPSESSID=abc123; other=1", md5hex("abc123")},
    };
    // Asked again, each in a row and after the others: the thread's last
    // answer never stands for another header.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases)
            for (int again = 0; again < 2; ++again)
                EXPECT_EQ(sessionIdFromCookie(c.cookie), c.id) << Printed::show(c.cookie);
}

TEST(GetMatches, FindsEveryMatchLeftToRight) {
    using Matches = std::vector<std::vector<std::string>>;
    struct Case {
        std::string pattern, text;
        Matches matches;
    };
    const Case cases[] = {
        // leftmost-longest across line breaks
        {"<b>(.*)</b>", "x<b>one</b>\n<b>two</b>y", {{"one</b>\n<b>two"}}},
        {"<b>([^<]*)</b>", "<b>one</b><b>two</b>", {{"one"}, {"two"}}},
        {"<i>(.*)</i>", "<b>nothing here</b>", {}},
        {"a", "banana", {{}, {}, {}}},  // no groups: one empty list per match
        {"(a)|(b)", "ab", {{"a", ""}, {"", "b"}}},  // a group that took no part gives ""
        {"^a", "aaa", {{}}},                        // "^" only at the start of the whole text
        {"a$", "a\na", {{}}},                       // "$" only at the end of the whole text
        {"(b+)", std::string("a\0bb", 4), {{"bb"}}},  // the text goes on after a NUL byte
        {"(a*)", "ba", {{""}, {"a"}, {""}}},  // a pattern that can match empty still ends
        {"x*", "", {{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(getMatches(c.pattern, c.text), c.matches) << c.pattern << " on " << Printed::show(c.text);
}

TEST(GetMatches, RefusesAPatternThatDoesNotCompile) {
    // Every call, not only the first: a failed compile is never kept.
    for (int i = 0; i < 2; ++i) EXPECT_THROW(getMatches("a(", "a"), std::logic_error);
}

TEST(GetMatches, OneCompiledPatternServesManyThreadsAtOnce) {
    const std::string pattern = "<b>([a-z]+)([0-9]*)</b>";
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                std::string number = std::to_string(t * 1000 + i);
                std::string word(static_cast<std::size_t>(1 + (t + i) % 7), static_cast<char>('a' + t));
                auto matches = getMatches(pattern, "x<b>" + word + number + "</b>y<b>z</b>");
                if (matches != std::vector<std::vector<std::string>>{{word, number}, {"z", ""}}) ++wrong[t];
                // Other patterns are compiled and kept meanwhile.
                if (getMatches("x(" + word + ")", "x" + word) != std::vector<std::vector<std::string>>{{word}}) ++wrong[t];
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(GetMatchStr, GivesTheGroupOfTheOneMatchOrAQuestionMark) {
    struct Case {
        std::string pattern, text, result;
        bool complains;
    };
    const Case cases[] = {
        {"a(b)", "xaby", "b", false},
        {"a(b)", "abab", "?", true},  // two matches
        {"a(b)", "xyz", "?", true},   // none
        {"ab", "ab", "?", true},      // no group
        {"(a)(b)", "ab", "?", true},  // two groups
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(getMatchStr(c.pattern, c.text), c.result) << c.pattern << " on " << c.text;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.complains ? "getMatchStr error: " + c.pattern + "\n" : "") << c.pattern << " on " << c.text;
    }
}

TEST(GetTwoMatchStr, GivesBothGroupsOrTwoQuestionMarks) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(getTwoMatchStr("(a)(b)", "xab"), std::make_pair(std::string("a"), std::string("b")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(getTwoMatchStr("(a)", "a"), std::make_pair(std::string("?"), std::string("?")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getTwoMatchStr error: (a)\n");
}

TEST(ReadExact, TakesOnlyAWholeValue) {
    struct Case {
        std::string text;
        std::optional<long long> value;
    };
    const Case cases[] = {
        {"12", 12}, {" 12", 12}, {"12 ", std::nullopt}, {"1 2", std::nullopt}, {"-3", -3}, {"", std::nullopt},
        {"1,234", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readExact<long long>(c.text), c.value) << Printed::show(c.text);

    EXPECT_EQ(readExact<std::string>("\"a\""), "a");
    EXPECT_EQ(readExact<std::string>("a"), std::nullopt);
}

TEST(ReadNumber, DropsThousandsSeparators) {
    EXPECT_EQ(readNumber("1,234,567"), 1234567);
    EXPECT_EQ(readNumber("42"), 42);
    EXPECT_THROW(readNumber("?"), std::exception);
    EXPECT_THROW(readNumber("12 apples"), std::exception);
}

TEST(ReadE, NamesTheTypeAndTheText) {
    EXPECT_EQ(read_e<long long>("7", "Maybe Integer"), 7);
    try {
        read_e<long long>("x\"y", "Maybe Integer");
        FAIL() << "read_e accepted a text that is no number";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "read_e error: for type Maybe Integer: (\"x\\\"y\",Nothing)");
    }
}

TEST(LookupEnvVar, ReadsTheEnvironmentEachTime) {
    unsetenv("TARNWICK_UTIL_TEST");
    EXPECT_EQ(lookupEnvVar("TARNWICK_UTIL_TEST"), std::nullopt);
    setenv("TARNWICK_UTIL_TEST", "", 1);
    EXPECT_EQ(lookupEnvVar("TARNWICK_UTIL_TEST"), "");
    setenv("TARNWICK_UTIL_TEST", "a=b", 1);
    EXPECT_EQ(lookupEnvVar("TARNWICK_UTIL_TEST"), "a=b");
    EXPECT_EQ(lookupEnvVar("tarnwick_util_test"), std::nullopt);
    EXPECT_EQ(lookupEnvVar("TARNWICK_UTIL_TES"), std::nullopt);
    EXPECT_EQ(lookupEnvVar("TARNWICK_UTIL_TEST_"), std::nullopt);
    // The name ends at the first "=": what follows is the value.
    EXPECT_EQ(lookupEnvVar("TARNWICK_UTIL_TEST=a"), std::nullopt);
    unsetenv("TARNWICK_UTIL_TEST");
}

TEST(DataDirectory, FollowsTarnwickDirectoryOrHome) {
    TestSupport::TempDir temp;
    const std::string root = temp.path();
    struct Case {
        std::optional<std::string> directory;
        std::string kind, expected;
    };
    const Case cases[] = {
        {root + "/x", "state", root + "/x/state/"},
        {root + "/x/", "state", root + "/x/state/"},  // no doubled slash
        {std::nullopt, "state", root + "/.tarnwick/state/"},
        {"", "state", root + "/.tarnwick/state/"},  // empty is the default, never "/state/"
        {std::nullopt, "log", root + "/.tarnwick/logs/"},
        {root + "/y", "detailed log", root + "/y/logs/detailed/"},
    };
    for (const auto& c : cases) {
        if (c.directory)
            setenv("TARNWICK_DIRECTORY", c.directory->c_str(), 1);
        else
            unsetenv("TARNWICK_DIRECTORY");
        EXPECT_EQ(dataDirectory(c.kind), c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << c.expected;
    }

    setenv("TARNWICK_DIRECTORY", (root + "/z").c_str(), 1);
    EXPECT_EQ(dataFilePath("state", "sessionmap.sqlite3"), root + "/z/state/sessionmap.sqlite3");
    EXPECT_FALSE(std::filesystem::exists(root + "/z/state/sessionmap.sqlite3"));
    EXPECT_THROW(dataDirectory("cache"), std::logic_error);
}

namespace {
unsigned modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}
}  // namespace

TEST(DataDirectory, FoldersAreTheOwnersOnly) {
    TestSupport::TempDir temp;
    mode_t previous = ::umask(022);
    // Made here: every folder of the path, whatever the umask.
    setenv("TARNWICK_DIRECTORY", (temp.path() + "/new/data").c_str(), 1);
    dataDirectory("state");
    dataDirectory("detailed log");
    for (const char* folder : {"/new", "/new/data", "/new/data/state", "/new/data/logs", "/new/data/logs/detailed"})
        EXPECT_EQ(modeOf(temp.path() + folder), 0700u) << folder;

    // Left wider by an earlier run: the program's own folders are narrowed,
    // the base folder the user named is left as it is.
    for (const char* folder : {"/old", "/old/state", "/old/logs", "/old/logs/detailed"}) {
        std::filesystem::create_directory(temp.path() + folder);
        ::chmod((temp.path() + folder).c_str(), 0755);
    }
    setenv("TARNWICK_DIRECTORY", (temp.path() + "/old").c_str(), 1);
    dataDirectory("state");
    dataDirectory("detailed log");
    EXPECT_EQ(modeOf(temp.path() + "/old"), 0755u);
    for (const char* folder : {"/old/state", "/old/logs", "/old/logs/detailed"})
        EXPECT_EQ(modeOf(temp.path() + folder), 0700u) << folder;
    ::umask(previous);
}

TEST(DataDirectory, ResolvesARelativeDirectoryAgainstTheWorkingDirectory) {
    TestSupport::TempDir temp;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(temp.path());
    setenv("TARNWICK_DIRECTORY", "rel", 1);
    EXPECT_EQ(dataDirectory("state"), "rel/state/");
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() + "/rel/state"));
    std::filesystem::current_path(previous);
}

// At start a relative value is made absolute against the directory the
// program was started from, before it changes into Resources/.
TEST(DataDirectory, SettlingMakesARelativeDirectoryAbsolute) {
    TestSupport::TempDir temp;
    struct Case {
        std::optional<std::string> value;
        std::string start;
        std::optional<std::string> settled;  // the variable afterwards
    };
    const std::vector<Case> cases{
        {"rel/data", "/started/here", "/started/here/rel/data"},
        {"../up", "/started/here", "/started/here/../up"},
        {"/abs/data", "/started/here", "/abs/data"},
        {"/abs/data", "", "/abs/data"},
        {"", "/started/here", ""},
        {std::nullopt, "/started/here", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value)
            setenv("TARNWICK_DIRECTORY", c.value->c_str(), 1);
        else
            unsetenv("TARNWICK_DIRECTORY");
        settleDataDirectory(c.start);
        EXPECT_EQ(lookupEnvVar("TARNWICK_DIRECTORY"), c.settled);
    }
    EXPECT_FALSE(std::filesystem::exists("/started"));

    // Without the start directory a relative value cannot be placed.
    setenv("TARNWICK_DIRECTORY", "rel", 1);
    EXPECT_THROW(settleDataDirectory(""), UserError);
    unsetenv("TARNWICK_DIRECTORY");
    unsetenv("HOME");
    EXPECT_THROW(settleDataDirectory("/started/here"), IOError);
}

TEST(DataDirectory, FailsClearlyWithoutTarnwickDirectoryAndHome) {
    TestSupport::TempDir temp;
    unsetenv("TARNWICK_DIRECTORY");
    unsetenv("HOME");
    EXPECT_THROW(dataDirectory("state"), IOError);
}

TEST(DataDirectory, FailsWhenAFileStandsInTheWay) {
    TestSupport::TempDir temp;
    std::FILE* blocker = std::fopen((temp.path() + "/file").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    setenv("TARNWICK_DIRECTORY", (temp.path() + "/file").c_str(), 1);
    EXPECT_THROW(dataDirectory("state"), IOError);
}

namespace {
// What the start-up check of the data directory refuses with, or "" when it
// lets the directory be.
std::string dataDirectoryRefusal() {
    try {
        checkDataDirectory();
    } catch (const UserError& e) {
        return e.message();
    }
    return "";
}

std::vector<std::string> everythingBelow(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
}
}  // namespace

// At start the data directory is looked at before anything is written: one
// that could not be used is refused with the variable, the path and why;
// one that can, made or still to be made, passes. Nothing is made either way.
TEST(DataDirectory, TheStartUpCheckNamesWhyAFolderCannotBeUsedAndMakesNothing) {
    TestSupport::TempDir temp;
    const std::string root = temp.path();
    const auto shown = [](const std::string& path) { return Printed::showText(path); };
    std::filesystem::create_directories(root + "/old/logs");
    std::filesystem::create_directories(root + "/locked");
    for (const char* file : {"/file", "/old/logs/detailed"}) std::fclose(std::fopen((root + file).c_str(), "w"));
    ::chmod((root + "/locked").c_str(), 0500);
    struct Case {
        std::string directory, why;  // why empty: usable
    };
    std::vector<Case> cases{
        {root + "/new/data", ""},
        {root, ""},
        {root + "/", ""},
        {root + "/file", shown(root + "/file") + " is a file"},
        {root + "/file/data", shown(root + "/file") + " is a file"},
        {root + "/old", shown(root + "/old/logs/detailed") + " is a file"},
        {"/dev/null/data", "\"/dev/null\" is not a folder"},
    };
    // Root may write in any folder; only another user meets the locked one.
    if (::geteuid() != 0)
        cases.push_back({root + "/locked/data", "cannot create " + shown(root + "/locked/data") + ": Permission denied"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        setenv("TARNWICK_DIRECTORY", c.directory.c_str(), 1);
        const auto before = everythingBelow(root);
        EXPECT_EQ(dataDirectoryRefusal(), c.why.empty() ? "" : "TARNWICK_DIRECTORY must be a folder tarnwick can "
                                                               "write in, not " + shown(c.directory) + ": " + c.why);
        EXPECT_EQ(everythingBelow(root), before);
    }

    // Unset, the default in HOME is named.
    unsetenv("TARNWICK_DIRECTORY");
    setenv("HOME", (root + "/file").c_str(), 1);
    EXPECT_EQ(dataDirectoryRefusal(), "TARNWICK_DIRECTORY must be set to a folder tarnwick can write in, since its "
                                      "default " + shown(root + "/file/.tarnwick") + " cannot be used: " +
                                          shown(root + "/file") + " is a file");
    ::chmod((root + "/locked").c_str(), 0700);
}

// A full disk, and one that takes no writes at all, are refused too (the
// session database would fail on them with no path named).
TEST(DataDirectory, TheStartUpCheckRefusesAFullOrReadOnlyDisk) {
    TestSupport::SmallDisk disk(1 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    TestSupport::TempDir temp;
    const std::string directory = disk.path() + "/data";
    setenv("TARNWICK_DIRECTORY", directory.c_str(), 1);
    const std::string refusal = "TARNWICK_DIRECTORY must be a folder tarnwick can write in, not " +
                                Printed::showText(directory) + ": ";
    EXPECT_EQ(dataDirectoryRefusal(), "");
    disk.fill();
    EXPECT_EQ(dataDirectoryRefusal(),
              refusal + "the disk that holds " + Printed::showText(disk.path()) + " is full (0 KiB free)");
    disk.makeRoom();
    EXPECT_EQ(dataDirectoryRefusal(), "");
    ASSERT_NO_THROW(disk.setReadOnly(true));
    EXPECT_EQ(dataDirectoryRefusal(),
              refusal + "cannot create " + Printed::showText(directory) + ": Read-only file system");
    EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(FormData, DecodesPairsInOrder) {
    struct Case {
        std::string text;
        Params pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b", {{"a", "1"}, {"b", ""}}},
        {"a+b=c%20d%3D&a=2", {{"a b", "c d="}, {"a", "2"}}},
        {"x=%e9%FF", {{"x", "\xe9\xff"}}},
        {"x=%zz%4", {{"x", "%zz%4"}}},  // a "%" without two hex digits stays
        {"k=a=b", {{"k", "a=b"}}},      // split at the first "=" only
    };
    for (const auto& c : cases) EXPECT_EQ(decodeFormData(c.text), c.pairs) << c.text;
}

TEST(FormData, EncodesWithPlusAndUpperCaseEscapes) {
    struct Case {
        Params fields;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"a", "1"}, {"b", "x y"}}, "a=1&b=x+y"},
        {{{"f", "a&b=c+d"}}, "f=a%26b%3Dc%2Bd"},
        {{{"k", "-._~:/?[]@!$'()*,;"}}, "k=-._~:/?[]@!$'()*,;"},
        {{{"k", "#\"%<>\\^`{|}\n\xe9"}}, "k=%23%22%25%3C%3E%5C%5E%60%7B%7C%7D%0A%E9"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeFormData(c.fields), c.text) << Printed::show(c.fields);

    Params awkward = {{"name & more", "a+b=c #1 \xe9\x01%"}, {"", ""}};
    EXPECT_EQ(decodeFormData(encodeFormData(awkward)), awkward);
}

TEST(FormData, QueryParamsNeedAQuestionMark) {
    Uri none;
    none.path = "/main.php";
    EXPECT_EQ(getQueryParams(none), std::nullopt);

    Uri lone = none;
    lone.query = "";
    EXPECT_EQ(getQueryParams(lone), Params{});

    Uri some = none;
    some.query = "a=1&b";
    EXPECT_EQ(getQueryParams(some), (Params{{"a", "1"}, {"b", ""}}));
}

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
    const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                          {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                          {' ', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto& [c, value] : cases) EXPECT_EQ(hexValue(c), value) << static_cast<int>(c);
}

TEST(EscapeBrackets, OnlyBracketsChange) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/a.php?x=1", "/a.php?x=1"},
        {"/a.php?w[1]=2&w[]=3", "/a.php?w%5B1%5D=2&w%5B%5D=3"},
        {"]][[", "%5D%5D%5B%5B"},
        {"%5B{}()", "%5B{}()"},
        {std::string("\0[", 2), std::string("\0%5B", 4)},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeBrackets(text), escaped) << text;
}

TEST(RedactCredentials, BlanksPasswordAndChallengeResponse) {
    Params params = {{"loginname", "me"}, {"password", "secret"}, {"Password", "kept"}, {"response", "abc"},
                     {"password", "again"}};
    Params expected = {{"loginname", "me"}, {"password", ""}, {"Password", "kept"}, {"response", ""},
                       {"password", ""}};
    EXPECT_EQ(redactCredentials(params), expected);
    EXPECT_EQ(redactCredentials(FormFields(params)), FormFields(expected));
    EXPECT_EQ(redactCredentials(FormFields()), FormFields());
}

TEST(RedactCredentials, BlanksTheSameParametersInsideUriTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::string redacted;
    };
    const std::vector<Case> cases = {
        {"login query", "/login.php?loginname=X&password=P&response=R",
         "/login.php?loginname=X&password=&response="},
        {"name first in the query", "/login.php?password=P&x=1", "/login.php?password=&x=1"},
        {"in a fragment", "/a.php?x=1#password=P", "/a.php?x=1#password="},
        {"value cut by a fragment", "/a.php?response=R#top", "/a.php?response=#top"},
        {"repeated", "/a?password=1&password=22&response=3", "/a?password=&password=&response="},
        {"a bare query", "password=P&b=2", "password=&b=2"},
        {"inside a printed text", "\"proxy:/login.php?password=P\"  Nothing",
         "\"proxy:/login.php?password=\"  Nothing"},
        {"before a blank", "[  start]   ... doing /a?response=R [x]", "[  start]   ... doing /a?response= [x]"},
        // What is glued to a value (no blank between) may belong to it and goes too.
        {"several URIs in one line", "/a?password=1 (from /b?password=2), size 3",
         "/a?password= (from /b?password= size 3"},
        {"empty value", "/a?password=&b=1", "/a?password=&b=1"},
        {"longer names are other parameters", "/a?newpassword=N&oldresponse=O&Password=C",
         "/a?newpassword=N&oldresponse=O&Password=C"},
        {"name without a value sign", "/a?password&response", "/a?password&response"},
        {"neither name", "/main.php?x=password", "/main.php?x=password"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUriCredentials(c.text), c.redacted) << c.name;
}

TEST(Excerpt, CutsLongTextsAfterTheLimit) {
    EXPECT_EQ(excerpt(""), "");
    EXPECT_EQ(excerpt(std::string(excerptLimit, 'a')), std::string(excerptLimit, 'a'));
    EXPECT_EQ(excerpt(std::string(excerptLimit + 1, 'a')), std::string(excerptLimit, 'a') + "...");
    EXPECT_EQ(excerpt(std::string(1 << 20, 'b')).size(), excerptLimit + 3);

    // The readers' failures quote their input through it.
    const std::string huge(1 << 20, '9');
    for (auto read : {+[](const std::string& t) { readNumber(t + "x"); },
                      +[](const std::string& t) { read_e<long long>(t + "x", "Maybe Integer"); }}) {
        try {
            read(huge);
            ADD_FAILURE() << "a text that is no number was read";
        } catch (const std::exception& e) {
            EXPECT_LT(std::string(e.what()).size(), 2 * excerptLimit);
            EXPECT_NE(std::string(e.what()).find("999..."), std::string::npos) << e.what();
        }
    }
}

class DatabaseTest : public testing::Test {
protected:
    TestSupport::TempDir temp;
    std::shared_ptr<Database> db = openDb("state", "sessionmap.sqlite3");

    void SetUp() override {
        queryDb(*db,
                "CREATE TABLE IF NOT EXISTS sessionmap(sessionid TEXT PRIMARY KEY NOT NULL, timestamp TEXT NOT NULL, "
                "serverurl TEXT NOT NULL, charactername TEXT NOT NULL);",
                {});
    }
};

TEST_F(DatabaseTest, CreatesTheFileInTheStateFolder) {
    EXPECT_TRUE(std::filesystem::exists(temp.path() + "/state/sessionmap.sqlite3"));
}

TEST(Database, TheFileAndItsJournalAreTheOwnersOnly) {
    TestSupport::TempDir temp;
    mode_t previous = ::umask(022);
    // A database an earlier run left readable to all is narrowed too.
    std::string path = dataFilePath("state", "sessionmap.sqlite3");
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing file" : "new file");
        if (existing) ::chmod(path.c_str(), 0644);
        auto db = openDb("state", "sessionmap.sqlite3");
        EXPECT_EQ(modeOf(path), 0600u);
        queryDb(*db, "CREATE TABLE IF NOT EXISTS t(x TEXT);", {});
        queryDb(*db, "BEGIN;", {});
        execDb(*db, "INSERT INTO t VALUES(?);", {"row"});
        EXPECT_EQ(modeOf(path + "-journal"), 0600u);
        queryDb(*db, "COMMIT;", {});
    }
    ::umask(previous);
}

TEST_F(DatabaseTest, InsertsAndSelectsText) {
    execDb(*db, "INSERT INTO sessionmap (sessionid, timestamp, serverurl, charactername) VALUES(?, 'now', ?, ?);",
           {"s1", "http://www.example.test/", "Name"});
    EXPECT_EQ(queryDb(*db, "SELECT charactername, serverurl FROM sessionmap WHERE sessionid = ?;", {"s1"}),
              (DbRows{{"Name", "http://www.example.test/"}}));
    EXPECT_EQ(queryDb(*db, "SELECT charactername FROM sessionmap WHERE sessionid = ?;", {std::nullopt}), DbRows{});
    EXPECT_EQ(queryDb(*db, "SELECT NULL, 'x';", {}), (DbRows{{std::nullopt, "x"}}));
}

TEST_F(DatabaseTest, ADuplicateKeyFailsAndTheFirstRowStays) {
    const std::string insert =
        "INSERT INTO sessionmap (sessionid, timestamp, serverurl, charactername) VALUES(?, 'now', ?, ?);";
    execDb(*db, insert, {"s1", "server", "First"});
    try {
        execDb(*db, insert, {"s1", "server", "Second"});
        FAIL() << "a second row with the same key was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("step"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("19"), std::string::npos) << e.what();  // SQLITE_CONSTRAINT
    }
    EXPECT_EQ(queryDb(*db, "SELECT charactername FROM sessionmap;", {}), (DbRows{{"First"}}));
    // The connection stays usable after the failure.
    execDb(*db, insert, {"s2", "server", "Other"});
    EXPECT_EQ(queryDb(*db, "SELECT count(*) || '' FROM sessionmap;", {}), (DbRows{{"2"}}));
}

TEST_F(DatabaseTest, FailuresNameTheOperation) {
    struct Case {
        std::string sql;
        std::vector<DbCell> values;
        std::string operation;
    };
    const Case cases[] = {
        {"SELEKT 1;", {}, "prepare"},
        {"SELECT ?;", {"a", "b"}, "bind"},
        {"SELECT 1;", {}, "integer"},
    };
    for (const auto& c : cases) {
        try {
            queryDb(*db, c.sql, c.values);
            ADD_FAILURE() << c.sql << " did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.operation), std::string::npos) << e.what();
        }
    }
}

}  // namespace
