// The readers under every environment setting: what each kind of value
// accepts, that unset and empty give the default, and the one line that
// names the variable, the value and what it must be.
#include "Core/Settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/Errors.h"
#include "Core/Printed.h"

namespace {

using KoL::Settings::decimalAbove0;
using KoL::Settings::httpUrl;
using KoL::Settings::wholeNumber;

// The message of the UserError that `read` throws, or "" when it throws none.
template <class F>
std::string refusal(F read) {
    try {
        read();
    } catch (const KoL::UserError& e) {
        return e.message();
    }
    return "";
}

TEST(Settings, WholeNumbersInTheirRange) {
    struct Case {
        std::optional<std::string> value;
        long long expected;  // -1: refused
    };
    const std::vector<Case> cases{
        {std::nullopt, 18481}, {"", 18481},   {"1", 1},      {"65535", 65535}, {"08080", 8080},
        {"0", -1},             {"65536", -1},  {"-3", -1},    {"abc", -1},      {"80 ", -1},
        {"1.5", -1},           {"99999999999999999999999", -1},
        // Decimal digits alone: no blank or tab before them, no sign, no
        // other base (0x5ba1 would listen on 23457).
        {" 8080", -1},         {"\t5", -1},    {"+5", -1},    {"0x5ba1", -1},   {"0x10", -1},
        {"0o77777", -1},       {"1e3", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.expected >= 0) {
            EXPECT_EQ(wholeNumber("TARNWICK_PORT", c.value, 18481, 1, 65535), c.expected);
        } else {
            EXPECT_EQ(refusal([&] { wholeNumber("TARNWICK_PORT", c.value, 18481, 1, 65535); }),
                      "TARNWICK_PORT must be a whole number from 1 to 65535, not " +
                          KoL::Printed::showText(*c.value));
        }
    }
    EXPECT_EQ(refusal([] { wholeNumber("TARNWICK_X", std::string("-1"), 5, 0, 9, "milliseconds"); }),
              "TARNWICK_X must be a whole number of milliseconds from 0 to 9, not \"-1\"");
}

TEST(Settings, DecimalsAboveZero) {
    struct Case {
        std::optional<std::string> value;
        double expected;  // 0: refused
    };
    const std::vector<Case> cases{
        {std::nullopt, 30}, {"", 30},    {"30", 30},   {"0.5", 0.5}, {"2.25", 2.25}, {"1000", 1000},
        {"0", 0},           {"0.0", 0},  {"-5", 0},    {"soon", 0},  {"30s", 0},     {"nan", 0},
        {"inf", 0},         {"1e3", 0},  {" 5", 0},    {"+5", 0},    {"\t5", 0},     {"5 ", 0},
        {"1001", 0},        {"0x10", 0}, {".", 0},     {"1.2.3", 0}, {"0.", 0},      {".0", 0},
        // A point before or after the digits is still digits and one point.
        {".5", 0.5},        {"5.", 5},   {"007.50", 7.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        auto read = [&] { return decimalAbove0("TARNWICK_T", c.value, 30, 1000, "seconds"); };
        if (c.expected > 0) {
            EXPECT_EQ(read(), c.expected);
        } else {
            EXPECT_EQ(refusal(read), "TARNWICK_T must be a number of seconds above 0 (such as 0.5 or 30) up to 1000, "
                                     "not " + KoL::Printed::showText(*c.value));
        }
    }
}

TEST(Settings, AbsoluteHttpUrlsWithAHost) {
    const std::vector<std::optional<std::string>> accepted{
        "http://127.0.0.1:8080/", "http://www.kingdomofloathing.com/", "HTTP://h", "http://h:1/a?b",
        "http://h:065535/",       "http://u:p@h/",
    };
    for (const auto& value : accepted) EXPECT_EQ(httpUrl("TARNWICK_SERVER", value), value) << *value;
    EXPECT_EQ(httpUrl("TARNWICK_SERVER", std::nullopt), std::nullopt);
    EXPECT_EQ(httpUrl("TARNWICK_SERVER", std::string("")), std::nullopt);

    // https among them: the connection would carry the login unencrypted.
    const std::vector<std::string> refused{
        "notaurl", "127.0.0.1:8080", "/main.php", "https://www.kingdomofloathing.com/", "ftp://h/", "http:/h",
        "http://",  "http:///x",     "http://h:0/", "http://h:65536/", "http://h:99999999999999999999/", "http://h x/",
    };
    for (const auto& value : refused)
        EXPECT_EQ(refusal([&] { httpUrl("TARNWICK_SERVER", value); }),
                  "TARNWICK_SERVER must be an absolute http:// URL with a host, such as http://127.0.0.1:8080/ "
                  "(tarnwick speaks plain HTTP only), not \"" + value + "\"");
}

TEST(Settings, TheRefusalQuotesTheValueAndCutsALongOne) {
    EXPECT_EQ(refusal([] { wholeNumber("V", std::string("a\"b\n"), 1, 1, 2); }),
              "V must be a whole number from 1 to 2, not \"a\\\"b\\n\"");
    std::string line = refusal([] { wholeNumber("V", std::string(5000, 'x'), 1, 1, 2); });
    EXPECT_LT(line.size(), 300u);
    EXPECT_TRUE(line.ends_with("...")) << line;
}

}  // namespace
