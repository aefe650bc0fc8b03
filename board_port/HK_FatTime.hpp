#pragma once
// The FAT time stamp of a moment: what get_fattime() returns for the
// board's UTC clock. Any thread; pure.

#include <cstdint>

// Seconds since 1970-01-01 UTC as a FAT date and time (bits 25-31 year -
// 1980, 21-24 month, 16-20 day, 11-15 hours, 5-10 minutes, 0-4 seconds /
// 2), Gregorian leap years. Moments the FAT format cannot hold (before
// 1980, after 2107) give 1980-01-01 00:00:00 (0x210000).
uint32_t hk_fattime_from_unix(uint64_t unix_s);
