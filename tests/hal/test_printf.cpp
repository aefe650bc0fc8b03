// The printing engine: conversions, flags, widths, precisions, float
// rounding and the significant-digit cap, malformed formats, and
// snprintf's truncation contract.

#include "hal/Util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Formats through the engine into a large buffer. No format attribute on
// purpose: the tables hold malformed formats too.
std::string fmt(const char *format, ...)
{
    // Larger than the longest output tested, 261 characters for a clamped exponent form, so
    // nothing is cut here.
    char buf[600];
    // Non-zero filler, so a missing terminator would make the length check below fail.
    memset(buf, 0x7E, sizeof(buf));
    va_list ap;
    va_start(ap, format);
    const int n = HK_HAL::Util::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    // Each table row thus also checks that the returned count equals the length of the text. This
    // cannot hold for output that contains a NUL.
    EXPECT_EQ(size_t(n), strlen(buf)) << format;
    return std::string(buf);
}

TEST(Printf, IntConversions)
{
    struct Case {
        const char *format;
        int value;
        const char *expected;
    };
    // The sign counts towards the width and comes before zero fill: -42 in width 5 gives "-0042",
    // but "  -42" with spaces. Plus wins over space. INT32_MIN needs care, since its magnitude
    // does not fit a signed 32-bit value.
    const Case cases[] = {
        {"%d", 0, "0"},
        {"%d", -7, "-7"},
        {"%i", 42, "42"},
        {"%-4d|", -7, "-7  |"},
        {"%05d", -42, "-0042"},
        {"%5d", -42, "  -42"},
        {"%+d", 5, "+5"},
        {"% d", 5, " 5"},
        {"%+ d", 5, "+5"},
        {"%.3d", 7, "007"},
        {"%08.3d", 7, "     007"}, // a precision drops zero fill
        {"%-05d|", 3, "3    |"},   // left adjust wins over zero fill
        {"%d", INT32_MIN, "-2147483648"},
        {"%d", INT32_MAX, "2147483647"},
        {"%hd", 5, "5"},
        {"%c", 'A', "A"},
        {"%3c", 'A', "  A"},
        {"%-3c|", 'A', "A  |"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
    }
    // A NUL character is written and counted like any other.
    char buf[8];
    // Called directly and not through fmt(), because strlen would stop at the NUL and report 1
    // where the count is 3.
    EXPECT_EQ(HK_HAL::Util::snprintf(buf, sizeof(buf), "[%c]", 0), 3);
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(buf[2], ']');
}

TEST(Printf, UnsignedConversions)
{
    struct Case {
        const char *format;
        unsigned value;
        const char *expected;
    };
    // A hex prefix counts towards the width: 255 in "%#08x" is 0x plus six digits, eight
    // characters in all. Zero fill goes between prefix and digits, space fill before the prefix.
    const Case cases[] = {
        {"%u", 12345, "12345"},
        {"%+u", 5, "5"}, // plus, space and '#' are ignored for 'u'
        {"% u", 5, "5"},
        {"%#u", 5, "5"},
        {"%u", 4294967295U, "4294967295"},
        {"%5u", 42, "   42"},
        {"%-5u|", 42, "42   |"},
        {"%05u", 42, "00042"},
        {"%x", 255, "ff"},
        {"%X", 255, "FF"},
        {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},
        {"%#x", 0, "0"}, // zero: no prefix
        {"%#08x", 255, "0x0000ff"},
        {"%#8x", 255, "    0xff"},
        {"%x", 0xABCDEFu, "abcdef"},
        {"%X", 0xabcdefu, "ABCDEF"},
        {"%.6x", 0xAB, "0000ab"},
        {"%+x", 255, "ff"},
        {"%o", 8, "10"},
        {"%#o", 8, "010"},
        {"%#o", 0, "0"},
        {"%#.5o", 8, "00010"}, // precision padding makes the prefix redundant
        {"%lu", 7, "7"},
        {"%lx", 0xFFFFFFFFu, "ffffffff"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
    }
}

TEST(Printf, LongLongAndLong)
{
    struct Case {
        const char *format;
        long long value;
        const char *expected;
    };
    // The unsigned rows read the bits of -1 as the largest 64-bit value. In octal that is a 1 and
    // 21 sevens, the longest digit string a 64-bit number needs in these bases.
    const Case cases[] = {
        {"%lld", 1234567890123LL, "1234567890123"},
        {"%lld", INT64_MIN, "-9223372036854775808"},
        {"%lld", INT64_MAX, "9223372036854775807"},
        {"%llu", -1LL, "18446744073709551615"},
        {"%llx", 0x123456789ABCDEFLL, "123456789abcdef"},
        {"%llX", 0x123456789ABCDEFLL, "123456789ABCDEF"},
        {"%llo", -1LL, "1777777777777777777777"},
        {"%25lld|", -5LL, "                       -5|"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
    }
    // One 'l' reads a 32-bit value, the same as none.
    EXPECT_EQ(fmt("%ld %d", -1L, -1), "-1 -1");
    // A 64-bit value between 32-bit ones keeps the rest in step.
    EXPECT_EQ(fmt("%d %lld %d", 1, 1LL << 40, 3), "1 1099511627776 3");
}

TEST(Printf, StringsAndPointers)
{
    struct Case {
        const char *format;
        const char *value;
        const char *expected;
    };
    // The precision cuts the string first and the width then pads what is left: "%5.1s" of "ab"
    // gives four spaces and an a. A null string prints a fixed word and is not read.
    const Case cases[] = {
        {"%s", "abc", "abc"},     {"%.3s", "abcdef", "abc"}, {"%.10s", "abc", "abc"},
        {"%.0s|", "abc", "|"},    {"%5s", "ab", "   ab"},    {"%-5s|", "ab", "ab   |"},
        {"%5.1s", "ab", "    a"}, {"%s", nullptr, "(null)"}, {"%s", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
    }
    EXPECT_EQ(fmt("%p", reinterpret_cast<void *>(0x1234)), "0x1234");
    // The plus flag has no effect on a pointer, and the 0x prefix appears without asking for it.
    EXPECT_EQ(fmt("%+p", reinterpret_cast<void *>(0xbeef)), "0xbeef");
}

TEST(Printf, FloatFixed)
{
    struct Case {
        const char *format;
        double value;
        const char *expected;
    };
    // Values arrive as double but are printed in single precision with at most seven significant
    // digits. So 123456.7 shows one decimal although two are asked for, and 1234567 keeps a bare
    // point. 16777217 is 2^24 + 1, which single precision cannot hold, so 16777216 is printed in
    // exponent form. A negative value that rounds to zero keeps its sign.
    const Case cases[] = {
        {"%5.2f", 3.14159, " 3.14"},
        {"%.0f", 2.5, "3"}, // half up
        {"%.0f", 0.5, "1"},
        {"%.2f", 0.125, "0.13"}, // an exact tie rounds up
        {"%f", 0.0, "0.000000"},
        {"%f", -1.5, "-1.500000"},
        {"%f", 0.1, "0.100000"},
        {"%f", 3.14159265, "3.141593"},
        {"%f", 1.0 / 3.0, "0.333333"},
        {"%.1f", 9.96, "10.0"},    // carry adds a digit
        {"%.3f", 0.0006, "0.001"}, // rounds up into the first decimal place
        {"%.3f", 0.0004, "0.000"},
        {"%.3f", -0.0001, "-0.000"},
        {"%.2f", 1234567.0, "1234567."}, // the 7-digit cap ends the digits
        {"%.2f", 123456.7, "123456.7"},
        {"%.10f", 1.0 / 3.0, "0.3333333"},
        {"%.1f", 9999999.0, "9999999."},
        {"%f", 1e8, "1.000000e+08"}, // above 9999999: exponent form
        {"%f", 16777217.0, "1.677722e+07"},
        {"%+.1f", 2.0, "+2.0"},
        {"% .1f", 2.0, " 2.0"},
        {"%08.2f", -3.5, "-0003.50"},
        {"%8.2f", -3.5, "   -3.50"},
        {"%-8.2f|", 3.5, "3.50    |"},
        {"%.0f", 0.4, "0"},
        {"%.2f", 1.005, "1.00"}, // 1.00499999... in single precision
        {"%.2f", 2.675, "2.67"}, // 2.67499995... in single precision
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format << " of " << c.value;
    }
}

TEST(Printf, FloatExponentAndGeneral)
{
    struct Case {
        const char *format;
        double value;
        const char *expected;
    };
    // For 'g' the precision counts significant digits, and trailing zeros are dropped. With the
    // default of six, 100000 (exponent 5) stays in plain form and 1000000 (exponent 6) changes to
    // exponent form; at the small end the change comes between 0.0001 and 0.00001. The nearest
    // single-precision value to -9.9999999 is -10, hence the exponent 01.
    const Case cases[] = {
        {"%e", 12345.678, "1.234568e+04"},
        {"%.2e", 0.000123, "1.23e-04"},
        {"%E", 1.5, "1.500000E+00"},
        {"%e", 0.0, "0.000000e+00"},
        {"%.0e", 5.0, "5e+00"},
        {"%e", -9.9999999, "-1.000000e+01"},
        {"%e", 1e-40, "9.999946e-41"}, // subnormal
        {"%e", 3.4e38, "3.400000e+38"},
        {"%12.3e|", 1234.5, "   1.235e+03|"}, // exact in single precision: a tie, rounded up
        {"%g", 100000.0, "100000"},
        {"%g", 1000000.0, "1e+06"},
        {"%g", 0.0001, "0.0001"},
        {"%g", 0.00001, "1e-05"},
        {"%g", 3.14159, "3.14159"},
        {"%g", 1.5, "1.5"},
        {"%g", 0.0, "0"},
        {"%G", 1e-10, "1E-10"},
        {"%g", 123456789.0, "1.23457e+08"},
        {"%.3g", 2.0, "2"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format << " of " << c.value;
    }
}

TEST(Printf, InfinityAndNaN)
{
    struct Case {
        const char *format;
        double value;
        const char *expected;
    };
    // The case of the conversion letter decides the case of the word. The plus flag and the width
    // still apply to these words.
    const Case cases[] = {
        {"%f", double(INFINITY), "inf"},
        {"%F", double(INFINITY), "INF"},
        {"%f", -double(INFINITY), "-inf"},
        {"%+e", double(INFINITY), "+inf"},
        {"%f", double(NAN), "nan"},
        {"%f", -double(NAN), "nan"}, // no minus sign for NaN
        {"%G", double(NAN), "NAN"},
        {"%5f", double(NAN), "  nan"},
        {"%-5F|", double(NAN), "NAN  |"},
        {"%06f", double(INFINITY), "   inf"}, // no zero fill for words
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
    }
}

TEST(Printf, MalformedFormatsEndTheOutput)
{
    struct Case {
        const char *format;
        const char *expected;
    };
    // Output ends at the first bad conversion: what came before it is kept and everything after it
    // is dropped, so "ab%qcd" gives "ab" and not "abcd".
    const Case cases[] = {
        {"ab%qcd", "ab"},                        // unknown conversion
        {"x%.1.2fy", "x"},                       // second '.'
        {"tail%", "tail"},                       // ends inside a conversion
        {"tail%-08.3l", "tail"}, {"w%*dz", "w"}, // '*' is not supported: no argument read
        {"n%nz", "n"},                           // neither is 'n'
        {"100%%", "100%"},       {"%%%%", "%%"}, {"a%-%b", "a"}, // '%' after flags is not "%%"
    };
    for (const Case &c : cases) {
        // No argument is passed, so a malformed conversion must be given up before it tries to
        // read one.
        EXPECT_EQ(fmt(c.format), c.expected) << c.format;
    }
}

TEST(Printf, WidthAndPrecisionAreClampedTo255)
{
    // 254 spaces and the digit make up the 255 characters.
    const std::string wide = fmt("%300d", 1);
    EXPECT_EQ(wide.size(), 255U);
    EXPECT_EQ(wide.back(), '1');
    // The precision has the same limit, so 254 zeros come before the digit.
    const std::string zeros = fmt("%.999d", 1);
    EXPECT_EQ(zeros.size(), 255U);
    const std::string decimals = fmt("%.300f", 0.5);
    EXPECT_EQ(decimals, "0.5000000") << "the 7-digit cap ends the decimals";
    // The exponent form is not ended by the digit cap: "1." is two characters, 255 decimals
    // follow, and "e+00" adds four, 261 in total.
    EXPECT_EQ(fmt("%.300e", 1.0).size(), std::string("1.").size() + 255 + 4);
}

TEST(Snprintf, TruncatesAndReturnsTheFullLength)
{
    struct Case {
        size_t size;
        int expected_return;
        const char *expected_text;
    };
    // The size includes the terminator, so 4 bytes hold three digits and 6 are needed for all
    // five. The return value stays 5 in every row, so a result equal to or above the size means
    // the text was cut.
    const Case cases[] = {
        {4, 5, "123"},
        {5, 5, "1234"},
        {6, 5, "12345"},
        {1, 5, ""},
    };
    for (const Case &c : cases) {
        // Longer than the largest size tried, so the byte just past the stated size is still
        // inside the array and can be checked.
        char buf[8];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(HK_HAL::Util::snprintf(buf, c.size, "%u", 12345u), c.expected_return) << c.size;
        EXPECT_STREQ(buf, c.expected_text) << c.size;
        EXPECT_EQ(buf[c.size], 'Z') << c.size << ": nothing written past the buffer";
    }
    char untouched = 'Z';
    // With size 0 not even a terminator may be written, yet the full length is still returned, 3
    // for "-12".
    EXPECT_EQ(HK_HAL::Util::snprintf(&untouched, 0, "%d", -12), 3);
    EXPECT_EQ(untouched, 'Z');
    // A null buffer is allowed with size 0, so a caller can measure a text first and then provide
    // the returned length plus one byte.
    EXPECT_EQ(HK_HAL::Util::snprintf(nullptr, 0, "%s", "measure"), 7);
}

} // namespace
