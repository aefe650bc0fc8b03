// A PNI RM3100 magnetometer on I2C (0x20-0x23), from its datasheet: the
// cycle-count registers CCX/CCY/CCZ (0x04-0x09, big-endian, power-on 200),
// the continuous-measurement mode register CMM (0x01: bit 0 START, bits
// 4-6 CMX, CMY, CMZ), the update-rate register TMRC (0x0B: 0x92 600 Hz
// down to 0x9F by halves, power-on 0x96), the results MX, MY, MZ
// (0x24-0x2C, 24-bit big-endian two's complement), STATUS (0x34, bit 7
// DRDY: set by a new result, cleared when the results are read) and REVID
// (0x36). Gain: about 0.375 LSB per µT per cycle (75 LSB/µT at 200).
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

namespace sim {

class Rm3100Model : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x20; // SA0, SA1 low

    Rm3100Model(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                uint64_t run_seed);

    static constexpr uint8_t CMM = 0x01;
    static constexpr uint8_t CCX = 0x04;
    static constexpr uint8_t TMRC = 0x0B;
    static constexpr uint8_t MX = 0x24;
    static constexpr uint8_t STATUS = 0x34;

private:
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;
    void convert(uint64_t t_us);
    bool continuous() const { return (_regs[CMM] & 0x01) != 0; }
    uint32_t period_us() const;

    SampleClock _clock;
};

} // namespace sim
