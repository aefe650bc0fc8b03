#include "board_port/HK_FatTime.hpp"
#include "platform/fat/HK_FatDisk.hpp"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t fat(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s)
{
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
}

} // namespace

TEST(FatTime, CalendarEdges)
{
    struct Case {
        uint64_t unix_s;
        uint32_t expect;
    };
    const Case cases[] = {
        {315532800, fat(1980, 1, 1, 0, 0, 0)},         // the first FAT moment
        {315532799, 0x210000},                         // before it
        {951782400, fat(2000, 2, 29, 0, 0, 0)},        // 2000 is a leap year
        {4107542399ull, fat(2100, 2, 28, 23, 59, 58)}, // 2100 is not: the next day is March 1
        {4107542400ull, fat(2100, 3, 1, 0, 0, 0)},
        {1797856497, fat(2026, 12, 21, 12, 34, 56)}, // odd seconds round down
        {4354819200ull, 0x210000},                   // 2108: beyond the format
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hk_fattime_from_unix(c.unix_s), c.expect) << c.unix_s;
    }
}

TEST(FatTime, UnsetClockGivesTheFatEpoch)
{
    EXPECT_EQ(get_fattime(), 0x210000u); // the test board's clock reads 0
}
