/*
 * Builds the second count by adding whole years, then the months before tm_mon, then days and time
 * of day. Leap days of earlier years come from a formula, that of the current year from the month
 * loop.
 */
#include "hal/HK_Time.hpp"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

const uint8_t DAYS_IN_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_leap_year(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

int64_t hk_mktime(const struct tm *tm)
{
    if (tm->tm_year < 70) {
        return -1;
    }
    // Leap days before this year, counted from 1970.
    const int64_t prev_year = int64_t(tm->tm_year) + 1899;
    // 477 is the same sum for 1969 (492 - 19 + 4), so 1970 gives 0 and 1973 gives 1, for 1972.
    const int64_t leap_days = prev_year / 4 - prev_year / 100 + prev_year / 400 - 477;
    // Formed in 64 bits, so years past 2105 do not wrap.
    int64_t seconds =
        (int64_t(tm->tm_year) - 70) * 365 * SECONDS_PER_DAY + leap_days * SECONDS_PER_DAY;

    int64_t year = int64_t(tm->tm_year) + 1900;
    for (int month = 0; month < tm->tm_mon; month++) {
        const int index = month % 12;
        if (index == 0 && month != 0) {
            // Month 12 is the next January, so a later February is tested against its own year.
            year++;
        }
        seconds += DAYS_IN_MONTH[index] * SECONDS_PER_DAY;
        if (index == 1 && is_leap_year(year)) {
            seconds += SECONDS_PER_DAY;
        }
    }
    seconds += (int64_t(tm->tm_mday) - 1) * SECONDS_PER_DAY + int64_t(tm->tm_hour) * 3600 +
               int64_t(tm->tm_min) * 60 + tm->tm_sec;
    return seconds;
}
