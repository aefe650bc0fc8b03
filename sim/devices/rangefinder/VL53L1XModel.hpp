// VL53L1XModel: a VL53L1X time-of-flight ranger on an I2C bus at 0x29.
// The maker publishes no register map, so the registers are those the
// firmware's driver names: 16-bit register addresses, high byte first,
// with auto-increment; 0x010F = 0xEA and 0x0110 = 0xCC (model and module
// type), 0x0006 the fast oscillator frequency, 0x00DE the oscillator
// calibration. Writing 0x40 to 0x0087 (SYSTEM__MODE_START) starts ranging
// every 50 ms (0x80 stops it); a measurement clears bit 0 of 0x0031
// (GPIO__TIO_HV_STATUS, the interrupt line, active low), sets the range
// status at 0x0089 (9 valid, 4 no target) and the raw final range at
// 0x0096, high byte first: mm × 2048/2011 (the driver applies the
// maker's 2011/2048 gain). Writing 0x0086 (SYSTEM__INTERRUPT_CLEAR) sets
// the line again. Every other register keeps what was written.
//
// Reach 0.04-4 m (long distance mode), accuracy 1 cm, resolution 1 mm.
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class VL53L1XModel : public RangefinderModel, public I2cDeviceModel {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x29;
    static constexpr uint32_t PERIOD_US = 50000;
    static constexpr uint8_t STATUS_VALID = 9;
    static constexpr uint8_t STATUS_NO_TARGET = 4;

    VL53L1XModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                 const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

private:
    static constexpr uint16_t MAP_SIZE = 0x200;

    uint8_t get(uint16_t r) const { return r < MAP_SIZE ? _regs[r] : 0; }
    void write_reg(uint16_t r, uint8_t v);
    void run_to_now();
    void measure(uint64_t t_us);

    uint8_t _regs[MAP_SIZE] = {};
    uint16_t _pointer = 0;
    bool _ranging = false;
    uint64_t _next_us = 0;
};

} // namespace sim
