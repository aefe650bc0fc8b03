#pragma once
// HK_Compass_LIS3MDL: the driver of an ST LIS3MDL magnetometer. probe()
// identifies the chip (WHO_AM_I 0x3D), configures it through five checked
// registers (ultra-high-performance X/Y/Z at 80 Hz with temperature
// compensation, ±4 gauss, continuous conversion, block data update) and
// registers one compass; a bus callback every 12.5 ms reads the status
// and, when ZYXDA is set, the three axes (6842 LSB/gauss, so 0.14615609
// mG per LSB), accumulating at most 10 samples.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_LIS3MDL : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no LIS3MDL answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    // One status and data read (the periodic callback), public for tests.
    void timer();
    uint8_t instance() const { return _compass_instance; }

    // Registers (datasheet register map).
    static constexpr uint8_t REG_WHO_AM_I = 0x0F;
    static constexpr uint8_t REG_CTRL_REG1 = 0x20;
    static constexpr uint8_t REG_CTRL_REG2 = 0x21;
    static constexpr uint8_t REG_CTRL_REG3 = 0x22;
    static constexpr uint8_t REG_CTRL_REG4 = 0x23;
    static constexpr uint8_t REG_CTRL_REG5 = 0x24;
    static constexpr uint8_t REG_STATUS_REG = 0x27;
    static constexpr uint8_t REG_OUT_X_L = 0x28;
    static constexpr uint8_t WHO_AM_I_VALUE = 0x3D;
    static constexpr uint8_t STATUS_ZYXDA = 0x08;
    static constexpr uint8_t READ_FLAG_SPI = 0xC0;
    static constexpr uint8_t DEVICE_TYPE = 8;
    static constexpr uint32_t PERIOD_US = 12500;
    static constexpr uint32_t MAX_SAMPLES = 10;
    // ±4 gauss: 6842 LSB/gauss.
    static constexpr float MG_PER_LSB = 0.14615609f;

private:
    friend class HK_Compass_Backend;
    HK_Compass_LIS3MDL(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _compass_instance = 0;
    bool _force_external;
    Rotation _rotation;
};
