// An iSentek IST8308 magnetometer on I2C (0x0C), from its datasheet: WAI
// 0x00 reads 0x08; STAT 0x10 (bit 0 DRDY, set by a new result, cleared when
// a data register is read); the data 0x11-0x16 (X, Y, Z little-endian);
// CNTL2 0x31 (the mode: 0 stand-by, 0x08 continuous measurement at
// 100 Hz; other codes are left in stand-by here); CNTL3 0x32 (bit 0 soft
// reset: every register to its power-on value, the bit reads clear again);
// CNTL4 0x34 (the dynamic range: 0 is ±500 µT at 6.6 counts per µT, 1
// ±200 µT at 13.2); OSRCNTL 0x41 is kept as written.
//
// Mounting: the driver takes (X, Y, -Z) with no probe-row rotation, so the
// chip's axes are the board's (x, y, -z).
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Ist8308Model : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x0C;
    static constexpr uint8_t WAI = 0x00;
    static constexpr uint8_t STAT = 0x10;
    static constexpr uint8_t CNTL2 = 0x31;
    static constexpr uint8_t CNTL3 = 0x32;
    static constexpr uint8_t CNTL4 = 0x34;
    static constexpr uint8_t MODE_CONTINUOUS_100HZ = 0x08;

    Ist8308Model(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed);

private:
    void power_on();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;
    void convert(uint64_t t_us);
    bool continuous() const { return (_regs[CNTL2] & 0x1F) == MODE_CONTINUOUS_100HZ; }

    SampleClock _clock;
};

} // namespace sim
