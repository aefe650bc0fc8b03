#pragma once
// Integer digit conversion for the printing engine: writes the digits of
// val in base 8, 10 or 16, least significant first, into s and returns the
// end of what was written. The caller reverses them on output. 32-bit
// values take at most 11 characters (octal), 64-bit values at most 22.

#include <cstdint>

namespace HK_HAL {

char *ultoa_invert(uint32_t val, char *s, uint8_t base, bool upper_case);
char *ulltoa_invert(uint64_t val, char *s, uint8_t base, bool upper_case);

} // namespace HK_HAL
