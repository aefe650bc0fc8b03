#pragma once
// HK_Airspeed_ASP5033: a QioTek ASP5033 differential-pressure sensor on
// I2C (0x6C or 0x6D). init() confirms the chip through its scratch
// register (0xA4 reads 0, a written 0x66 reads back from 0x01). An 80 Hz
// bus callback starts a conversion, and when the status shows it done
// reads the 24-bit pressure (1/128 Pa) and 16-bit temperature (1/256 °C).
//
// Owns its device. Context: init() at start-up; timer() on the bus
// thread; the reads on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

#include <cstdint>

class HK_Airspeed_ASP5033 : public HK_Airspeed_Backend {
public:
    static constexpr uint8_t REG_CMD = 0x30;
    static constexpr uint8_t REG_PRESS_DATA = 0x06;
    static constexpr uint8_t REG_PART_ID = 0x01;
    static constexpr uint8_t REG_PART_ID_SET = 0xA4;
    static constexpr uint8_t CMD_MEASURE = 0x0A;
    static constexpr uint8_t STATUS_DONE = 0x08;
    static constexpr uint8_t PART_ID = 0x66;
    static constexpr uint8_t DEVICE_TYPE = 10;
    static constexpr uint32_t PERIOD_US = 12500;

    HK_Airspeed_ASP5033(HK_Airspeed &frontend, uint8_t instance);

    bool init() override;
    bool get_differential_pressure(float &pressure_pa) override;
    bool get_temperature(float &temperature_c) override;

    // Pa and °C of the five data bytes from REG_PRESS_DATA.
    static void decode(const uint8_t b[5], float &pressure_pa, float &temperature_c);

    // The periodic callback, public for tests.
    void timer();

private:
    bool confirm_sensor();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    SampleSums _sums;
};
