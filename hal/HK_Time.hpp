#pragma once
// Calendar time to seconds, for log file time stamps, the real-time clock
// and GPS time, without the C library's time-zone machinery.

#include <cstdint>
#include <ctime>

// Seconds since 1970-01-01 00:00:00 UTC of the broken-down time tm (year
// since 1900, month 0-11, day 1-31, hour, minute, second; fields are not
// validated and a month above 11 runs on into the following years).
// Years before 1970 give -1.
int64_t hk_mktime(const struct tm *tm);
