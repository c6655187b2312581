// Times as the system prints and measures them: UTC instants, zoned local
// times and durations, to the picosecond so printed fractions round-trip.
#pragma once

#include <cstdint>
#include <string>

namespace KoL {

// An instant in UTC: whole seconds since 1970-01-01 and a fraction in
// picoseconds (0 <= picos < 10^12).
struct UtcTime {
    std::int64_t seconds = 0;
    std::int64_t picos = 0;

    static UtcTime now();
    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// end - start in seconds.
double secondsBetween(const UtcTime& end, const UtcTime& start);
// end - start in milliseconds, the unit of the log and timing lines.
double millisecondsBetween(const UtcTime& end, const UtcTime& start);

// A local date and time with its zone, as the operating system reports it.
struct ZonedTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::int64_t picos = 0;
    std::string zone;        // abbreviation, or "+HHMM"/"-HHMM" when there is none
    int offsetMinutes = 0;   // east of UTC

    static ZonedTime localNow();
    friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// A signed length of time in picoseconds.
struct Duration {
    __int128 picos = 0;

    static Duration between(const UtcTime& end, const UtcTime& start);
    friend bool operator==(const Duration&, const Duration&) = default;
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);
// The days of a month (February of a leap year has 29).
int daysInMonth(std::int64_t year, int month);

}  // namespace KoL
