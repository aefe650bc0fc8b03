#pragma once
// The system's own formatted-printing engine. Every formatted text of the
// firmware goes through it: stream printf, Util::snprintf, and (on the
// chip, by link-time wrapping) the runtime library's snprintf family.
//
// Supported: flags 0 - space + #; width and precision (digits, each at
// most 255); length l (32-bit, as without), ll (64-bit), h (ignored);
// conversions % c s d i u o x X p e f g E F G. Floats are converted to
// single precision and printed with at most 7 significant digits in 'f'
// (8 in 'e'/'g'); 'x' prints lower-case and 'X' upper-case digits.
//
// Malformed formats are safe and read no argument they do not name: a
// conversion character outside the list (including '*' and 'n'), a second
// '.', or a format that ends inside a conversion ends the whole output at
// that point. A null string for 's' prints "(null)". The engine cannot
// check that the arguments match the format; the format attribute on
// every printf-like entry point lets the compiler do that.
//
// Keeps no state between calls, allocates nothing, and uses only
// single-precision float and integer arithmetic.

#include <cstdarg>
#include <cstddef>

namespace HK_HAL {

class BetterStream;

// Formats fmt with ap, writing each character through s->write(uint8_t).
// Returns the result of the last write (0 when nothing was written).
int print_vprintf(BetterStream *s, const char *fmt, va_list ap);

} // namespace HK_HAL
