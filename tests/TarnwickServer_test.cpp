// The listening port the main program starts the server on.
#include "TarnwickServer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/Errors.h"

namespace {

TEST(ParsePort, UnsetOrEmptyIsTheDefaultAndOnlyTcpPortsRead) {
    struct Case {
        std::optional<std::string> text;
        int expected;  // 0: refused
    };
    const std::vector<Case> cases{
        {std::nullopt, 18481}, {"", 18481}, {"18500", 18500}, {"1", 1}, {"65535", 65535},
        {"abc", 0},            {"0", 0},    {"65536", 0},     {"-1", 0}, {"18500 ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(unset)"));
        if (c.expected) {
            EXPECT_EQ(TarnwickServer::parsePort(c.text), c.expected);
            continue;
        }
        try {
            TarnwickServer::parsePort(c.text);
            ADD_FAILURE() << "read";
        } catch (const KoL::UserError& e) {
            EXPECT_EQ(e.message().rfind("TARNWICK_PORT must be a whole number from 1 to 65535, not ", 0), 0u)
                << e.message();
        }
    }
}

}  // namespace
