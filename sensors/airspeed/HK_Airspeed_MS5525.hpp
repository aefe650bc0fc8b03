#pragma once
// HK_Airspeed_MS5525: a TE MS5525DSO differential-pressure sensor on I2C
// (24-bit converter with six factory coefficients in a CRC-4 checked
// PROM). init() resets the chip at 0x76 and/or 0x77 (by the sensor type),
// reads and checks the PROM and starts a temperature conversion. An 80 Hz
// bus callback reads each finished conversion and starts the next: one
// temperature (D2), then four pressures (D1), each D1 giving a sample.
//
// A result of 0 (read before the conversion ended, or a failed read)
// repeats the command and drops the next result too.
//
// Owns its device. Context: init() at start-up; timer() on the bus
// thread; the reads on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

#include <cstdint>

class HK_Airspeed_MS5525 : public HK_Airspeed_Backend {
public:
    enum AddressChoice : uint8_t {
        ADDR_AUTO = 0, // 0x76 then 0x77
        ADDR_1 = 1,    // 0x76 only
        ADDR_2 = 2,    // 0x77 only
    };
    // Commands (datasheet "Commands").
    static constexpr uint8_t CMD_RESET = 0x1E;
    static constexpr uint8_t CMD_CONVERT_D1_OSR1024 = 0x44;
    static constexpr uint8_t CMD_CONVERT_D2_OSR1024 = 0x54;
    static constexpr uint8_t CMD_ADC_READ = 0x00;
    static constexpr uint8_t CMD_PROM_READ = 0xA0;
    static constexpr uint8_t DEVICE_TYPE = 3;
    static constexpr uint32_t PERIOD_US = 12500;
    // A conversion's result is read at least this long after its command.
    static constexpr uint32_t CONVERSION_US = 10000;

    HK_Airspeed_MS5525(HK_Airspeed &frontend, uint8_t instance, AddressChoice choice);

    bool init() override;
    bool get_differential_pressure(float &pressure_pa) override;
    bool get_temperature(float &temperature_c) override;

    // The 1-psi part's compensation of raw d1 and d2 with PROM words c[1..6]
    // (c[0] unused): Pa and °C.
    static void calculate(const uint16_t c[8], uint32_t d1, uint32_t d2, float &pressure_pa,
                          float &temperature_c);

    // The periodic callback, public for tests.
    void timer();

private:
    bool read_prom();
    bool send_command(uint8_t cmd);
    uint32_t read_adc();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    AddressChoice _choice;
    uint16_t _prom[8] = {};
    uint32_t _d1 = 0;
    uint32_t _d2 = 0;
    int16_t _last_cmd = -1; // none
    uint8_t _step = 0;
    bool _ignore_next = false;
    uint32_t _command_us = 0;
    SampleSums _sums;
};
