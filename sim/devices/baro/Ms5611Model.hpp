// A TE MS5611-01BA barometer on I2C, from its datasheet: the commands
// (reset 0x1E, D1 conversion 0x40-0x48 and D2 conversion 0x50-0x58 at OSR
// 256 to 4096, ADC read 0x00, PROM read 0xA0-0xAE), the conversion times
// (maximum: 0.60, 1.17, 2.28, 4.54, 9.04 ms), the PROM of its worked
// example with the CRC-4 of application note AN520 in the low nibble of
// word 7, and the first- and second-order compensation.
//
// An ADC read before the conversion has ended, or a second read of the
// same result, returns 0. Raw values are the compensation inverted: D2 by
// bisection (TEMP rises with D2), then D1 in closed form (P is linear in
// D1). Noise: the datasheet's typical RMS resolution at the OSR used.
// A stopped chip does not acknowledge; a frozen one repeats its last
// results.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/baro/BaroModel.hpp"

namespace sim {

class Ms5611Model : public BaroModel, public I2cDeviceModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x77;
    // The datasheet's example calibration words C1..C6.
    static const uint16_t EXAMPLE_C[6];

    Ms5611Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    // The datasheet's compensation (double precision, second order below
    // 20 °C): Pa and °C of raw d1 and d2 with calibration words c[0..5] =
    // C1..C6.
    static void compensate(const uint16_t c[6], double d1, double d2, double &pressure_pa,
                           double &temperature_c);
    // The inverses: D2 for a temperature, then D1 for a pressure at that D2.
    static double raw_d2(const uint16_t c[6], double temperature_c);
    static double raw_d1(const uint16_t c[6], double pressure_pa, double d2);
    // AN520's CRC-4 of eight PROM words (the low byte of word 7 taken as 0).
    static uint8_t crc4(const uint16_t prom[8]);

    // Tests: replace a PROM word (no CRC update); the next ADC read returns
    // value instead of the result.
    void set_prom_word(uint8_t k, uint16_t value) { _prom[k & 7] = value; }
    uint16_t prom_word(uint8_t k) const { return _prom[k & 7]; }
    void set_next_result(uint32_t value)
    {
        _forced_result = value;
        _force_next = true;
    }
    // Conversions started (tests).
    uint32_t conversions() const { return _conversions; }

private:
    void on_register_fault(uint8_t reg, uint8_t value) override;
    void start_conversion(bool pressure, uint8_t osr_index, uint64_t now_us);
    // Finishes a conversion due by now_us.
    void finish(uint64_t now_us);

    uint16_t _prom[8] = {};
    uint8_t _command = 0;
    bool _converting = false;
    bool _pressure = false;
    uint8_t _osr_index = 0;
    uint64_t _done_us = 0;
    bool _result_ready = false;
    uint32_t _result = 0;
    double _last_d1 = 0.0;
    double _last_d2 = 0.0;
    bool _have_last = false;
    uint32_t _conversions = 0;
    uint32_t _forced_result = 0;
    bool _force_next = false;
};

} // namespace sim
