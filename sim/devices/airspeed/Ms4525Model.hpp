// A TE MS4525DO differential-pressure sensor (1 psi, type A output) on
// I2C, from its datasheet and interface note: a write of the address
// (here with one byte, 0x00) is a measurement request; a read returns
// the 4-byte data fetch: status (bits 15-14 of the first word: 00 normal,
// 10 stale), the 14-bit bridge count and the 11-bit temperature count.
// The first read after a finished measurement is normal, later reads of
// the same data are stale; a measurement takes CONVERSION_US.
//
// The board's ports are plumbed so that the pitot's total pressure lowers
// the count: count = 1638.3 + (1 - P/psi) x 13106.4 / 2, P the measured
// differential pressure in psi; temperature count = (T + 50) x 2047 / 200.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/airspeed/AirflowModel.hpp"

namespace sim {

class Ms4525Model : public AirflowModel, public I2cDeviceModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x28;
    static constexpr uint32_t CONVERSION_US = 8000;
    static constexpr double PSI_TO_PA = 6894.757;
    static constexpr double ZERO_MAX_PA = 10.0;
    static constexpr double NOISE_SD_PA = 1.0;

    Ms4525Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    // Counts of a differential pressure (Pa) and temperature (°C).
    static uint16_t pressure_count(double pressure_pa);
    static uint16_t temperature_count(double temperature_c);
    // Measurements started (tests).
    uint32_t measurements() const { return _measurements; }

private:
    void finish(uint64_t now_us);

    bool _measuring = false;
    uint64_t _done_us = 0;
    bool _fresh = false;
    uint8_t _data[4] = {0, 0, 0, 0};
    uint32_t _measurements = 0;
};

} // namespace sim
