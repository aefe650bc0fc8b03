/*
 * Produces digits by repeated division, writing before testing, so that zero still gives one '0'.
 * Octal and hexadecimal share a shift-and-mask loop; decimal values that fit in 32 bits use a
 * multiply in place of division, and ulltoa_invert hands such values over. No NUL is added.
 */
#include "hal/ultoa_invert.hpp"

namespace HK_HAL {

namespace {

char hex_digit(uint8_t v, bool upper_case)
{
    if (v < 10) {
        return char('0' + v);
    }
    return char((upper_case ? 'A' : 'a') + (v - 10));
}

// Octal and hexadecimal: 3 or 4 bits a digit.
template <typename U> char *power_of_two_digits(U val, char *s, uint8_t base, bool upper_case)
{
    // Callers send base 10 elsewhere; whatever is not 8 is treated as 16.
    const uint8_t shift = (base == 8) ? 3 : 4;
    const U mask = U((1U << shift) - 1U);
    do {
        *s++ = hex_digit(uint8_t(val & mask), upper_case);
        val = U(val >> shift);
    } while (val != 0);
    return s;
}

} // namespace

char *ultoa_invert(uint32_t val, char *s, uint8_t base, bool upper_case)
{
    if (base != 10) {
        return power_of_two_digits(val, s, base, upper_case);
    }
    // For 1234, q is 123 and the digit written is 1234 - 1230 = 4.
    do {
        // val / 10 by multiply and shift: exact for every 32-bit value.
        const uint32_t q = uint32_t((uint64_t(val) * 0xCCCCCCCDULL) >> 35);
        *s++ = char('0' + (val - q * 10U));
        val = q;
    } while (val != 0);
    return s;
}

char *ulltoa_invert(uint64_t val, char *s, uint8_t base, bool upper_case)
{
    if (val <= 0xFFFFFFFFULL) {
        return ultoa_invert(uint32_t(val), s, base, upper_case);
    }
    if (base != 10) {
        return power_of_two_digits(val, s, base, upper_case);
    }
    do {
        *s++ = char('0' + uint8_t(val % 10U));
        val /= 10U;
    } while (val != 0);
    return s;
}

} // namespace HK_HAL
