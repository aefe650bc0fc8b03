#pragma once
// BufferPrinter: a byte stream that writes into a caller's character
// array, for snprintf. Characters beyond the capacity are counted but not
// stored, so the count is the length the whole text would have had. It
// does not terminate the text; the caller does. The array is borrowed and
// must outlive the printer.

#include "hal/BetterStream.hpp"

#include <cstddef>
#include <cstdint>

class BufferPrinter : public HK_HAL::BetterStream {
public:
    using HK_HAL::BetterStream::read;
    using HK_HAL::BetterStream::write;

    // str may be null when capacity is 0 (measuring only).
    BufferPrinter(char *str, size_t capacity) : _str(str), _capacity(capacity) {}

    // Stores c while the count is below the capacity; always counts it and
    // returns 1.
    size_t write(uint8_t c) override;
    // Each byte through write(uint8_t); returns size.
    size_t write(const uint8_t *buffer, size_t size) override;

    uint32_t available() override { return 0; }
    int16_t read() override { return -1; }
    bool read(uint8_t &) override { return false; }
    bool discard_input() override { return false; }
    uint32_t txspace() override { return 0; }

    // Characters produced so far, stored or not.
    size_t count() const { return _count; }

private:
    char *_str;
    size_t _capacity;
    size_t _count = 0;
};
