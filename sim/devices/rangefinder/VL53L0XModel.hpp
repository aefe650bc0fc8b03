// VL53L0XModel: a VL53L0X time-of-flight ranger on an I2C bus (0x29 by
// default; boards usually move it). The maker publishes no register map,
// so the registers are those the firmware's driver names: 8-bit register
// addresses with auto-increment, 0xC0 = 0xEE and 0xC1 = 0xAA (model and
// revision), 0xB0-0xB5 the reference SPAD map; on the other register
// pages (0xFF non-zero, all one page here) 0x91 the stop variable, 0x92
// the reference SPAD count and type, 0x83 reading non-zero once written 0
// (the SPAD-info handshake). Writing 0x00 (SYSRANGE_START) with
// bit 0 takes one measurement (a reference calibration), with 0x02 starts
// back-to-back ranging every 33 ms; a measurement sets the low three bits
// of 0x13 (RESULT_INTERRUPT_STATUS) and puts the range in mm, high byte
// first, at 0x1E; writing 0x0B (SYSTEM_INTERRUPT_CLEAR) clears 0x13.
// Every other register keeps what was written.
//
// Reach 0.03-2 m, accuracy 3 cm, resolution 1 mm. Without a return it
// reads 8190 mm (the chip's no-target code).
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class VL53L0XModel : public RangefinderModel, public I2cDeviceModel {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x29;
    static constexpr uint16_t NO_TARGET_MM = 8190;
    static constexpr uint32_t PERIOD_US = 33000;

    VL53L0XModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                 const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

private:
    uint8_t &reg(uint8_t r);
    void write_reg(uint8_t r, uint8_t v);
    // Back-to-back ranging: a new measurement every period.
    void run_to_now();
    void measure(uint64_t t_us);

    uint8_t _page0[256] = {};
    uint8_t _page1[256] = {};
    uint8_t _pointer = 0;
    bool _continuous = false;
    uint64_t _next_us = 0;
};

} // namespace sim
