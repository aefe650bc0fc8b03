// A Bosch BMM150 magnetometer on I2C, from its datasheet and the maker's
// published compensation: the power control (0x4B: bit 0 power, bits 7
// and 1 soft reset; in suspend mode only 0x4B answers, the rest read 0),
// the chip id (0x40 = 0x32), the operation mode (0x4C: data rate bits 5:3
// = 10, 2, 6, 8, 15, 20, 25, 30 Hz; mode bits 2:1 = normal, forced,
// sleep, sleep), the repetitions (0x51 XY = 2n + 1, 0x52 Z = n + 1), the
// data registers 0x42-0x49 (X and Y 13 bits, Z 15 bits, RHALL 14 bits,
// left-aligned, little-endian; bit 0 of 0x48 data ready, cleared when the
// data are read) and the trim area 0x5D-0x71.
//
// Raw values: the maker's floating-point compensation inverted. For a
// fixed Hall resistance each axis is linear in its raw value, so the raw
// value of a wanted field is closed-form, rounded to the nearest LSB. The
// trims are chosen values within the ranges seen on parts; the Hall
// resistance sits near dig_xyz1, as on a part at room temperature.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Bmm150Model : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x10; // SDO and CSB low

    // The trim values the model carries (register names of the trim area).
    struct Trim {
        int8_t dig_x1, dig_y1, dig_x2, dig_y2;
        uint16_t dig_z1;
        int16_t dig_z2, dig_z3, dig_z4;
        uint8_t dig_xy1;
        int8_t dig_xy2;
        uint16_t dig_xyz1;
    };
    static const Trim TRIM;
    static constexpr uint16_t RHALL = 6800;

    Bmm150Model(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                uint64_t run_seed);

    // The maker's floating-point compensation: µT of a raw axis at Hall
    // resistance r.
    static double compensate_x(const Trim &t, double raw, double r);
    static double compensate_y(const Trim &t, double raw, double r);
    static double compensate_z(const Trim &t, double raw, double r);

    static constexpr uint8_t CHIP_ID = 0x40;
    static constexpr uint8_t DATA_X_LSB = 0x42;
    static constexpr uint8_t RHALL_LSB = 0x48;
    static constexpr uint8_t RHALL_MSB = 0x49;
    static constexpr uint8_t POWER_CONTROL = 0x4B;
    static constexpr uint8_t OP_MODE = 0x4C;
    static constexpr uint8_t REP_XY = 0x51;
    static constexpr uint8_t REP_Z = 0x52;
    static constexpr uint8_t TRIM_START = 0x5D;

private:
    void power_on_reset();
    void load_trim();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;
    void convert(uint64_t t_us);
    bool powered() const { return (_regs[POWER_CONTROL] & 0x01) != 0; }
    bool normal_mode() const { return powered() && ((_regs[OP_MODE] >> 1) & 0x03) == 0; }

    SampleClock _clock;
};

} // namespace sim
