#pragma once
// The rangefinder serial targets' harness: one driver of the given TYPE on
// instance 0's state and settings, reading a fake port. The input's first
// byte picks MAX_CM from a table (the limits the out-of-range rules read)
// and the second how the rest is split across updates (table of chunk
// sizes, so frames straddle calls); every update advances the clock by a
// front-end period, and at times past the drivers' timeouts.
//
// 32-bit like the firmware; clocks, the serial manager and the parameter
// storage are stubs here. Include in exactly one source file.

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
#include "tests/support/NullHAL.hpp"

#include <stddef.h>
#include <stdint.h>

namespace {
uint64_t fake_us = 1000000;

// A port that hands the driver the fuzzer's bytes and drops what it sends.
class FuzzPort : public Empty::UARTDriver {
public:
    const uint8_t *data = nullptr;
    size_t len = 0;
    uint32_t txspace() override { return 4096; }
    bool is_initialized() override { return true; }

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *, size_t size) override { return size; }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        const size_t n = len < count ? len : count;
        for (size_t i = 0; i < n; i++) {
            buffer[i] = data[i];
        }
        data += n;
        len -= n;
        return ssize_t(n);
    }
    uint32_t _available() override { return uint32_t(len); }
};
} // namespace

uint64_t HK_HAL::micros64()
{
    return fake_us;
}
uint32_t HK_HAL::micros()
{
    return uint32_t(fake_us);
}
uint32_t HK_HAL::millis()
{
    return uint32_t(fake_us / 1000U);
}
uint64_t HK_HAL::millis64()
{
    return fake_us / 1000U;
}
uint16_t HK_HAL::millis16()
{
    return uint16_t(fake_us / 1000U);
}
void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}
HK_SerialManager *HK::serialmanager()
{
    return nullptr;
}
HK_HAL::UARTDriver *HK_SerialManager::find_serial(SerialProtocol, uint8_t) const
{
    return nullptr;
}
uint32_t HK_SerialManager::find_baudrate(SerialProtocol, uint8_t) const
{
    return 0;
}

namespace rangefinder_fuzz {

// Runs the input through backend (made on state and params by the
// caller). Checks what every driver promises: a finite, non-negative
// distance and a status the front end knows.
inline int run(HK_RangeFinder_Backend_Serial &backend, const RangeFinder::RangeFinder_State &state,
               HK_RangeFinder_Params &params, const uint8_t *data, size_t size)
{
    static const int16_t MAX_CM[] = {700, 20, 0, 1200, 2200, 12999, 20000, 32767, -1};
    static const uint16_t CHUNK[] = {1, 2, 3, 5, 9, 16, 64, 8192, 9000};
    if (size < 2) {
        return 0;
    }
    params.max_distance_cm.set(MAX_CM[data[0] % (sizeof(MAX_CM) / sizeof(MAX_CM[0]))]);
    const uint16_t chunk = CHUNK[data[1] % (sizeof(CHUNK) / sizeof(CHUNK[0]))];
    FuzzPort port;
    backend.attach_uart(&port, 115200);
    size_t ofs = 2;
    unsigned round = 0;
    while (ofs < size) {
        const size_t n = size - ofs < chunk ? size - ofs : chunk;
        port.data = data + ofs;
        port.len = n;
        backend.update();
        ofs += n;
        // Every seventh update comes late, past the read timeouts.
        fake_us += (++round % 7 == 0) ? 3100000U : 20000U;
        if (!(state.distance_m >= 0.0f) || state.distance_m > 1.0e9f ||
            uint8_t(state.status) > uint8_t(RangeFinder::Status::Good)) {
            __builtin_trap();
        }
    }
    return 0;
}

} // namespace rangefinder_fuzz
