/*
 * Supplies the default stream operations on top of the few primitives a driver implements.
 * Printing goes through the printing engine, string writes end in the driver's block write, and
 * block reads are built from single-byte reads.
 */
#include "hal/BetterStream.hpp"

#include "hal/print_vprintf.hpp"

#include <cstring>

namespace HK_HAL {

void BetterStream::printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void BetterStream::vprintf(const char *fmt, va_list ap)
{
    print_vprintf(this, fmt, ap);
}

size_t BetterStream::write(const char *str)
{
    if (str == nullptr) {
        return 0;
    }
    return write(reinterpret_cast<const uint8_t *>(str), strlen(str));
}

int16_t BetterStream::read()
{
    uint8_t b;
    if (!read(b)) {
        return -1;
    }
    // The wider return type keeps a data byte of 255 distinct from -1.
    return b;
}

ssize_t BetterStream::read(uint8_t *buffer, uint16_t n)
{
    if (buffer == nullptr) {
        return -1;
    }
    uint16_t count = 0;
    while (count < n) {
        const int16_t c = read();
        if (c < 0) {
            break;
        }
        buffer[count++] = uint8_t(c);
    }
    return count;
}

} // namespace HK_HAL
