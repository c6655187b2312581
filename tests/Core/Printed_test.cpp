/*
 * Checks the text notation of KoL::Printed in both directions: show turns a value into text,
 * readExact accepts a text only if it is one value up to its last byte, and readLeading takes a
 * value off the front and hands back the rest. Tables of fixed rows pin down the exact output and
 * the refusals, and round trips over every byte and over random strings check that the two
 * directions agree. A record type defined here shows the specializations a type needs to take
 * part. The last test holds the skipping methods of Reader against its ordinary reading, so a
 * change to one must be matched in the other.
 */
#include "Core/Printed.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace KoL::Printed;
using KoL::Duration;
using KoL::UtcTime;
using KoL::ZonedTime;
using StrMap = std::map<std::string, std::string>;

// Takes codes rather than a literal because a literal makes such bytes awkward: a NUL would end it
// when it is turned into a std::string, and a hex escape swallows the hex digits after it. A code
// above 127 becomes a negative char where char is signed, which is the case the printer and reader
// must cope with.
std::string bytes(std::initializer_list<int> codes) {
    std::string s;
    for (int c : codes) s += static_cast<char>(c);
    return s;
}

// The rows to keep in mind are those with \&, which prints nothing itself but ends the escape
// before it. Byte 233 followed by '1' needs it, since \2331 would read as code 2331, while 233
// followed by 'A' does not. Byte 14 followed by 'H' needs it too, since \SOH is byte 1. A negative
// number gets parentheses as the argument of Just, but not inside a list or a tuple.
TEST(Printed, PrintsEachKind) {
    // Both members are plain strings because each row shows a value of another type; show has
    // already run when the loop compares them.
    struct Case {
        std::string printed;
        std::string expected;
    } cases[] = {
        {show(std::string("a\"b\\c")), R"("a\"b\\c")"},
        {show(std::string()), R"("")"},
        {show(bytes({233, '1'})), R"("\233\&1")"},
        {show(bytes({233, 'A'})), R"("\233A")"},
        {show(bytes({233})), R"("\233")"},
        {show(bytes({14, 'H'})), R"("\SO\&H")"},
        {show(bytes({14, 'I'})), R"("\SOI")"},
        {show(bytes({14})), R"("\SO")"},
        {show(std::string("\n\t")), R"("\n\t")"},
        {show(bytes({27, 127, 0, 1, 31, 7, 8, 11, 12, 13})), R"("\ESC\DEL\NUL\SOH\US\a\b\v\f\r")"},
        {show(bytes({128, 255, '0'})), R"("\128\255\&0")"},
        {show(std::string("it's ~")), R"("it's ~")"},
        {show("literal"), R"("literal")"},
        {show(-3), "-3"},
        {show(0), "0"},
        {show(std::numeric_limits<long long>::min()), "-9223372036854775808"},
        {show(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
        {show(true), "True"},
        {show(false), "False"},
        {show(std::vector<int>{-3}), "[-3]"},
        {show(std::vector<int>{-3, 4}), "[-3,4]"},
        {show(std::vector<std::string>{}), "[]"},
        {show(std::make_pair(-3, 4)), "(-3,4)"},
        {show(std::make_tuple(1, std::string("x"), false)), R"((1,"x",False))"},
        {show(std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}), R"([("a","1"),("b","2")])"},
        {show(std::optional<int>(-3)), "Just (-3)"},
        {show(std::optional<int>(3)), "Just 3"},
        {show(std::optional<int>()), "Nothing"},
        {show(std::optional<std::optional<std::string>>(std::optional<std::string>("x"))), R"(Just (Just "x"))"},
        {show(std::optional<std::optional<std::string>>(std::optional<std::string>())), "Just Nothing"},
        {show(std::make_pair(std::optional<std::string>("x"), std::optional<std::string>())), R"((Just "x",Nothing))"},
        {show(std::vector<std::optional<std::string>>{"x", std::nullopt}), R"([Just "x",Nothing])"},
        {show(std::optional<StrMap>(StrMap{{"a", "1"}})), R"(Just (fromList [("a","1")]))"},
        {show(std::optional<StrMap>(StrMap{})), "Just (fromList [])"},
        {show(StrMap{{"b", "2"}, {"a", "1"}}), R"(fromList [("a","1"),("b","2")])"},
        {show(StrMap{}), "fromList []"},
        {show(std::vector<StrMap>{{}}), "[fromList []]"},
        // Keys order by unsigned byte, a prefix first.
        {show(StrMap{{bytes({200}), ""}, {"z", ""}, {"ab", ""}, {"a", ""}}),
         R"(fromList [("a",""),("ab",""),("z",""),("\200","")])"},
        {show(std::optional<Duration>(Duration{-1500000000000LL})), "Just -1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

// Long texts are scanned many bytes at a time: every byte prints the same at
// every place in a long plain run as it does alone.
TEST(Printed, EachByteAtEveryPlaceOfALongText) {
    for (int c = 0; c < 256; ++c) {
        // The text printed alone is the reference; only its quotes are cut off, so inner is the
        // byte itself or its whole escape.
        std::string alone = show(std::string(1, static_cast<char>(c)));
        std::string inner = alone.substr(1, alone.size() - 2);
        // Moving the byte through the offsets 0 to 39 puts it at every place of a block of 8, 16
        // or 32 bytes and also beyond the first block.
        for (std::size_t before = 0; before < 40; ++before) {
            // The tail is made of 'b' on purpose: it is neither a digit nor 'H', so no escape
            // before it needs \& and inner can be expected unchanged. A tail of digits would break
            // the comparison for the numeric escapes.
            std::string text = std::string(before, 'a') + static_cast<char>(c) + std::string(20, 'b');
            ASSERT_EQ(show(text), "\"" + std::string(before, 'a') + inner + std::string(20, 'b') + "\"") << c << " " << before;
        }
    }
}

// Pos says where the value stands. At Pos::Arg a record is put in parentheses, and an alternative
// only when it has arguments: ErrorClosed alone stays bare in both places.
TEST(Printed, RecordsAndAlternatives) {
    std::string out;
    // The field values are handed over already printed, and by show rather than showArg, so -45
    // stands without parentheses after the equals sign.
    printRecord(out, Pos::Top, "ChrpInf",
                {{"charName", show(std::string("Name"))},
                 {"turnsplayed", show(123)},
                 {"turnsthisrun", show(-45)},
                 {"rollover", show(678)}});
    EXPECT_EQ(out, R"(ChrpInf {charName = "Name", turnsplayed = 123, turnsthisrun = -45, rollover = 678})");
    // The same string is used for the next print, so it is emptied first and each expectation sees
    // one print only.
    out.clear();
    printRecord(out, Pos::Arg, "R", {{"a", show(1)}});
    EXPECT_EQ(out, "(R {a = 1})");

    // The arguments come from showArg, which prints for the argument place: -2 becomes (-2), while
    // the text "x" needs no parentheses.
    struct Case {
        Pos pos;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {Pos::Top, {}, "ErrorClosed"},
        {Pos::Arg, {}, "ErrorClosed"},
        {Pos::Top, {showArg(std::string("x"))}, R"(ErrorClosed "x")"},
        {Pos::Arg, {showArg(std::string("x")), showArg(-2)}, R"((ErrorClosed "x" (-2)))"},
    };
    for (const auto& c : cases) {
        out.clear();
        printAlternative(out, c.pos, "ErrorClosed", c.args);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Printed, TextMapOrdersByUnsignedByte) {
    // std::map<std::string, ...> compares through char_traits<char>, which
    // orders as unsigned char: byte 200 sorts after "z" even where char is signed.
    StrMap m{{bytes({200}), "high"}, {"z", "z"}};
    // Were chars compared as signed, byte 200 would count as -56 and come before 'z', which is
    // 122, and printed maps would change their order.
    EXPECT_EQ(m.begin()->first, "z");
    EXPECT_LT(std::string("z"), bytes({200}));
}

// Reading: what the notation accepts beyond the printer's output, and what it refuses.
TEST(Printed, ReadsTextsExactly) {
    // Blanks may stand before the value, byte 160 among them, but not after it. Escapes take the
    // longest match: \SOH is byte 1, and \65\&5 gives "A5" where \655 would be a code above 255.
    // The inputs are C strings, so a NUL can appear in them only as an escape. A list of character
    // literals is a second spelling of a text.
    struct Case {
        const char* input;
        // No value means the input must be refused, which is not the same as an empty text: []
        // reads as "".
        std::optional<std::string> expected;
    } cases[] = {
        {R"("a")", "a"},
        {R"(  "a")", "a"},
        {"\xA0\t\n\v\f\r\"a\"", "a"},
        {R"("a" )", std::nullopt},
        {R"("a"x)", std::nullopt},
        {"a", std::nullopt},
        {R"("a)", std::nullopt},
        {R"(("a"))", "a"},
        {R"(((  "a" )))", "a"},
        {R"("\SOH")", bytes({1})},
        {R"("\SO\&H")", bytes({14, 'H'})},
        {R"("\SOI")", bytes({14, 'I'})},
        {R"("\x41\&1")", "A1"},
        {R"("\X41\o101\O101\65\&5")", "AAAA5"},
        {R"("\233\&1")", bytes({233, '1'})},
        {R"("\233A")", bytes({233, 'A'})},
        {R"("\a\b\f\n\r\t\v\\\"\'")", "\a\b\f\n\r\t\v\\\"'"},
        {R"("\^@\^A\^Z\^[\^_")", bytes({0, 1, 26, 27, 31})},
        {R"("\NUL\BEL\BS\HT\LF\VT\FF\CR\SP\DEL\ESC\US")", bytes({0, 7, 8, 9, 10, 11, 12, 13, 32, 127, 27, 31})},
        {R"("\DC1\DC4\EM\SUB")", bytes({17, 20, 25, 26})},
        {R"("a\&b\&")", "ab"},
        {"\"a\\  \n\t\\b\"", "ab"},
        {"\"raw\n\x01\xe9\"", "raw\n\x01\xe9"},
        {R"("\0\255")", bytes({0, 255})},
        {R"("\000000065")", "A"},
        // A code above 255 is no byte: such a text cannot be held, so it does not read.
        {R"("\256")", std::nullopt},
        {R"("\4660")", std::nullopt},
        {R"("\x100")", std::nullopt},
        {R"("\1114112")", std::nullopt},
        {R"("\99999999999999999999")", std::nullopt},
        {R"("\q")", std::nullopt},
        {R"("\x")", std::nullopt},
        {R"("\o8")", std::nullopt},
        {R"("\^a")", std::nullopt},
        {R"("\ a")", std::nullopt},
        {R"("\)", std::nullopt},
        {R"(['a','b'])", "ab"},
        {R"([ 'a' , '\n' ,'\'', '"', '\SOH'])", "a\n'\"\x01"},
        {R"([])", ""},
        {R"(['a',])", std::nullopt},
        {R"(['ab'])", std::nullopt},
        {R"([''])", std::nullopt},
        {R"(['\&'])", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readExact<std::string>(c.input), c.expected) << c.input;
}

// A minus sign may stand apart from its digits, as in "- 5", and parentheses may enclose the
// signed number, but "-(3)" is refused. Leading zeros do not mean octal: 007 is 7, and only 0o17
// is 15. Fractions and exponents are refused even where the value would be whole, as in 1.0 or
// 1e3.
TEST(Printed, ReadsIntegersExactly) {
    struct Case {
        const char* input;
        std::optional<long long> expected;
    } cases[] = {
        {"12", 12},
        {" 12", 12},
        {"12 ", std::nullopt},
        {"1 2", std::nullopt},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0o17", 15},
        {"0O17", 15},
        {"-3", -3},
        {"- 5", -5},
        {"(-3)", -3},
        {"-(3)", std::nullopt},
        {"007", 7},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E3", std::nullopt},
        {"1e-3", std::nullopt},
        {"12.5", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0x", std::nullopt},
        {"abc", std::nullopt},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readExact<long long>(c.input), c.expected) << c.input;
    // The limits are those of the type asked for: 2147483648 is one more than a 32-bit int holds
    // and must fail, not wrap to a negative number.
    EXPECT_EQ(readExact<int>("2147483648"), std::nullopt);
    EXPECT_EQ(readExact<unsigned>("-1"), std::nullopt);
    EXPECT_EQ(readExact<int>("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(readExact<unsigned long long>("18446744073709551615"), std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(readExact<unsigned long long>("18446744073709551616"), std::nullopt);
    // A minus sign must not wrap round either; the largest value, read in the next line from 16
    // hex digits, is what -1 would turn into.
    EXPECT_EQ(readExact<unsigned long long>("-1"), std::nullopt);
    EXPECT_EQ(readExact<unsigned long long>("0xFFFFFFFFFFFFFFFF"), std::numeric_limits<unsigned long long>::max());
}

// The number is taken as a whole before it is judged. In "12." and "12e" no digit follows, so the
// point or the letter is left over, but "1.5" is one number that is not an integer, so nothing is
// read rather than 1 with ".5" left.
TEST(Printed, ReadsLeadingValues) {
    struct Case {
        const char* input;
        std::optional<long long> value;
        const char* rest;
    } cases[] = {
        {"12 rest", 12, " rest"},
        {"12abc", 12, "abc"},
        {"12.", 12, "."},
        {"12e", 12, "e"},
        {"0xg", 0, "xg"},
        {"  -7\n", -7, "\n"},
        {"1.5 turns", std::nullopt, ""},
        {"1e3", std::nullopt, ""},
        {"x1", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = readLeading<long long>(c.input);
        ASSERT_EQ(got.has_value(), c.value.has_value()) << c.input;
        // For a refused row there is nothing more to compare, so the rest given in its table entry
        // is a mere filler.
        if (!got) continue;
        EXPECT_EQ(got->first, *c.value) << c.input;
        EXPECT_EQ(got->second, c.rest) << c.input;
    }
}

// Blanks are free between the tokens, and a word ends where its letters and digits end:
// "fromList[" reads, while "fromListx", "Truex" and "Just3" are other words and are refused.
TEST(Printed, ReadsStructuredValues) {
    EXPECT_EQ(readExact<StrMap>(R"( fromList [ ( "a" , "1" ) ])"), (StrMap{{"a", "1"}}));
    EXPECT_EQ(readExact<StrMap>("(fromList [])"), StrMap{});
    // A repeated key does not fail; its last value wins.
    EXPECT_EQ(readExact<StrMap>(R"(fromList [("a","1"),("a","2")])"), (StrMap{{"a", "2"}}));
    EXPECT_EQ(readExact<StrMap>(R"(fromList [("b","2"),("a","1")])"), (StrMap{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(readExact<StrMap>(R"(fromList [("a","1"),])"), std::nullopt);
    EXPECT_EQ(readExact<StrMap>(R"(fromList[("a","1")])"), (StrMap{{"a", "1"}}));
    EXPECT_EQ(readExact<StrMap>(R"(fromListx [])"), std::nullopt);
    // The line break after the closing bracket is part of the input, and it is refused like any
    // other trailing blank.
    EXPECT_EQ(readExact<StrMap>(R"(fromList [("a","1")]
)"),
              std::nullopt);
    EXPECT_EQ(readExact<std::vector<int>>("[1,2,3]"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(readExact<std::vector<int>>("[ -1 , (2) ]"), (std::vector<int>{-1, 2}));
    EXPECT_EQ(readExact<std::vector<int>>("[1,]"), std::nullopt);
    EXPECT_EQ(readExact<std::vector<int>>("[,1]"), std::nullopt);
    EXPECT_EQ(readExact<std::vector<int>>("[1 2]"), std::nullopt);
    EXPECT_EQ(readExact<bool>("True"), true);
    EXPECT_EQ(readExact<bool>("(False)"), false);
    EXPECT_EQ(readExact<bool>("Truex"), std::nullopt);
    EXPECT_EQ(readExact<bool>("True1"), std::nullopt);
    EXPECT_EQ(readExact<bool>("true"), std::nullopt);

    using Opt = std::optional<int>;
    // There are two layers of optional here: the outer one tells whether the text was read, the
    // inner one is the value. The expected values spell out both layers, since a plain
    // std::nullopt would mean a refusal.
    EXPECT_EQ(readExact<Opt>("Just (-3)"), std::optional<Opt>(Opt(-3)));
    EXPECT_EQ(readExact<Opt>("Just 3"), std::optional<Opt>(Opt(3)));
    // An argument must carry the parentheses the printer gives it, so a bare negative number after
    // Just is refused; a nested Just and a bare fromList fail below for the same reason.
    EXPECT_EQ(readExact<Opt>("Just -3"), std::nullopt);
    // Nothing is a successful read of an empty value, so the outer layer must be filled.
    EXPECT_EQ(readExact<Opt>("Nothing"), std::optional<Opt>(Opt()));
    EXPECT_EQ(readExact<Opt>("Justx 3"), std::nullopt);
    EXPECT_EQ(readExact<Opt>("Just3"), std::nullopt);
    EXPECT_EQ(readExact<Opt>("NothingElse"), std::nullopt);
    using OptOpt = std::optional<std::optional<std::string>>;
    EXPECT_EQ(readExact<OptOpt>(R"(Just (Just "x"))"), std::optional<OptOpt>(OptOpt(std::optional<std::string>("x"))));
    EXPECT_EQ(readExact<OptOpt>("Just Nothing"), std::optional<OptOpt>(OptOpt(std::optional<std::string>())));
    EXPECT_EQ(readExact<OptOpt>(R"(Just Just "x")"), std::nullopt);
    using OptMap = std::optional<StrMap>;
    EXPECT_EQ(readExact<OptMap>(R"(Just (fromList [("a","1")]))"), std::optional<OptMap>(OptMap(StrMap{{"a", "1"}})));
    EXPECT_EQ(readExact<OptMap>("Just fromList []"), std::nullopt);

    using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
    EXPECT_EQ(readExact<Pair>(R"((Just "x",Nothing))"), Pair("x", std::nullopt));
    EXPECT_EQ(readExact<Pair>(R"((Just "x"))"), std::nullopt);
    using Triple = std::tuple<int, std::string, bool>;
    EXPECT_EQ(readExact<Triple>(R"(( 1 , "x" , True ))"), Triple(1, "x", true));
    EXPECT_EQ(readExact<Triple>(R"((1,"x"))"), std::nullopt);
    EXPECT_EQ(readExact<Triple>(R"((1,"x",True,1))"), std::nullopt);
}

// Every byte, and random byte strings, print as plain ASCII and read back unchanged.
TEST(Printed, TextsRoundTrip) {
    std::vector<std::string> texts;
    for (int c = 0; c < 256; ++c) {
        texts.push_back(std::string(1, static_cast<char>(c)));
        // The digit right after the byte makes every numeric escape need its \&.
        texts.push_back(std::string(1, static_cast<char>(c)) + "1H");
        // Here the byte is followed by another escape, and the text ends in \SO with nothing after
        // it to separate.
        texts.push_back("x" + std::string(1, static_cast<char>(c)) + "\x0e");
    }
    // The fixed seed gives the same texts on each run with the same library, so a failure can be
    // repeated.
    std::mt19937 random(20101);
    std::uniform_int_distribution<int> length(0, 40), byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (int n = length(random); n > 0; --n) s += static_cast<char>(byte(random));
        texts.push_back(s);
    }
    for (const auto& text : texts) {
        std::string printed = show(text);
        // Where char is signed, a byte above 127 is negative and fails the lower bound; where it
        // is unsigned, it fails the upper one.
        for (char c : printed) ASSERT_TRUE(c >= 32 && c <= 126) << printed;
        ASSERT_EQ(readExact<std::string>(printed), text) << printed;
    }
    StrMap m;
    // Neighbours in the list become key and value; a key that comes up twice keeps its later
    // value, which does no harm as the map is compared with itself.
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) m[texts[i]] = texts[i + 1];
    EXPECT_EQ(readExact<StrMap>(show(m)), m);
    // A printed value stored as a text inside another printed value.
    std::string inner = show(m);
    // The inner text is printed twice, so one read gives back show(inner) and a second one gives
    // inner.
    auto once = readExact<std::string>(show(show(inner)));
    ASSERT_TRUE(once);
    EXPECT_EQ(readExact<std::string>(*once), inner);
}

// Fractions are counted in picoseconds: 500000000000 prints as .5 and 1 as .000000000001, with
// trailing zeros dropped and no point when nothing is left. A Duration is one such count, so
// 86400250000000000 is 86400.25s; the longest row is 10^29, beyond 64 bits, which is why it is
// cast to __int128 before multiplying. A ZonedTime without a zone name prints its offset, -330
// minutes as -0530.
TEST(Printed, PrintsTimesAndDurations) {
    struct Case {
        std::string printed;
        std::string expected;
    } cases[] = {
        {show(UtcTime{1299344649, 123456000000}), "2011-03-05 17:04:09.123456 UTC"},
        {show(UtcTime{1299344649, 0}), "2011-03-05 17:04:09 UTC"},
        {show(UtcTime{1276547466, 500000000000}), "2010-06-14 20:31:06.5 UTC"},
        {show(UtcTime{0, 1}), "1970-01-01 00:00:00.000000000001 UTC"},
        {show(UtcTime{-1, 0}), "1969-12-31 23:59:59 UTC"},
        {show(UtcTime{951782400, 0}), "2000-02-29 00:00:00 UTC"},
        {show(UtcTime{-62135596800, 0}), "0001-01-01 00:00:00 UTC"},
        {show(ZonedTime{2010, 6, 14, 22, 31, 6, 0, "CEST", 120}), "2010-06-14 22:31:06 CEST"},
        {show(ZonedTime{2010, 6, 14, 2, 3, 4, 250000000000, "", -330}), "2010-06-14 02:03:04.25 -0530"},
        {show(Duration{86400250000000000LL}), "86400.25s"},
        {show(Duration{0}), "0s"},
        {show(Duration{-1}), "-0.000000000001s"},
        {show(Duration{static_cast<__int128>(1000000000000LL) * 100000000000000000LL}), "100000000000000000s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

// The zone is applied to reach UTC: 18:04:09 +0100 and 12:04:09 EST are both 17:04:09 UTC. A zone
// is required, a fraction has 1 to 12 digits, and dates must exist, so 29 February 2011 is
// refused.
TEST(Printed, ReadsTimes) {
    struct Case {
        const char* input;
        std::optional<UtcTime> expected;
    } cases[] = {
        {"2011-03-05 17:04:09.123456 UTC", UtcTime{1299344649, 123456000000}},
        {"  2011-03-05 17:04:09 UTC", UtcTime{1299344649, 0}},
        {"2011-03-05\t17:04:09   UTC", UtcTime{1299344649, 0}},
        {"(2011-03-05 17:04:09 UTC)", UtcTime{1299344649, 0}},
        {"2011-03-05 18:04:09 +0100", UtcTime{1299344649, 0}},
        {"2011-03-05 12:04:09 EST", UtcTime{1299344649, 0}},
        {"2011-03-05 17:04:09.123456789012 UTC", UtcTime{1299344649, 123456789012}},
        {"2011-03-05 17:04:09.1234567890123 UTC", std::nullopt},
        {"2011-03-05 17:04:09 UTC ", std::nullopt},
        {"2011-03-05 17:04:09 UTCX", std::nullopt},
        {"2011-03-05 17:04:09 XYZ", std::nullopt},
        {"2011-03-05 17:04:09", std::nullopt},
        {"2011-02-29 17:04:09 UTC", std::nullopt},
        {"2011-13-05 17:04:09 UTC", std::nullopt},
        {"2011-03-05 24:00:00 UTC", std::nullopt},
        {"2011-3-05 17:04:09 UTC", std::nullopt},
        {"2011-03-05 17:04:09. UTC", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readExact<UtcTime>(c.input), c.expected) << c.input;

    // A ZonedTime keeps the clock time as written, with the zone beside it and its offset in
    // minutes, instead of converting to UTC.
    auto zoned = readExact<ZonedTime>("2010-06-14 22:31:06.5 CEST");
    ASSERT_TRUE(zoned);
    EXPECT_EQ(*zoned, (ZonedTime{2010, 6, 14, 22, 31, 6, 500000000000, "CEST", 120}));
    zoned = readExact<ZonedTime>("2010-06-14 22:31:06 -0530");
    ASSERT_TRUE(zoned);
    EXPECT_EQ(zoned->zone, "-0530");
    EXPECT_EQ(zoned->offsetMinutes, -330);
    // A made-up zone name is kept here, whereas the UtcTime table above refuses one.
    zoned = readExact<ZonedTime>("2010-06-14 22:31:06 XYZT");
    ASSERT_TRUE(zoned);
    EXPECT_EQ(zoned->zone, "XYZT");

    // What the clock gives prints and reads back.
    UtcTime now = UtcTime::now();
    EXPECT_EQ(readExact<UtcTime>(show(now)), now);
    ZonedTime local = ZonedTime::localNow();
    auto back = readExact<ZonedTime>(show(local));
    ASSERT_TRUE(back) << show(local);
    // The printed forms are compared because a print with a zone name leaves out the offset, so
    // the objects need not agree in it.
    EXPECT_EQ(show(*back), show(local));
    using Stamp = std::pair<std::string, UtcTime>;
    // Inside a pair the time must end exactly before the closing parenthesis.
    EXPECT_EQ(readExact<Stamp>(show(Stamp("id", now))), Stamp("id", now));
}

}  // namespace

namespace {

// A small record for the tests below; the comparison is there for the round-trip checks. The
// unnamed namespace is closed after it because the specializations of the KoL::Printed templates
// cannot be declared inside another namespace, and they must come before their first use.
struct Info {
    std::string name;
    int turns = 0;
    friend bool operator==(const Info&, const Info&) = default;
};

}  // namespace

template <>
struct KoL::Printed::Printer<Info> {
    // The position is passed on to printRecord, which decides on the parentheses, while the fields
    // are printed as for the top level.
    static void print(std::string& out, const Info& v, Pos pos) {
        printRecord(out, pos, "Info", {{"name", show(v.name)}, {"turns", show(v.turns)}});
    }
};
template <>
struct KoL::Printed::ReaderOf<Info> {
    // The fields are named in the order they are printed. That order is binding: the tests below
    // refuse a text with the two swapped or with one left out.
    static bool read(Reader& r, Info& v) { return readRecord(r, "Info", field("name", v.name), field("turns", v.turns)); }
};
template <>
struct KoL::Printed::ArgReaderOf<Info> {
    // Used where the record is an argument, as after Just. There it must stand in parentheses,
    // which is why "Just Info {...}" is refused below.
    static bool read(Reader& r, Info& v) { return readWrapped(r, v); }
};

namespace {

TEST(Printed, RecordsReadBack) {
    Info info{"Name", -4};
    EXPECT_EQ(show(info), R"(Info {name = "Name", turns = -4})");
    EXPECT_EQ(show(std::optional<Info>(info)), R"(Just (Info {name = "Name", turns = -4}))");
    EXPECT_EQ(readExact<Info>(show(info)), info);
    EXPECT_EQ(readExact<std::optional<Info>>(show(std::optional<Info>(info))), std::optional<std::optional<Info>>(info));
    EXPECT_EQ(readExact<Info>(R"( Info{ name="Name" ,turns= (-4)} )"), std::nullopt);  // trailing blank
    EXPECT_EQ(readExact<Info>(R"( Info{ name="Name" ,turns= (-4)})"), info);
    EXPECT_EQ(readExact<Info>(R"(Info {turns = -4, name = "Name"})"), std::nullopt);
    EXPECT_EQ(readExact<Info>(R"(Info {name = "Name"})"), std::nullopt);
    EXPECT_EQ(readExact<Info>(R"(Info {name "Name", turns = 1})"), std::nullopt);
    EXPECT_EQ(readExact<std::optional<Info>>(R"(Just Info {name = "Name", turns = -4})"), std::nullopt);

    // An alternative takes its arguments in the order of the variables given, and the reader stops
    // right after the last one, leaving the blank before "rest" unread.
    Reader r(R"(Left "x" (-2) rest)");
    std::string text;
    int number = 0;
    ASSERT_TRUE(readAlternative(r, "Left", text, number));
    EXPECT_EQ(text, "x");
    EXPECT_EQ(number, -2);
    EXPECT_EQ(r.rest(), " rest");
    Reader bad(R"(Left "x" -2)");
    EXPECT_FALSE(readAlternative(bad, "Left", text, number));
    // A failed alternative puts the reader back to where it began, though "Left" and "x" had
    // already matched, so another one can be tried from the same place.
    EXPECT_EQ(bad.position(), 0u);
}

// The parentheses are balanced round a valid number, so only their depth can be the reason for the
// refusal. Reading that recursed without a limit would exhaust the call stack here and end the
// whole test run. Ten levels must still read.
TEST(Printed, DeepNestingFailsCleanly) {
    std::string deep(200000, '(');
    deep += "1";
    deep += std::string(200000, ')');
    EXPECT_EQ(readExact<int>(deep), std::nullopt);
    std::string lists(200000, '[');
    EXPECT_EQ(readExact<std::vector<std::vector<int>>>(lists), std::nullopt);
    EXPECT_EQ(readExact<int>("((((((((((1))))))))))"), 1);
}

}  // namespace

namespace {

// What the ordinary reading makes of a text at the start of `input`: where
// the text ends, and the text.
std::optional<std::pair<std::size_t, std::string>> readText(std::string_view input) {
    Reader r(input);
    std::string out;
    if (!r.text(out)) return std::nullopt;
    // The position counts from the start of the input, with any leading blanks included, so it can
    // be compared with that of a skipping reader.
    return std::make_pair(r.position(), out);
}

}  // namespace

// Passing over a text without building it ends where reading it ends, and
// fails where reading fails; a text holding a printed text is settled only
// when the reading of both levels agrees.
TEST(Printed, SkipsTextsAsItReadsThem) {
    // The inner texts gather what is hard to pass over: quotes and backslashes, bytes that need
    // \&, and 5000 quotes in a row, each of which takes four characters once printed twice.
    const std::vector<std::string> inners{
        "", "plain", "\"quoted\" and \\ back", "line\nbreak\ttab\r", bytes({200, '5', 14, 'H', 14, 1, 127, 0, 28}),
        "no|in a fight", std::string(5000, '"') + "x", "\\^\\", "\\ \\", "a\\&b"};
    std::vector<std::string> outers;  // each followed by ")" as in a log line
    for (const auto& inner : inners) {
        // Of the eight variants the first three hold a readable text: plain, after a blank, and in
        // parentheses. The other five have something too much or lack the closing quote, so the
        // outer text reads and the inner one does not.
        std::string printed = show(inner);
        for (const std::string& held : {printed, " " + printed, "(" + printed + ")", printed + " x", printed + "\")",
                                        printed.substr(0, printed.size() - 1), "\\" + printed, printed + "\\q"})
            outers.push_back(show(held) + ")");
        outers.push_back("\"\\\"" + inner + "\\\"\")");  // the inner text raw, not printed
    }
    // Hand-written spellings the printer would not choose, such as \34 for a quote, gaps and
    // control escapes inside the inner text, a list of characters, and texts that are broken or
    // never closed.
    for (const char* odd : {"\"\\34\\&a\\34\\&\")", "\"\\\"\\\\^\\\\\\\"\")", "\"\\\"\\\\   \\\\a\\\"\")",
                                   "\"\\\"\\\\SO\\\\&H\\\"\")", "\"\\\"\\\\200\\\\&1\\\"\")", "['a','b'])", "\"open",
                                   "\"\\q\")", "  \"\\\"x\\\"\")", "\"\\\"x\\\\\")"})
        outers.push_back(odd);
    for (const auto& outer : outers) {
        SCOPED_TRACE(outer);
        auto read = readText(outer);
        Reader skipper(outer);
        EXPECT_EQ(skipper.skipText(), read.has_value());
        if (read) {
            EXPECT_EQ(skipper.position(), read->first);
        }

        Reader nested(outer);
        std::size_t length = 0;
        // It may give up on any text, even one that both levels could read, as long as the reader
        // has not moved; the caller can then read in the ordinary way.
        if (!nested.skipTextHoldingText(length)) {
            EXPECT_EQ(nested.position(), 0u);  // unsettled: nothing moved
            continue;
        }
        // A success, however, must be right: both levels have to read, and the end must be the
        // same.
        ASSERT_TRUE(read);
        EXPECT_EQ(nested.position(), read->first);
        auto inner = readExact<std::string>(read->second);
        ASSERT_TRUE(inner);
        // The length is that of the inner text after reading, not of its printed form: for the
        // 5000 quotes and an x it is 5001, though that text printed once has 10003 characters.
        EXPECT_EQ(length, inner->size());
    }
}
