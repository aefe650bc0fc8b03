// An iSentek IST8310 magnetometer on I2C (0x0C to 0x0F, 0x0E by default),
// from its datasheet: WAI 0x00 reads 0x10; STAT1 0x02 (bit 0 DRDY, set by a
// finished measurement, cleared when a data register is read); the data
// 0x03-0x08 (X, Y, Z little-endian, 0.3 µT per count); CNTL1 0x0A (0x01
// starts one measurement, which ends CONVERSION_US later; the mode then
// reads 0 again: single-measurement mode); CNTL2 0x0B (bit 0 soft reset:
// every register to its power-on value, the bit reads clear again);
// AVGCNTL 0x41 and PDCNTL 0x42 are kept as written.
//
// Mounting: the driver takes (X, Y, -Z) and its probe row adds pitch 180,
// so the chip's axes are the board's (-x, y, z).
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Ist8310Model : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x0E;
    static constexpr uint8_t WAI = 0x00;
    static constexpr uint8_t STAT1 = 0x02;
    static constexpr uint8_t CNTL1 = 0x0A;
    static constexpr uint8_t CNTL2 = 0x0B;
    // One measurement with 16 times averaging.
    static constexpr uint32_t CONVERSION_US = 6000;

    Ist8310Model(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed);

    // Measurements started so far (tests).
    uint32_t conversions_started() const { return _started; }

private:
    void power_on();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;

    bool _busy = false;
    uint64_t _done_us = 0;
    uint32_t _started = 0;
};

} // namespace sim
