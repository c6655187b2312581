#include "Core/Time.h"

#include <gtest/gtest.h>

namespace {

using KoL::Duration;
using KoL::UtcTime;

TEST(Time, DifferencesAndCalendar) {
    UtcTime a{100, 250000000000}, b{98, 750000000000};
    EXPECT_DOUBLE_EQ(KoL::secondsBetween(a, b), 1.5);
    EXPECT_DOUBLE_EQ(KoL::millisecondsBetween(a, b), 1500.0);
    EXPECT_DOUBLE_EQ(KoL::millisecondsBetween(b, a), -1500.0);
    EXPECT_TRUE(Duration::between(a, b) == Duration{1500000000000LL});
    EXPECT_TRUE(Duration::between(b, a) == Duration{-1500000000000LL});
    for (std::int64_t days : {-800000LL, -1LL, 0LL, 59LL, 11016LL, 2932896LL}) {
        std::int64_t y;
        int m, d;
        KoL::civilFromDays(days, y, m, d);
        EXPECT_EQ(KoL::daysFromCivil(y, m, d), days);
    }
    EXPECT_EQ(KoL::daysInMonth(1900, 2), 28);
    EXPECT_EQ(KoL::daysInMonth(2000, 2), 29);
    EXPECT_EQ(KoL::daysInMonth(2024, 2), 29);
}

TEST(Time, ClockReadingsAreInRange) {
    UtcTime now = UtcTime::now();
    EXPECT_GT(now.seconds, 1600000000);
    EXPECT_GE(now.picos, 0);
    EXPECT_LT(now.picos, 1000000000000LL);
    KoL::ZonedTime local = KoL::ZonedTime::localNow();
    EXPECT_FALSE(local.zone.empty());
    EXPECT_GE(local.month, 1);
    EXPECT_LE(local.month, 12);
    EXPECT_LT(local.picos, 1000000000000LL);
}

}  // namespace
