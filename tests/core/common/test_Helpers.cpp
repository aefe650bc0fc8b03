/*
 * Runs the calendar, 16-bit list and text helpers over small tables of inputs with known results.
 * Each test stands alone and builds its own data, so they can run in any order. Most tables lean
 * on edges: empty lists, the ends of a type's range, and input that is not valid. Output variables
 * are filled with a marker value first where a test must show that a helper left them alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "core/common/HK_SortedList.hpp"
#include "core/common/HK_Text.hpp"
#include "core/common/HK_Time.hpp"
#include "core/math/HK_Math.hpp"

namespace {

TEST(Mktime, CalendarCases)
{
    struct Case {
        int year, mon, mday, hour, min, sec; // year since 1900, month 0-11
        int64_t expected;
    };
    // An oversized month carries into the year before leap days are counted: month 14 of 2024
    // lands in March 2025, so the leap day that matters is the one already passed in 2024. In the
    // last row 25:61:61 simply adds 90000 + 3660 + 61 seconds to the start of 2023.
    const Case cases[] = {
        {100, 2, 1, 0, 0, 0, 951868800}, // 2000-03-01, after a century leap day
        {70, 0, 1, 0, 0, 0, 0},
        {69, 11, 31, 23, 59, 59, -1},         // before 1970
        {100, 1, 29, 12, 0, 0, 951825600},    // 2000-02-29 12:00
        {200, 2, 1, 0, 0, 0, 4107542400},     // 2100-03-01: 2100 is no leap year
        {138, 0, 19, 3, 14, 8, 2147483648LL}, // one past the signed 32-bit limit
        {206, 6, 1, 0, 0, 0, 4307385600LL},   // past 2105, no wrap
        {123, 13, 1, 0, 0, 0, 1706745600},    // month 13 of 2023 is 2024-02-01
        {123, 25, 1, 0, 0, 0, 1738368000},    // month 25 of 2023 is 2025-02-01
        {124, 14, 1, 0, 0, 0, 1740787200},    // month 14 of 2024: 2025-03-01, no leap day
        {123, 0, 1, 25, 61, 61, 1672531200 + 25 * 3600 + 61 * 60 + 61}, // not validated
    };
    for (const Case &c : cases) {
        struct tm t = {};
        t.tm_year = c.year;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        EXPECT_EQ(hk_mktime(&t), c.expected) << 1900 + c.year << "-" << c.mon + 1 << "-" << c.mday;
    }
}

TEST(SortedList, SortDeduplicateSearch)
{
    std::vector<uint16_t> list = {9, 3, 65535, 3, 0, 9, 9, 1};
    insertion_sort_uint16(list.data(), uint16_t(list.size()));
    EXPECT_EQ(list, (std::vector<uint16_t>{0, 1, 3, 3, 9, 9, 9, 65535}));
    // The helper returns the new count and cannot shrink the vector: 8 entries lose one 3 and two
    // 9s, leaving 5. The resize below cuts off the stale tail before comparing.
    const uint16_t n = remove_duplicates_uint16(list.data(), uint16_t(list.size()));
    ASSERT_EQ(n, 5);
    list.resize(n);
    EXPECT_EQ(list, (std::vector<uint16_t>{0, 1, 3, 9, 65535}));

    struct Case {
        uint16_t value;
        bool found;
    };
    const Case cases[] = {{0, true}, {1, true}, {2, false}, {9, true}, {65535, true}, {10, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(bisect_search_uint16(list.data(), n, c.value), c.found) << c.value;
    }
    // The list still starts with 0, so a search that read an entry despite the zero count would
    // wrongly report a match.
    EXPECT_FALSE(bisect_search_uint16(list.data(), 0, 0));
    EXPECT_EQ(remove_duplicates_uint16(list.data(), 0), 0);
}

TEST(SortedList, RemoveAndCommon)
{
    uint16_t list[] = {7, 1, 5, 3, 9};
    const uint16_t remove[] = {3, 7, 8}; // sorted
    // The 8 matches nothing, and the entries that stay keep their order.
    const uint16_t n = remove_list_uint16(list, 5, remove, 3);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 5);
    EXPECT_EQ(list[2], 9);

    const uint16_t sorted[] = {1, 5, 9};
    const uint16_t other[] = {9, 2, 1, 1};
    // Matches are counted per entry of the second list, so 9, 1 and 1 give 3 although 1 repeats.
    EXPECT_EQ(common_list_uint16(sorted, 3, other, 4), 3);
    EXPECT_EQ(common_list_uint16(sorted, 0, other, 4), 0);

    // More than 255 entries in the second list are all counted.
    std::vector<uint16_t> many(300, 5);
    // An 8-bit counter would give 44 here.
    EXPECT_EQ(common_list_uint16(sorted, 3, many.data(), uint16_t(many.size())), 300);
}

TEST(Text, HexDigits)
{
    struct Case {
        char ch;
        bool valid;
        uint8_t value;
    };
    const Case cases[] = {
        {'0', true, 0},  {'9', true, 9},  {'A', true, 10}, {'F', true, 15}, {'a', true, 10},
        {'f', true, 15}, {'g', false, 0}, {'G', false, 0}, {'/', false, 0}, {':', false, 0},
    };
    for (const Case &c : cases) {
        // No hex digit has the value 77, so finding it afterwards proves a rejected character
        // wrote nothing.
        uint8_t out = 77;
        EXPECT_EQ(hex_to_uint8(uint8_t(c.ch), out), c.valid) << c.ch;
        EXPECT_EQ(out, c.valid ? c.value : 77) << c.ch;
        // This helper cannot report a bad character and just subtracts '0': '/' wraps to 255, and
        // ':' gives 10, the same as 'A'.
        EXPECT_EQ(char_to_hex(c.ch), c.valid ? c.value : uint8_t(c.ch - '0')) << c.ch;
    }
}

TEST(Text, StrncpyNoterm)
{
    struct Case {
        const char *src;
        size_t n;
        size_t copied;
        const char *expected; // the first n bytes of dst ('#' where untouched)
    };
    const Case cases[] = {
        {"abc", 3, 3, "abc###"}, // exactly n: no terminator
        {"abcdef", 3, 3, "abc###"},
        {"ab", 3, 2, "ab\0###"},
        {"", 2, 0, "\0#####"},
    };
    for (const Case &c : cases) {
        char dst[7];
        memset(dst, '#', sizeof(dst));
        EXPECT_EQ(strncpy_noterm(dst, c.src, c.n), c.copied);
        // All six bytes are compared, as a string compare would stop at the null. The "" row shows
        // that one null is written and the rest is not padded.
        EXPECT_EQ(memcmp(dst, c.expected, 6), 0) << c.src;
    }
}

TEST(Text, BoundedInt32)
{
    EXPECT_TRUE(is_bounded_int32(5, 5, 5));
    EXPECT_TRUE(is_bounded_int32(-3, -5, 0));
    EXPECT_FALSE(is_bounded_int32(6, 0, 5));
    EXPECT_FALSE(is_bounded_int32(3, 5, 0)); // lower above upper
}

} // namespace
