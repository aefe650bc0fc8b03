#pragma once
// HK_Baro_BMP280: the driver of a Bosch BMP280 (or BME280) barometer on SPI
// or I2C. probe() reads the identity and the 24 trimming bytes, sets
// x2 temperature and x16 pressure oversampling in normal mode with IIR
// filter 4 and 0.5 ms standby (both registers checked), and registers one
// sensor; a 50 Hz bus callback reads the six data bytes, compensates them
// with the maker's integer formulas and accumulates the pressure.
//
// On SPI bit 7 of the first byte selects a read, so register reads set it
// (read flag 0x80) and writes send the address with it clear (0x74, 0x75):
// the checked registers are recorded under those write addresses and read
// back with the flag, as 0xF4 and 0xF5.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; update() in the main thread.

#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/baro/HK_Baro_Backend.hpp"

#include <cstdint>

class HK_Baro_BMP280 : public HK_Baro_Backend {
public:
    // A started driver for the device, or null (no device, wrong identity,
    // failed trimming read).
    static HK_Baro_Backend *probe(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev);

    void update() override;
    // One read of the data registers (the periodic callback), public for
    // tests.
    void timer();

    // Trimming values (datasheet table "Compensation parameter storage").
    struct Calibration {
        uint16_t t1;
        int16_t t2, t3;
        uint16_t p1;
        int16_t p2, p3, p4, p5, p6, p7, p8, p9;
    };
    // The maker's 32-bit temperature formula: t_fine, and the temperature
    // in 0.01 °C through temp_cdeg.
    static int32_t compensate_t_fine(const Calibration &cal, int32_t adc_t, int32_t &temp_cdeg);
    // The maker's 64-bit pressure formula: Pa x 256 (Q24.8); false for a
    // zero divisor.
    static bool compensate_pressure_q8(const Calibration &cal, int32_t t_fine, int32_t adc_p,
                                       uint32_t &pressure_q8);

    // Registers (datasheet memory map).
    static constexpr uint8_t REG_CALIB = 0x88;
    static constexpr uint8_t REG_ID = 0xD0;
    static constexpr uint8_t REG_CTRL_MEAS = 0xF4;
    static constexpr uint8_t REG_CONFIG = 0xF5;
    static constexpr uint8_t REG_DATA = 0xF7;
    static constexpr uint8_t ID_BMP280 = 0x58;
    static constexpr uint8_t ID_BME280 = 0x60;
    // osrs_t x2 (010), osrs_p x16 (101), normal mode (11).
    static constexpr uint8_t CTRL_MEAS_VALUE = 0x57;
    // t_sb 0.5 ms (000), filter 4 (010), spi3w off.
    static constexpr uint8_t CONFIG_VALUE = 0x08;
    static constexpr uint8_t SPI_WRITE_MASK = 0x7F;
    static constexpr uint8_t SPI_READ_FLAG = 0x80;
    static constexpr uint8_t DEVICE_TYPE = 3;
    static constexpr uint32_t PERIOD_US = 20000;

private:
    friend class HK_Baro_Backend;
    HK_Baro_BMP280(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev);
    bool init();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _instance = 0;
    Calibration _cal{};
    float _pressure_sum = 0.0f;
    uint32_t _pressure_count = 0;
    float _temperature_c = 0.0f;
};
