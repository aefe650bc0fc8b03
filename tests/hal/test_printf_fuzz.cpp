// Seeded random tests of the printing engine, run under ASan and UBSan:
// random formats with matching arguments and random malformed tails must
// never fault, overrun a buffer or break snprintf's contract; and floats
// printed with few enough digits must round like an exact decimal
// expansion (checked against the host's own formatting, ties aside).

#include "hal/Util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The argument list every fuzzed format is built against, in order.
enum Slot {
    S_INT,
    S_LLONG,
    S_DOUBLE,
    S_STRING,
    S_POINTER,
    S_UNSIGNED,
    S_DOUBLE2,
    S_CHAR,
    NUM_SLOTS
};

const char *const CONVERSIONS[NUM_SLOTS][6] = {
    {"d", "i", "x", "o", "u", "hd"}, // int
    {"lld", "lli", "llu", "llx", "llX", "llo"},
    {"f", "e", "g", "E", "F", "G"}, // double
    {"s", "s", "s", "s", "s", "s"},
    {"p", "p", "p", "p", "p", "p"},
    {"u", "x", "X", "o", "lu", "lx"}, // unsigned
    {"f", "e", "g", "f", "e", "g"},
    {"c", "c", "d", "c", "c", "c"},
};

const char *const STRINGS[] = {
    "",       "a",     "hello world",
    "%d%s%n", nullptr, "a rather long string that runs past most of the buffers used here"};

// Each ends the output without reading an argument, wherever it stands:
// an unknown conversion character or a second '.'.
const char *const MALFORMED[] = {"%q",      "%.1.2f", "%*d", "%n", "%-!",  "%0q",   "%#Z",  "%ll$",
                                 "%+ #0-*", "%5.5.",  "%!",  "%$", "%hh!", "%3.4L", "%lllq"};
// Each ends the output because the format ends inside the conversion.
const char *const UNFINISHED[] = {"%",      "%-", "%0",   "%#",  "%ll",
                                  "%+ #0-", "%.", "%12.", "%hh", "%7.3l"};

class Fuzzer {
public:
    explicit Fuzzer(uint32_t seed) : _rng(seed) {}

    uint32_t below(uint32_t n) { return uint32_t(_rng() % n); }

    std::string literal()
    {
        std::string s;
        const uint32_t n = below(6);
        for (uint32_t i = 0; i < n; i++) {
            char c = char(32 + below(95));
            s += (c == '%') ? std::string("%%") : std::string(1, c);
        }
        return s;
    }

    std::string conversion(Slot slot)
    {
        static const char FLAGS[] = "-+ #0";
        std::string s = "%";
        const uint32_t nflags = below(4);
        for (uint32_t i = 0; i < nflags; i++) {
            s += FLAGS[below(5)];
        }
        if (below(2)) {
            s += std::to_string(below(3) == 0 ? below(400) : below(20));
        }
        if (below(2)) {
            s += "." + std::to_string(below(3) == 0 ? below(400) : below(12));
        }
        s += CONVERSIONS[slot][below(6)];
        return s;
    }

    std::string format(int &slots_used)
    {
        std::string f = literal();
        slots_used = int(below(NUM_SLOTS + 1));
        for (int k = 0; k < slots_used; k++) {
            f += conversion(Slot(k)) + literal();
        }
        switch (below(4)) {
        case 0:
            f += MALFORMED[below(sizeof(MALFORMED) / sizeof(MALFORMED[0]))];
            f += literal() + conversion(S_INT) + "%s"; // never reached
            break;
        case 1:
            f += UNFINISHED[below(sizeof(UNFINISHED) / sizeof(UNFINISHED[0]))];
            break;
        default:
            break;
        }
        return f;
    }

    double float_value()
    {
        switch (below(4)) {
        case 0: {
            uint32_t bits = uint32_t(_rng());
            float f;
            memcpy(&f, &bits, sizeof(f));
            return double(f); // any float, NaN and infinities included
        }
        case 1:
            return std::ldexp(double(_rng()) / 4294967296.0, int(below(80)) - 40);
        case 2:
            return -double(below(20000000)) / 10.0;
        default:
            return 1e39 * (below(2) ? 1.0 : -1.0); // beyond single precision
        }
    }

    long long llong_value()
    {
        const uint64_t v = (uint64_t(_rng()) << 32) | _rng();
        return static_cast<long long>(v >> below(64));
    }

    int int_value() { return int(_rng()) >> below(32); }
    const char *string_value() { return STRINGS[below(sizeof(STRINGS) / sizeof(STRINGS[0]))]; }

private:
    std::mt19937 _rng;
};

int format_into(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = HK_HAL::Util::vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

TEST(PrintfFuzz, RandomFormatsNeverFault)
{
    Fuzzer fz(0x5EED1234);
    for (int iteration = 0; iteration < 20000; iteration++) {
        int slots = 0;
        const std::string f = fz.format(slots);
        const int i0 = fz.int_value();
        const long long ll = fz.llong_value();
        const double d0 = fz.float_value();
        const char *str = fz.string_value();
        void *ptr = reinterpret_cast<void *>(uintptr_t(fz.int_value()));
        const unsigned u = unsigned(fz.int_value());
        const double d1 = fz.float_value();
        const int ch = fz.int_value();

        static char full[4096];
        const int full_len =
            format_into(full, sizeof(full), f.c_str(), i0, ll, d0, str, ptr, u, d1, ch);
        ASSERT_GE(full_len, 0) << f;
        ASSERT_LT(size_t(full_len), sizeof(full)) << f;

        const size_t size = fz.below(4) == 0 ? 0 : fz.below(300);
        // Exactly the size asked for, so ASan catches any write past it.
        std::vector<char> buf(size == 0 ? 1 : size, 'Z');
        char *out = size == 0 ? nullptr : buf.data();
        const int n = format_into(out, size, f.c_str(), i0, ll, d0, str, ptr, u, d1, ch);
        ASSERT_EQ(n, full_len) << f << ": the length does not depend on the buffer";
        if (size > 0) {
            const size_t stored = size_t(n) < size ? size_t(n) : size - 1;
            ASSERT_EQ(0, memcmp(buf.data(), full, stored))
                << f << ": a cut text is a prefix of the whole";
            ASSERT_EQ(buf[stored], '\0') << f;
        }
    }
}

#if defined(__i386__)
// Formats of random bytes. On this 32-bit host ABI every variadic
// argument takes one or two 4-byte slots; when every slot holds the same
// pointer to a string, any conversion reads valid data (an int, half of
// a 64-bit value, a double made of pointer bits, or the string), so the
// format may be anything as long as it consumes fewer slots than given.
TEST(PrintfFuzz, RandomBytesFormatsNeverFault)
{
    static const char TEXT[] = "slot text";
    const char *p = TEXT;
#define HK_P4 p, p, p, p
#define HK_P16 HK_P4, HK_P4, HK_P4, HK_P4
    std::mt19937 rng(77);
    for (int iteration = 0; iteration < 20000; iteration++) {
        // At most 20 characters: at most 10 conversions of two slots each.
        char f[21];
        const uint32_t len = rng() % 21;
        for (uint32_t i = 0; i < len; i++) {
            // Mostly format characters, so conversions are common.
            static const char ALPHABET[] = "%%%%-+ #0123456789.lhcsdiuoxXpefgEFGqn*";
            f[i] =
                (rng() % 4 == 0) ? char(1 + rng() % 255) : ALPHABET[rng() % (sizeof(ALPHABET) - 1)];
        }
        f[len] = '\0';
        const size_t size = rng() % 64;
        std::vector<char> buf(size == 0 ? 1 : size, 'Z');
        const int n = format_into(size == 0 ? nullptr : buf.data(), size, f, HK_P16, HK_P16);
        ASSERT_GE(n, 0) << f;
        if (size > 0) {
            ASSERT_EQ(buf[size_t(n) < size ? size_t(n) : size - 1], '\0') << f;
        }
    }
#undef HK_P16
#undef HK_P4
}
#endif

// True when the exact decimal expansion in text has a '5' followed only by
// zeros at digit index pos after the decimal point: a rounding tie.
bool is_tie(const std::string &exact, size_t digits_before_cut)
{
    size_t seen = 0;
    size_t i = 0;
    for (; i < exact.size() && seen < digits_before_cut; i++) {
        if (exact[i] >= '0' && exact[i] <= '9') {
            seen++;
        }
    }
    while (i < exact.size() && !(exact[i] >= '0' && exact[i] <= '9')) {
        i++;
    }
    if (i >= exact.size() || exact[i] != '5') {
        return false;
    }
    for (i++; i < exact.size() && exact[i] != 'e'; i++) {
        if (exact[i] >= '1' && exact[i] <= '9') {
            return false;
        }
    }
    return true;
}

TEST(PrintfFuzz, FloatRoundingMatchesExactExpansion)
{
    std::mt19937 rng(20261221);
    int compared = 0;
    for (int iteration = 0; iteration < 20000; iteration++) {
        const bool exponent_form = (rng() & 1) != 0;
        // The exponent form spans the whole single-precision range, the
        // fixed form the range it prints without the digit cap.
        const int binary_exp = exponent_form ? int(rng() % 272) - 148 : int(rng() % 50) - 25;
        const float f = float(std::ldexp(double(rng()) / 4294967296.0, binary_exp)) *
                        ((rng() & 1) ? 1.0f : -1.0f);
        if (!std::isfinite(f) || f == 0.0f) {
            continue;
        }
        const unsigned prec = rng() % 7;
        const double d = double(f);
        char ours[64], host[64], exact[400];
        if (exponent_form) {
            std::string spec = "%." + std::to_string(prec) + "e";
            format_into(ours, sizeof(ours), spec.c_str(), d);
            snprintf(host, sizeof(host), spec.c_str(), d);
            snprintf(exact, sizeof(exact), "%.200e", d);
            if (is_tie(exact, 1 + prec)) {
                continue;
            }
        } else {
            const float mag = std::fabs(f);
            const int exp10 = mag > 0.0f ? int(std::floor(std::log10(double(mag)))) : 0;
            if (exp10 + 1 + int(prec) > 7) {
                continue; // the 7-digit cap applies: a different, tested rule
            }
            std::string spec = "%." + std::to_string(prec) + "f";
            format_into(ours, sizeof(ours), spec.c_str(), d);
            snprintf(host, sizeof(host), spec.c_str(), d);
            snprintf(exact, sizeof(exact), "%.200f", d);
            const size_t int_digits = size_t(exp10 >= 0 ? exp10 + 1 : 1);
            if (is_tie(exact, int_digits + prec)) {
                continue;
            }
        }
        ASSERT_STREQ(ours, host) << exact;
        compared++;
    }
    EXPECT_GT(compared, 14000) << "most values must have been compared";
}

} // namespace
