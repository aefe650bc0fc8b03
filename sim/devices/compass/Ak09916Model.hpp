// An AKM AK09916 magnetometer on I2C (0x0C), from its datasheet: WIA1 0x00
// reads 0x48 (the maker), WIA2 0x01 the device (0x09 AK09916; the model can
// answer as an AK09918, 0x0C, or an AK09915, 0x10); ST1 0x10 (bit 0 DRDY,
// bit 1 DOR: a result was skipped unread); the data 0x11-0x16 (X, Y, Z
// little-endian, 0.15 µT a count); TMPS 0x17; ST2 0x18 (bit 3 HOFL: an axis
// beyond ±4912 µT); reading ST2 ends a read and clears DRDY and DOR. CNTL2
// 0x31 sets the mode (0 power-down, 1 single, 2/4/6/8 continuous at 10, 20,
// 50, 100 Hz); CNTL3 0x32 bit 0 resets every register.
//
// Mounting: given by its owner (the probe row's rotation differs for the
// chip alone on an external or internal bus and inside an ICM-20948).
// A gate, when set, takes the chip off the bus (it acknowledges nothing)
// while it is false: inside an ICM-20948 it answers only through the
// bypass.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/compass/MagModel.hpp"

#include <functional>

namespace sim {

class Ak09916Model : public MagModel {
public:
    static constexpr uint8_t ADDRESS = 0x0C;
    static constexpr uint8_t WIA2_AK09916 = 0x09;
    static constexpr uint8_t WIA2_AK09918 = 0x0C;
    static constexpr uint8_t WIA2_AK09915 = 0x10;
    // board_to_chip as for MagModel; wia2 the device id it answers.
    Ak09916Model(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed, uint8_t wia2, const int board_to_chip[3][3]);

    void set_gate(std::function<bool()> on_bus) { _on_bus = on_bus; }
    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;

    // The mountings of the probe rows.
    static const int AXES_INTERNAL[3][3];
    static const int AXES_EXTERNAL[3][3];
    static const int AXES_IN_ICM20948[3][3];

private:
    void power_on();
    void run_to(uint64_t now_us) override;
    void write_reg(uint8_t addr, uint8_t value) override;
    uint8_t read_reg(uint8_t addr) override;
    void convert(uint64_t t_us);
    uint32_t period_us() const;

    SampleClock _clock;
    uint8_t _wia2;
    std::function<bool()> _on_bus;
};

} // namespace sim
