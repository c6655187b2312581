// Clock readings and calendar arithmetic for the printed times and the
// timing lines.
#include "Core/Time.h"

#include <cstdio>
#include <ctime>

namespace KoL {

namespace {

constexpr std::int64_t picosPerSecond = 1000000000000LL;

// Quotient rounded towards minus infinity, where plain division rounds towards zero: for -1 and
// 400, q starts as 0, the remainder is -1 and the signs differ, so the result is -1. The calendar
// functions need this for dates before year 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

UtcTime UtcTime::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    UtcTime t;
    t.seconds = static_cast<std::int64_t>(ts.tv_sec);
    t.picos = static_cast<std::int64_t>(ts.tv_nsec) * 1000;
    return t;
}

double secondsBetween(const UtcTime& end, const UtcTime& start) {
    // The whole seconds cancel as integers before the conversion to double, which keeps the
    // precision. The picosecond part may be negative: from 4.9 s to 5.1 s gives 1 + (-0.8) = 0.2.
    return static_cast<double>(end.seconds - start.seconds) +
           static_cast<double>(end.picos - start.picos) / static_cast<double>(picosPerSecond);
}

double millisecondsBetween(const UtcTime& end, const UtcTime& start) {
    return static_cast<double>(end.seconds - start.seconds) * 1000.0 +
           static_cast<double>(end.picos - start.picos) / 1e9;
}

Duration Duration::between(const UtcTime& end, const UtcTime& start) {
    Duration d;
    // Widened before the multiplication, because 64 bits of picoseconds overflow after about 106
    // days.
    d.picos = static_cast<__int128>(end.seconds - start.seconds) * picosPerSecond + (end.picos - start.picos);
    return d;
}

ZonedTime ZonedTime::localNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    ZonedTime z;
    z.year = local.tm_year + 1900;
    z.month = local.tm_mon + 1;
    z.day = local.tm_mday;
    z.hour = local.tm_hour;
    z.minute = local.tm_min;
    z.second = local.tm_sec;
    z.picos = static_cast<std::int64_t>(ts.tv_nsec) * 1000;
    z.offsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
    if (local.tm_zone && *local.tm_zone) {
        z.zone = local.tm_zone;
    } else {
        // No abbreviation from the system: the offset stands in, "+HHMM".
        int off = z.offsetMinutes;
        // The sign is taken off first so that hours and minutes both print as positive numbers:
        // -210 gives "-0330".
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        char buf[8];
        std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, (off / 60) % 100, off % 60);
        z.zone = buf;
    }
    return z;
}

// Howard Hinnant's civil-date algorithms: exact for every year an int64 of
// days can reach.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // January and February count as the end of the year before, which puts the leap day last in
    // the counted year.
    year -= month <= 2;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t yoe = year - era * 400;
    // March is 0 and February 11; the next line turns this into the days before the month, so
    // April (1) gives 155 / 5 = 31.
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
    // latter comes out as 0.
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = floorDiv(days, 146097);
    const std::int64_t doe = days - era * 146097;
    // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
    // year stays in its year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2);
}

int daysInMonth(std::int64_t year, int month) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // An impossible month gives 0 and never reaches the table index.
    if (month < 1 || month > 12) return 0;
    if (month == 2) {
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return lengths[month - 1];
}

}  // namespace KoL
