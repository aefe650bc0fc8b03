/*
 * Builds a report line through put, the one place that appends characters and enforces the
 * capacity. Numbers are first turned into digits in a local buffer, then padded and appended like
 * text.
 */
#include "bench/m4/HK_BenchLine.hpp"

#include <cstring>

namespace {

// Writes value in decimal into out (at least 21 bytes), NUL-terminated.
void to_decimal(uint64_t value, char *out)
{
    // The largest 64-bit value has 20 digits, which leaves one place for the NUL in out. Digits
    // arrive lowest first and are reversed below.
    char digits[21];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    out[n] = '\0';
}

} // namespace

void HK_BenchLine::put(char c)
{
    if (_len < CAPACITY) {
        _buf[_len++] = c;
        _buf[_len] = '\0';
    }
}

void HK_BenchLine::clear()
{
    _len = 0;
    _buf[0] = '\0';
}

HK_BenchLine &HK_BenchLine::text(const char *text)
{
    while (*text != '\0') {
        put(*text++);
    }
    return *this;
}

HK_BenchLine &HK_BenchLine::left(const char *text, size_t width)
{
    const size_t start = _len;
    this->text(text);
    // The capacity test also ends the loop: once the line is full, put adds nothing and the width
    // might never be reached.
    while (_len - start < width && _len < CAPACITY) {
        put(' ');
    }
    return *this;
}

void HK_BenchLine::right_text(const char *text, size_t width)
{
    // Text wider than the column gets no padding and is not shortened.
    for (size_t n = strlen(text); n < width; ++n) {
        put(' ');
    }
    this->text(text);
}

HK_BenchLine &HK_BenchLine::right(uint64_t value, size_t width)
{
    char digits[21];
    to_decimal(value, digits);
    right_text(digits, width);
    return *this;
}

HK_BenchLine &HK_BenchLine::right_tenths(uint64_t value_milli, size_t width)
{
    // Adds half a tenth before dividing: 12 345 gives 123, printed as 12.3, while 12 350 gives
    // 124, printed as 12.4.
    const uint64_t tenths = (value_milli + 50) / 100;
    char number[24];
    to_decimal(tenths / 10, number);
    const size_t n = strlen(number);
    number[n] = '.';
    number[n + 1] = static_cast<char>('0' + tenths % 10);
    number[n + 2] = '\0';
    right_text(number, width);
    return *this;
}
