// The clock hook of the FAT file system; its heap hooks are with the
// board's allocators, in malloc.cpp.

#include "board_port/HK_FatTime.hpp"
#include "platform/fat/HK_FatDisk.hpp"

#include "hal/HAL.hpp"
#include "hal/Util.hpp"

namespace {

constexpr DWORD FAT_EPOCH = 0x210000; // 1980-01-01 00:00:00

bool is_leap(uint32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

uint32_t hk_fattime_from_unix(uint64_t unix_s)
{
    static const uint8_t DAYS_IN_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t days = uint32_t(unix_s / 86400);
    const uint32_t secs = uint32_t(unix_s % 86400);
    uint32_t year = 1970;
    while (days >= (is_leap(year) ? 366u : 365u)) {
        days -= is_leap(year) ? 366 : 365;
        year++;
    }
    if (year < 1980 || year > 2107) {
        return FAT_EPOCH;
    }
    uint32_t month = 0;
    for (;;) {
        const uint32_t dim = DAYS_IN_MONTH[month] + ((month == 1 && is_leap(year)) ? 1 : 0);
        if (days < dim) {
            break;
        }
        days -= dim;
        month++;
    }
    return (DWORD(year - 1980) << 25) | (DWORD(month + 1) << 21) | (DWORD(days + 1) << 16) |
           (DWORD(secs / 3600) << 11) | (DWORD((secs / 60) % 60) << 5) | DWORD((secs % 60) / 2);
}

DWORD get_fattime(void)
{
    const uint64_t utc_us = hal.util->get_hw_rtc();
    if (utc_us == 0) {
        return FAT_EPOCH;
    }
    return hk_fattime_from_unix(utc_us / 1000000);
}
