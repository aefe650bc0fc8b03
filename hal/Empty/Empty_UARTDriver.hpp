#pragma once
// Empty::UARTDriver: a serial port that is not there (ports 4 to 9 of this
// board). Writes are accepted and dropped, reads find nothing, and the
// port never reports itself initialised, so protocols assigned to it run
// without effect instead of failing.

#include "hal/UARTDriver.hpp"

namespace Empty {

class UARTDriver : public HK_HAL::UARTDriver {
public:
    // Always 1.
    uint32_t txspace() override { return 1; }
    bool is_initialized() override { return false; }
    bool tx_pending() override { return false; }
    // Appends "EMPTY\n".
    void uart_info(ExpandingString &str) override;

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    // Reports every byte as written.
    size_t _write(const uint8_t *, size_t size) override { return size; }
    ssize_t _read(uint8_t *, uint16_t) override { return 0; }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return 0; }
    bool _discard_input() override { return false; }
};

} // namespace Empty
