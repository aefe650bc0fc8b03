/*
 * Captures printed text in a bounded array while counting beyond its end, so the caller can detect
 * truncation from count().
 */
#include "hal/BufferPrinter.hpp"

size_t BufferPrinter::write(uint8_t c)
{
    if (_count < _capacity && _str != nullptr) {
        _str[_count] = char(c);
    }
    _count++;
    return 1;
}

size_t BufferPrinter::write(const uint8_t *buffer, size_t size)
{
    if (buffer == nullptr) {
        return 0;
    }
    size_t n = 0;
    for (size_t i = 0; i < size; i++) {
        n += write(buffer[i]);
    }
    return n;
}
