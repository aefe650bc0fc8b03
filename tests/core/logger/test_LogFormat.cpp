// The wire format: letter sizes and record lengths, the description
// records, and the little-endian packing of every letter.

#include "core/logger/HK_LogFormat.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {
// Builds the value from the last byte down to the first, so the result doesn't depend on the
// host's byte order. Bytes D4 FE give 0xFE, then 0xFED4. Nothing is sign-extended: callers cast to
// the signed type of the same width, which turns 0xFED4 into -300. At most eight bytes fit.
uint64_t le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}
} // namespace

TEST(LogFormat, RecordLengthOfFormats)
{
    struct Case {
        const char *fmt;
        uint16_t length; // 0: refused
    };
    // Each length is a three-byte header plus the sizes of the letters. A record's length must fit
    // in one byte, which is why four 64-byte texts, 3 + 256 = 259, are refused.
    const Case cases[] = {
        {"QffB", 20},                // 3 + 8 + 4 + 4 + 1
        {"BBnNZ", 89},               // FMT
        {"QBNN", 44},                // FMTU
        {"QbZ", 76},                 // UNIT
        {"Qbd", 20},                 // MULT
        {"QIHIIII", 33},             // DSF
        {"QBHBBBBIZHB", 89},         // VER
        {"NIBZ", 88},                // FILE
        {"bBMhHcCiIeELfnNqQdZa", 0}, // 20 letters: more than 16
        {"bBMhHcCiIeELfnNq", 66},    // 16 letters: the most a format may have
        {"ZZZZ", 0},                 // 259 bytes: more than a record can be
        {"Qx", 0},                   // letter outside the set
        {"", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK_LogFormat::record_length(c.fmt), c.length) << c.fmt;
    }
    EXPECT_EQ(HK_LogFormat::record_length(nullptr), 0);
}

TEST(LogFormat, UnitAndMultiplierTables)
{
    EXPECT_EQ(HK_LogFormat::units[0].letter, '-');
    EXPECT_STREQ(HK_LogFormat::units[0].text, "");
    EXPECT_EQ(HK_LogFormat::units[35].letter, '#');
    EXPECT_STREQ(HK_LogFormat::units[35].text, "instance");

    uint8_t buf[LOG_UNIT_LEN];
    // After the header come the eight-byte time at offset 3, the letter at 11 and the text from
    // 12.
    ASSERT_EQ(HK_LogFormat::unit_record(buf, 7, HK_LogFormat::units[22]), LOG_UNIT_LEN);
    EXPECT_EQ(buf[2], LOG_UNIT_MSG);
    EXPECT_EQ(le(&buf[3], 8), 7U);
    EXPECT_EQ(buf[11], 's');
    EXPECT_STREQ(reinterpret_cast<const char *>(&buf[12]), "s");

    // Factors are single precision widened: 0.1 is 0.10000000149011612.
    struct Case {
        uint8_t index;
        char letter;
        double factor;
    };
    const Case cases[] = {{0, '-', 0.0},
                          {5, 'A', 0.10000000149011612},
                          {11, 'G', static_cast<double>(1e-7f)},
                          {14, '/', 3600.0}};
    // The factor starts at offset 12, right after the letter. It is copied out because a double in
    // a packed record need not be aligned. The comparison is exact, so a factor stored with full
    // double precision, such as 0.1, would fail.
    for (const Case &c : cases) {
        uint8_t m[LOG_MULT_LEN];
        ASSERT_EQ(HK_LogFormat::mult_record(m, 0, HK_LogFormat::multipliers[c.index]),
                  LOG_MULT_LEN);
        double d;
        memcpy(&d, &m[12], sizeof(d));
        EXPECT_EQ(m[11], c.letter);
        EXPECT_EQ(d, c.factor) << c.letter;
    }
}

TEST(LogFormat, FmtRecordTextsArePaddedNotTerminated)
{
    uint8_t buf[LOG_FMT_LEN];
    // Filling with a non-zero byte proves that the zeros checked below were written as padding and
    // weren't there already.
    memset(buf, 0xEE, sizeof(buf));
    HK_LogFormat::fmt_record(buf, 254, 20, "ABCDE", "QffB", "TimeUS,A,B,C");
    EXPECT_EQ(buf[0], 0xA3);
    EXPECT_EQ(buf[1], 0x95);
    EXPECT_EQ(buf[2], 128);
    EXPECT_EQ(buf[3], 254);
    EXPECT_EQ(buf[4], 20);
    // The name field takes bytes 5 to 8, the format 9 to 24 and the labels 25 to 88, which ends
    // the 89-byte record.
    EXPECT_EQ(0, memcmp(&buf[5], "ABCD", 4)); // four characters, no terminator
    EXPECT_EQ(0, memcmp(&buf[9], "QffB\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_STREQ(reinterpret_cast<const char *>(&buf[25]), "TimeUS,A,B,C");
    EXPECT_EQ(buf[88], 0);
}

TEST(LogFormat, EncodesEveryLetterLittleEndian)
{
    // Every element differs, so checking the last one, -31, shows that the array was copied up to
    // its end.
    int16_t arr[32];
    for (int i = 0; i < 32; i++) {
        arr[i] = static_cast<int16_t>(-i);
    }
    uint8_t buf[255];
    const uint16_t len =
        HK_LogFormat::pack(buf, sizeof(buf), 200, "bBhHiIfqQdnNa", -2, 250, -300, 60000, -70000,
                           4000000000U, static_cast<double>(1.5f), int64_t(-5),
                           uint64_t(0x0102030405060708ULL), 2.25, "abcdef", "name", arr);
    // The sum follows the format letter by letter and comes to 129. The offsets below are counted
    // from the end of the header, so the array, the last field, starts at 62.
    ASSERT_EQ(len, 3 + 1 + 1 + 2 + 2 + 4 + 4 + 4 + 8 + 8 + 8 + 4 + 16 + 64);
    const uint8_t *p = &buf[3];
    EXPECT_EQ(static_cast<int8_t>(p[0]), -2);
    EXPECT_EQ(p[1], 250);
    EXPECT_EQ(static_cast<int16_t>(le(&p[2], 2)), -300);
    EXPECT_EQ(le(&p[4], 2), 60000U);
    EXPECT_EQ(static_cast<int32_t>(le(&p[6], 4)), -70000);
    EXPECT_EQ(le(&p[10], 4), 4000000000U);
    float f;
    memcpy(&f, &p[14], 4);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(static_cast<int64_t>(le(&p[18], 8)), -5);
    EXPECT_EQ(le(&p[26], 8), 0x0102030405060708ULL);
    double d;
    memcpy(&d, &p[34], 8);
    EXPECT_EQ(d, 2.25);
    EXPECT_EQ(0, memcmp(&p[42], "abcd", 4)); // cut at four characters
    EXPECT_STREQ(reinterpret_cast<const char *>(&p[46]), "name");
    // Element 31 lies 2 * 31 bytes into the array, at offset 124, and fills the record's last two
    // bytes.
    EXPECT_EQ(static_cast<int16_t>(le(&p[62 + 2 * 31], 2)), -31);
}

TEST(LogFormat, RefusesBadFormatsAndShortBuffers)
{
    // Sixteen bytes are too few for two eight-byte values and the header. The result is then 0,
    // not a shortened record.
    uint8_t buf[16];
    EXPECT_EQ(HK_LogFormat::pack(buf, sizeof(buf), 1, "Qx", uint64_t(0)), 0);
    EXPECT_EQ(HK_LogFormat::pack(buf, sizeof(buf), 1, "QQ", uint64_t(0), uint64_t(0)),
              0); // 19 > 16
    EXPECT_EQ(HK_LogFormat::pack(buf, sizeof(buf), 1, "Z", nullptr), 0);
}
