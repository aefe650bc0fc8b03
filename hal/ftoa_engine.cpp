#include "hal/ftoa_engine.hpp"

#include <cstring>

namespace HK_HAL {

namespace {

// A small unsigned big number: a float times a power of ten needs at most
// about 200 bits (2^24 x 10^52 for the smallest subnormal), and the
// divisor shifted for long division under 190.
class BigNum {
public:
    static constexpr int WORDS = 8;

    explicit BigNum(uint32_t v) { _w[0] = v; }

    void shift_left(int n)
    {
        const int words = n / 32;
        const int bits = n % 32;
        if (words > 0) {
            for (int i = WORDS - 1; i >= 0; i--) {
                _w[i] = (i >= words) ? _w[i - words] : 0U;
            }
        }
        if (bits > 0) {
            for (int i = WORDS - 1; i > 0; i--) {
                _w[i] = (_w[i] << bits) | (_w[i - 1] >> (32 - bits));
            }
            _w[0] <<= bits;
        }
    }

    void shift_right_one()
    {
        for (int i = 0; i < WORDS - 1; i++) {
            _w[i] = (_w[i] >> 1) | (_w[i + 1] << 31);
        }
        _w[WORDS - 1] >>= 1;
    }

    void multiply_by_10()
    {
        uint32_t carry = 0;
        for (int i = 0; i < WORDS; i++) {
            const uint64_t p = uint64_t(_w[i]) * 10U + carry;
            _w[i] = uint32_t(p);
            carry = uint32_t(p >> 32);
        }
    }

    int compare(const BigNum &o) const
    {
        for (int i = WORDS - 1; i >= 0; i--) {
            if (_w[i] != o._w[i]) {
                return _w[i] < o._w[i] ? -1 : 1;
            }
        }
        return 0;
    }

    // *this -= o; requires *this >= o.
    void subtract(const BigNum &o)
    {
        uint32_t borrow = 0;
        for (int i = 0; i < WORDS; i++) {
            const uint64_t d = uint64_t(_w[i]) - o._w[i] - borrow;
            _w[i] = uint32_t(d);
            borrow = uint32_t(d >> 63);
        }
    }

private:
    uint32_t _w[WORDS] = {};
};

// The exact value m x 2^e2 x 10^k as a fraction num / den.
void make_fraction(uint32_t m, int e2, int k, BigNum &num, BigNum &den)
{
    num = BigNum(m);
    den = BigNum(1);
    if (e2 >= 0) {
        num.shift_left(e2);
    } else {
        den.shift_left(-e2);
    }
    for (int i = 0; i < k; i++) {
        num.multiply_by_10();
    }
    for (int i = 0; i < -k; i++) {
        den.multiply_by_10();
    }
}

// floor(num / den) for a quotient below 2^32; num is left as the remainder.
uint32_t divide(BigNum &num, const BigNum &den)
{
    BigNum shifted = den;
    shifted.shift_left(31);
    uint32_t q = 0;
    for (int bit = 31; bit >= 0; bit--) {
        if (num.compare(shifted) >= 0) {
            num.subtract(shifted);
            q |= 1U << bit;
        }
        shifted.shift_right_one();
    }
    return q;
}

// m x 2^e2 x 10^k in 64-bit arithmetic when the exact value fits, which
// covers the magnitudes most texts print; q is the truncated quotient and
// round_up tells whether the dropped part is at least one half.
bool scaled_fast(uint32_t m, int e2, int k, uint32_t &q, bool &round_up)
{
    static const uint64_t POW10[] = {
        1ULL,           10ULL,           100ULL,          1000ULL,      10000ULL,
        100000ULL,      1000000ULL,      10000000ULL,     100000000ULL, 1000000000ULL,
        10000000000ULL, 100000000000ULL, 1000000000000ULL};
    constexpr int MAX_K = int(sizeof(POW10) / sizeof(POW10[0])) - 1; // 2^24 x 10^12 < 2^64
    uint64_t quotient;
    if (k >= 0) {
        if (k > MAX_K) {
            return false;
        }
        const uint64_t a = uint64_t(m) * POW10[k];
        if (e2 >= 0) {
            if (e2 >= 32 || (a >> (63 - e2)) != 0) {
                return false;
            }
            quotient = a << e2;
            round_up = false;
        } else {
            const int shift = -e2;
            if (shift > 63) {
                return false;
            }
            quotient = a >> shift;
            round_up = ((a >> (shift - 1)) & 1U) != 0;
        }
    } else {
        if (-k > MAX_K || e2 < 0 || e2 > 39) {
            return false;
        }
        const uint64_t a = uint64_t(m) << e2;
        const uint64_t d = POW10[-k];
        quotient = a / d;
        const uint64_t rem = a % d;
        round_up = rem >= d - rem;
    }
    if (quotient > 0xFFFFFFFFULL) {
        return false;
    }
    q = uint32_t(quotient);
    return true;
}

// m x 2^e2 x 10^k, truncated.
uint32_t scaled_trunc(uint32_t m, int e2, int k)
{
    uint32_t q;
    bool round_up;
    if (scaled_fast(m, e2, k, q, round_up)) {
        return q;
    }
    BigNum num(0), den(0);
    make_fraction(m, e2, k, num, den);
    return divide(num, den);
}

// m x 2^e2 x 10^k, rounded half up.
uint32_t scaled_round(uint32_t m, int e2, int k)
{
    uint32_t q;
    bool round_up;
    if (scaled_fast(m, e2, k, q, round_up)) {
        return round_up ? q + 1U : q;
    }
    BigNum num(0), den(0);
    make_fraction(m, e2, k, num, den);
    q = divide(num, den);
    num.shift_left(1); // twice the remainder against the divisor
    if (num.compare(den) >= 0) {
        q++;
    }
    return q;
}

int bit_length(uint32_t v)
{
    int n = 0;
    while (v != 0) {
        n++;
        v >>= 1;
    }
    return n;
}

int floor_div(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// floor(log10(m x 2^e2)) for m > 0, exactly.
int decimal_exponent(uint32_t m, int e2)
{
    const int b = bit_length(m) - 1 + e2; // value lies in [2^b, 2^(b+1))
    int est = floor_div(b * 77, 256);     // b x log10(2), low by at most one
    for (int i = 0; i < 4; i++) {
        const uint32_t t = scaled_trunc(m, e2, 7 - est);
        if (t >= 100000000U) {
            est++;
        } else if (t < 10000000U) {
            est--;
        } else {
            break;
        }
    }
    return est;
}

uint32_t power_of_10(int n)
{
    uint32_t p = 1;
    while (n-- > 0) {
        p *= 10U;
    }
    return p;
}

} // namespace

int ftoa_engine(float value, char *buf, uint8_t max_digits, int16_t max_decimals)
{
    if (max_digits < 1) {
        max_digits = 1;
    } else if (max_digits > FTOA_MAX_DIGITS) {
        max_digits = FTOA_MAX_DIGITS;
    }

    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const uint32_t frac = bits & 0x7FFFFFU;
    const int biased = int((bits >> 23) & 0xFFU);
    uint8_t flags = (bits >> 31) ? FTOA_MINUS : 0;

    if (biased == 0xFF) {
        buf[0] = char(flags | (frac != 0 ? FTOA_NAN : FTOA_INF));
        buf[1] = '\0';
        return 0;
    }
    const uint32_t m = (biased == 0) ? frac : (frac | 0x800000U);
    const int e2 = (biased == 0) ? -149 : biased - 150;

    uint32_t n = 0;
    int k = 0;
    int est = 0;
    if (m != 0) {
        est = decimal_exponent(m, e2);
        k = max_digits - 1 - est;
        if (max_decimals >= 0 && max_decimals < k) {
            k = max_decimals;
        }
        n = scaled_round(m, e2, k);
    }
    if (n == 0) {
        buf[0] = char(flags | FTOA_ZERO);
        buf[1] = '0';
        buf[2] = '\0';
        return 0;
    }

    int nd = 1;
    while (nd < 10 && n >= power_of_10(nd)) {
        nd++;
    }
    if (nd > max_digits) {
        // Only a carry gets here, and it leaves a power of ten.
        n /= 10U;
        k--;
        nd--;
    }
    const int exponent = nd - 1 - k;
    if (exponent > est) {
        flags |= FTOA_CARRY;
    }
    buf[0] = char(flags);
    for (int i = nd; i >= 1; i--) {
        buf[i] = char('0' + n % 10U);
        n /= 10U;
    }
    buf[nd + 1] = '\0';
    return exponent;
}

} // namespace HK_HAL
