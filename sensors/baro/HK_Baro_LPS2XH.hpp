#pragma once
// HK_Baro_LPS2XH: the driver of an ST LPS22H (or LPS25H) barometer. probe()
// reads the identity (printed as "LPS2XH whoami 0x.."), configures the
// chip (LPS22H: 75 Hz, low-pass filter, block data update, register
// auto-increment, I2C off on SPI; LPS25H: 25 Hz) and registers one sensor;
// a bus callback at the output rate reads the status and, per data-ready
// bit, the temperature and the pressure (raw / 4096 hPa, truncated to
// whole pascals), accumulating the pressure.
//
// Owns its device. Context: probe() at start-up; timer() in the bus
// thread; update() in the main thread.

#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/baro/HK_Baro_Backend.hpp"

#include <cstdint>

class HK_Baro_LPS2XH : public HK_Baro_Backend {
public:
    static HK_Baro_Backend *probe(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev);

    void update() override;
    // One status and data read (the periodic callback), public for tests.
    void timer();

    // Registers (datasheet register maps).
    static constexpr uint8_t REG_WHO_AM_I = 0x0F;
    static constexpr uint8_t LPS22H_CTRL_REG1 = 0x10;
    static constexpr uint8_t LPS22H_CTRL_REG2 = 0x11;
    static constexpr uint8_t LPS25H_CTRL_REG1 = 0x20;
    static constexpr uint8_t LPS25H_CTRL_REG2 = 0x21;
    static constexpr uint8_t LPS25H_FIFO_CTRL = 0x2E;
    static constexpr uint8_t REG_STATUS = 0x27;
    static constexpr uint8_t REG_PRESS_OUT_XL = 0x28;
    static constexpr uint8_t REG_TEMP_OUT_L = 0x2B;
    static constexpr uint8_t WHOAMI_LPS22H = 0xB1;
    static constexpr uint8_t WHOAMI_LPS25H = 0xBD;
    // ODR 75 Hz (101), LPF on, BDU on.
    static constexpr uint8_t LPS22H_CTRL_REG1_VALUE = 0x5E;
    // IF_ADD_INC, and I2C_DIS on SPI.
    static constexpr uint8_t LPS22H_CTRL_REG2_SPI = 0x18;
    static constexpr uint8_t LPS22H_CTRL_REG2_I2C = 0x10;
    static constexpr uint8_t STATUS_P_DA = 0x01;
    static constexpr uint8_t STATUS_T_DA = 0x02;
    static constexpr uint8_t READ_FLAG = 0x80;
    static constexpr uint8_t DEVICE_TYPE = 10;
    static constexpr uint32_t LPS22H_PERIOD_US = 13333;
    static constexpr uint32_t LPS25H_PERIOD_US = 40000;

private:
    friend class HK_Baro_Backend;
    HK_Baro_LPS2XH(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev);
    bool init();
    bool configure(uint8_t whoami);

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _instance = 0;
    bool _lps25h = false;
    float _pressure_sum = 0.0f;
    uint32_t _pressure_count = 0;
    float _temperature_c = 0.0f;
};
