// A QioTek ASP5033 differential-pressure sensor on I2C as its register
// interface presents it: a register address byte, then data. Register
// 0xA4 reads 0 until 0x66 ('f') is written to it, after which register
// 0x01 (the part id) reads 0x66. Writing 0x0A to 0x30 takes a measurement;
// 0x30 then reads with bit 3 (conversion done) set. Registers 0x06-0x0A
// hold the pressure (signed 24 bits, 1/128 Pa) and temperature (signed 16
// bits, 1/256 °C), high bytes first.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/airspeed/AirflowModel.hpp"

namespace sim {

class Asp5033Model : public AirflowModel, public I2cDeviceModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x6C;
    static constexpr double ZERO_MAX_PA = 5.0;
    static constexpr double NOISE_SD_PA = 1.0;

    Asp5033Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

private:
    uint8_t _regs[256] = {};
    uint8_t _pointer = 0;
};

} // namespace sim
