// An ST LIS3MDL magnetometer on I2C, from its datasheet: the register map
// (WHO_AM_I 0x0F = 0x3D; CTRL_REG1..5 0x20-0x24; STATUS_REG 0x27;
// OUT_X_L..OUT_Z_H 0x28-0x2D, little-endian; TEMP_OUT 0x2E-0x2F;
// INT_CFG/INT_SRC/INT_THS 0x30-0x33), the output data rates of CTRL_REG1
// DO[2:0] (0.625 to 80 Hz; FAST_ODR 155 to 1000 Hz by OM), the full
// scales of CTRL_REG2 FS[1:0] (6842, 3421, 2281, 1711 LSB/gauss), the
// modes of CTRL_REG3 MD[1:0] (continuous, single, power-down) and the
// status bits: ZYXDA set by a new result and cleared when OUT_Z_H is
// read, ZYXOR when an unread result is overwritten. SOFT_RST and REBOOT
// (CTRL_REG2) restore the power-on values.
//
// Where the datasheet and the firmware's driver differ, the model takes
// the driver: the datasheet asks for bit 7 of the register address to
// auto-increment a multi-byte I2C read; the driver reads six bytes from
// 0x28 without it, so the model always auto-increments and ignores bit 7.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Lis3mdlModel : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x1C; // SA1 low (0x1E with SA1 high)

    Lis3mdlModel(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed);

    static constexpr uint8_t WHO_AM_I = 0x0F;
    static constexpr uint8_t CTRL_REG1 = 0x20;
    static constexpr uint8_t CTRL_REG2 = 0x21;
    static constexpr uint8_t CTRL_REG3 = 0x22;
    static constexpr uint8_t CTRL_REG4 = 0x23;
    static constexpr uint8_t CTRL_REG5 = 0x24;
    static constexpr uint8_t STATUS_REG = 0x27;
    static constexpr uint8_t OUT_X_L = 0x28;
    static constexpr uint8_t OUT_Z_H = 0x2D;
    // LSB per gauss of FS[1:0].
    static const double LSB_PER_GAUSS[4];

private:
    void power_on();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;
    uint8_t decode_pointer(uint8_t byte) const override { return uint8_t(byte & 0x7F); }
    void convert(uint64_t t_us);
    uint32_t period_us() const;
    bool continuous() const { return (_regs[CTRL_REG3] & 0x03) == 0x00; }

    SampleClock _clock;
};

} // namespace sim
