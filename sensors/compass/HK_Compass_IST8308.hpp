#pragma once
// HK_Compass_IST8308: the driver of an iSentek IST8308 magnetometer on I2C
// (0x0C). probe() identifies the chip by WAI (0x00) reading 0x08, resets it
// (CNTL3 0x32 bit 0) until the reset bit reads clear, then sets CNTL3 0x32
// = 0x08, the dynamic range CNTL4 0x34 = 0x00 (±500 µT, 6.6 counts per
// µT, so 1.515 mG per count), 16 times averaging on both axis groups
// (OSRCNTL 0x41 = 0x24) and continuous measurement at 100 Hz (CNTL2 0x31 =
// 0x08), and registers one compass. A bus callback every 10 ms reads the
// status (STAT 0x10) and, when bit 0 (data ready) is set, the three axes
// (6 bytes from 0x11, little-endian).
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_IST8308 : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no IST8308 answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    // One status and data read (the periodic callback), public for tests.
    void timer();

    // Registers (datasheet register map).
    static constexpr uint8_t REG_WAI = 0x00;
    static constexpr uint8_t REG_STAT = 0x10;
    static constexpr uint8_t REG_DATA_X_L = 0x11;
    static constexpr uint8_t REG_CNTL2 = 0x31;
    static constexpr uint8_t REG_CNTL3 = 0x32;
    static constexpr uint8_t REG_CNTL4 = 0x34;
    static constexpr uint8_t REG_OSRCNTL = 0x41;
    static constexpr uint8_t WAI_VALUE = 0x08;
    static constexpr uint8_t CNTL3_SRST = 0x01;
    static constexpr uint8_t CNTL3_VALUE = 0x08;
    static constexpr uint8_t CNTL4_500UT = 0x00;
    static constexpr uint8_t OSRCNTL_16X = 0x24;
    static constexpr uint8_t CNTL2_CONTINUOUS_100HZ = 0x08;
    static constexpr uint8_t STAT_DRDY = 0x01;
    static constexpr uint8_t DEVICE_TYPE = 16;
    static constexpr uint32_t PERIOD_US = 10000;
    static constexpr uint32_t MAX_SAMPLES = 10;
    static constexpr float MG_PER_LSB = 1.515f;

private:
    friend class HK_Compass_Backend;
    HK_Compass_IST8308(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();
    bool reset_and_configure();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _compass_instance = 0;
    bool _force_external;
    Rotation _rotation;
};
