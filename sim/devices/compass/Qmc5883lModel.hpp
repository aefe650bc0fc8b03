// A QST QMC5883L magnetometer on I2C (0x0D), from its datasheet: the data
// registers 0x00-0x05 (X, Y, Z little-endian), the status 0x06 (bit 0
// DRDY set by a new result; bit 2 DOR set when a result was skipped
// unread; both cleared when a data register is read), the temperature
// 0x07-0x08, control 1 0x09 (OSR bits 7:6, RNG bits 5:4 = 2 or 8 gauss,
// 12000 or 3000 LSB/gauss; ODR bits 3:2 = 10, 50, 100, 200 Hz; MODE bits
// 1:0 = standby or continuous), control 2 0x0A (bit 7 soft reset), the
// set/reset period 0x0B and the chip id 0x0D = 0xFF.
//
// Where the datasheet and the firmware's driver differ, the model takes
// the driver: the driver identifies the chip by 0x0C reading 0x01 (a
// register the datasheet leaves reserved) and writes 0x20 and 0x21,
// which the datasheet does not list; the model answers 0x01 at 0x0C and
// keeps what is written to 0x20 and 0x21.
//
// Mounting: the driver takes (-X, Y, -Z), turns an external compass by
// yaw 90 and its probe row adds roll 180, so the chip's axes are the
// board's (y, -x, z).
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Qmc5883lModel : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x0D;

    Qmc5883lModel(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                  uint64_t run_seed);

    static constexpr uint8_t STATUS = 0x06;
    static constexpr uint8_t CONTROL1 = 0x09;
    static constexpr uint8_t CONTROL2 = 0x0A;
    static constexpr uint8_t SET_RESET_PERIOD = 0x0B;
    static constexpr uint8_t CHIP_ID = 0x0D;

private:
    void power_on();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;
    void convert(uint64_t t_us);
    bool continuous() const { return (_regs[CONTROL1] & 0x03) == 0x01; }
    uint32_t period_us() const;

    SampleClock _clock;
};

} // namespace sim
