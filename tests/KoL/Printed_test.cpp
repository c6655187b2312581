#include "KoL/Printed.h"

#include <gtest/gtest.h>

namespace {
TEST(Printed, Smoke) { EXPECT_EQ(KoL::Printed::show(std::string("a")), "\"a\""); }
}  // namespace
