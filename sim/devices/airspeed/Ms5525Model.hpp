// A TE MS5525DSO-pp001DS differential-pressure sensor (1 psi) on I2C,
// from its datasheet: the commands (reset 0x1E, D1 conversion 0x40-0x48
// and D2 conversion 0x50-0x58 at OSR 256 to 4096, ADC read 0x00, PROM read
// 0xA0-0xAE), the conversion times (maximum 0.60, 1.17, 2.28, 4.54, 9.04
// ms), six calibration words with the CRC-4 of application note AN520 in
// the low nibble of word 7, and the part's first-order compensation
// (Q1..Q6 = 15, 17, 7, 5, 7, 21), whose pressure is in 0.0001 psi.
//
// An ADC read before the conversion has ended, or a second read of the
// same result, returns 0. Raw values are the compensation inverted (D2
// from the temperature, then D1, linear in both). A stopped chip does not
// acknowledge; a frozen one repeats its last results.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/airspeed/AirflowModel.hpp"

namespace sim {

class Ms5525Model : public AirflowModel, public I2cDeviceModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x76;
    static constexpr double ZERO_MAX_PA = 10.0;
    static constexpr double NOISE_SD_PA = 1.0;
    // The calibration words C1..C6 of this simulated part.
    static const uint16_t PART_C[6];

    Ms5525Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    // The compensation (double precision): Pa and °C of raw d1, d2.
    static void compensate(const uint16_t c[6], double d1, double d2, double &pressure_pa,
                           double &temperature_c);
    static double raw_d2(const uint16_t c[6], double temperature_c);
    static double raw_d1(const uint16_t c[6], double pressure_pa, double d2);
    uint16_t prom_word(uint8_t k) const { return _prom[k & 7]; }
    void set_prom_word(uint8_t k, uint16_t v) { _prom[k & 7] = v; }

private:
    void finish(uint64_t now_us);

    uint16_t _prom[8] = {};
    uint8_t _command = 0;
    bool _converting = false;
    bool _pressure = false;
    uint64_t _done_us = 0;
    bool _result_ready = false;
    uint32_t _result = 0;
    double _last_d1 = 0.0;
    double _last_d2 = 0.0;
    bool _have_last = false;
};

} // namespace sim
