// A Honeywell HMC5883L magnetometer on I2C (0x1E), from its datasheet:
// configuration A 0x00 (bits 1:0 the measurement mode: 0 normal, 1
// positive bias, 2 negative bias), configuration B 0x01 (bits 7:5 the gain:
// 1370, 1090, 820, 660, 440, 390, 330, 230 counts per gauss), the mode 0x02
// (0 continuous, 1 single measurement, then idle), the data 0x03-0x08 (X,
// Z, Y, big-endian; -4096 when an axis overflows its 12-bit range), the
// status 0x09 (bit 0 RDY, cleared when the data is read) and the ids
// 0x0A-0x0C "H43". A single measurement ends CONVERSION_US after it is
// started; continuous mode runs at the data rate of configuration A bits
// 4:2 (0.75 to 75 Hz).
//
// Self-test: with a positive (negative) bias the model reports the bias
// field alone, +(-) 696, 648 and 696 counts at gain 660 counts per gauss
// (scaled to the selected gain), times the chip's scale error: the
// ambient field is left out so a chip without gain error answers exactly
// the values its driver checks against.
//
// Mounting: the driver takes (-X, Y, -Z); an external compass it turns by
// yaw 90 and its probe row adds roll 180, so an external chip's axes are
// the board's (y, -x, z); the board's own probe row adds yaw 270, so an
// internal chip's are (y, x, -z).
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Hmc5883Model : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x1E;
    static constexpr uint8_t CONFIG_A = 0x00;
    static constexpr uint8_t CONFIG_B = 0x01;
    static constexpr uint8_t MODE = 0x02;
    static constexpr uint8_t STATUS = 0x09;
    static constexpr uint32_t CONVERSION_US = 6000;

    // external: on an external bus (the probe row's mounting differs).
    Hmc5883Model(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed, bool external);

private:
    void power_on();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;
    void convert(uint64_t t_us);
    uint32_t continuous_period_us() const;

    SampleClock _clock;
    bool _single_pending = false;
    uint64_t _single_done_us = 0;
};

} // namespace sim
