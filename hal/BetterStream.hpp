#pragma once
// HK_HAL::BetterStream: the base of every byte stream of the system (serial
// ports, the USB console, the text buffer behind Util::snprintf). It fixes
// the order of the stream operations for every driver and gives the
// defaults that a driver may keep: formatted printing through the system's
// own printing engine (print_vprintf), string writes, and byte-at-a-time
// reads.
//
// Calling context: whatever the concrete stream allows; the defaults here
// add no locking and no blocking of their own.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace HK_HAL {

class BetterStream {
public:
    virtual ~BetterStream() = default;

    // Formats with the system's printing engine and writes each character
    // through write(uint8_t). Output a stream refuses is dropped.
    virtual void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Same with a va_list.
    virtual void vprintf(const char *fmt, va_list ap);

    // Writes one byte; returns the bytes accepted (0 or 1).
    virtual size_t write(uint8_t c) = 0;
    // Writes up to size bytes; returns the bytes accepted.
    virtual size_t write(const uint8_t *buffer, size_t size) = 0;
    // Writes the bytes of a NUL-terminated string through
    // write(const uint8_t*, size_t); returns the bytes accepted.
    virtual size_t write(const char *str);

    // Bytes waiting to be read.
    virtual uint32_t available() = 0;
    // One byte (0 to 255) through read(uint8_t&), or -1 when none waits.
    virtual int16_t read();
    // Reads one byte into b; true when a byte was read.
    virtual bool read(uint8_t &b) = 0;
    // Drops all waiting input; true when done.
    virtual bool discard_input() = 0;
    // Reads up to n bytes one at a time through read() until n bytes or no
    // more input; returns the count read (-1 when buffer is null).
    virtual ssize_t read(uint8_t *buffer, uint16_t n);

    // Bytes that can be written now without loss.
    virtual uint32_t txspace() = 0;
};

} // namespace HK_HAL
