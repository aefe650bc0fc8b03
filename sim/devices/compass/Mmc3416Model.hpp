// A MEMSIC MMC3416xPJ magnetometer on I2C (0x30), from its datasheet: the
// data 0x00-0x05 (X, Y, Z, 16-bit little-endian, unsigned with zero field
// at 32768, 2048 counts per gauss), the status 0x06 (bit 0 a measurement
// done, bit 1 the pulse capacitor still charging), internal control 0 0x07
// (bit 0 take a measurement, ending MEASURE_US later; bit 5 SET, bit 6
// RESET, each needing a charged capacitor and emptying it; bit 7 refill the
// capacitor, which takes CHARGE_US), internal control 1 0x08 (bit 7 soft
// reset) and the product id 0x20 reading 0x06.
//
// The bridges carry a chip offset of their own (set_chip_offset_mg;
// default DEFAULT_CHIP_OFFSET_MG, in the chip's axes) that does not flip:
// after a SET pulse a reading is offset + field, after a RESET pulse
// offset - field, so only a driver that alternates them sees the field
// without it.
//
// Mounting: the driver negates y with no probe-row rotation, so the chip's
// axes are the board's (x, -y, z).
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Mmc3416Model : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x30;
    static constexpr uint8_t STATUS = 0x06;
    static constexpr uint8_t CONTROL0 = 0x07;
    static constexpr uint8_t CONTROL1 = 0x08;
    static constexpr uint8_t PRODUCT_ID = 0x20;
    static constexpr uint32_t CHARGE_US = 40000;
    static constexpr uint32_t MEASURE_US = 7920;
    static const Vec3 DEFAULT_CHIP_OFFSET_MG;

    Mmc3416Model(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed);

    void set_chip_offset_mg(const Vec3 &offset_mg) { _chip_offset_mg = offset_mg; }
    // SET and RESET pulses given so far (tests).
    uint32_t set_pulses() const { return _set_pulses; }
    uint32_t reset_pulses() const { return _reset_pulses; }

private:
    void power_on();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    void convert(uint64_t t_us);

    Vec3 _chip_offset_mg = DEFAULT_CHIP_OFFSET_MG;
    double _polarity = 1.0;
    bool _charged = false;
    bool _charging = false;
    uint64_t _charged_at_us = 0;
    bool _measuring = false;
    uint64_t _done_at_us = 0;
    uint32_t _set_pulses = 0;
    uint32_t _reset_pulses = 0;
};

} // namespace sim
