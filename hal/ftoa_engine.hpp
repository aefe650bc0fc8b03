#pragma once
// Float digit generation for the printing engine, in single precision and
// integer arithmetic only. ftoa_engine rounds |value| half up, from its
// exact binary value, either to max_digits significant digits or, when
// max_decimals is 0 or more, at the max_decimals-th decimal (whichever
// keeps fewer digits), and writes a flag byte then the digits as
// characters:
//
//   buf[0]      FTOA_* flags
//   buf[1..n]   n significant digits, n <= max_digits (at least one)
//   buf[n+1]    NUL
//
// It returns the decimal exponent of the first digit (the digits d1 d2 ...
// stand for d1.d2... x 10^exponent). A rounding carry that adds a leading
// digit raises the exponent and sets FTOA_CARRY; the digit count never
// exceeds max_digits. A value that rounds to zero gives FTOA_ZERO, the
// single digit '0' and exponent 0. Infinity and NaN give their flag and
// no digits.

#include <cstdint>

namespace HK_HAL {

enum : uint8_t {
    FTOA_MINUS = 1U << 0,
    FTOA_ZERO = 1U << 1,
    FTOA_INF = 1U << 2,
    FTOA_NAN = 1U << 3,
    FTOA_CARRY = 1U << 4,
};

// Most significant digits a float is printed with.
constexpr uint8_t FTOA_MAX_DIGITS = 8;
// Size of the buffer ftoa_engine needs.
constexpr uint8_t FTOA_BUF_SIZE = FTOA_MAX_DIGITS + 2;

// max_digits: 1 to FTOA_MAX_DIGITS (clamped). max_decimals: negative for
// no decimal limit.
int ftoa_engine(float value, char *buf, uint8_t max_digits, int16_t max_decimals);

} // namespace HK_HAL
