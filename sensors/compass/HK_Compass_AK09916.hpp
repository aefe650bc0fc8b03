#pragma once
// HK_Compass_AK09916: the driver of an AKM AK09916 magnetometer on I2C
// (0x0C), alone or inside an InvenSense ICM-20948, where it answers on the
// bus only while the ICM-20948's I2C bypass is on. The same register map
// serves the AK09918 and AK09915, told apart by their device id (WIA2,
// register 0x01: 0x09, 0x0C, 0x10).
//
// probe() resets the chip (CNTL3 0x32 bit 0), identifies it (five tries),
// sets continuous measurement at 100 Hz (CNTL2 0x31 = 0x08, a checked
// register) and registers one compass. A callback every 10 ms reads ST1,
// the three axes (little-endian, 0.15 µT = 1.5 mG a count), a dummy byte
// and ST2 in one 9-byte burst from 0x10: with data ready (ST1 bit 0) and no
// overflow (ST2 bit 3) a sample that is not all zero is kept; five polls in
// a row without data ready reset the chip and set its mode again.
//
// probe_ICM20948() first wakes the ICM-20948 (WHO_AM_I 0x00 = 0xEA; reset
// PWR_MGMT_1 0x06 until its sleep bit reads clear), makes sure nothing else
// answers at the magnetometer's address while the bypass (INT_PIN_CFG 0x0F
// bit 1) is off ("ICM20948: AK09916 bus conflict"), then turns the bypass
// on and probes the magnetometer.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_AK09916 : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no AK0991x answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);
    // The magnetometer inside an ICM-20948 (icm_dev at 0x68 or 0x69); null
    // unless both are there.
    static HK_Compass_Backend *probe_ICM20948(HK_HAL::OwnPtr<HK_HAL::Device> mag_dev,
                                              HK_HAL::OwnPtr<HK_HAL::Device> icm_dev,
                                              bool force_external, Rotation rotation);

    void read() override;
    // One poll (the periodic callback), public for tests.
    void timer();

    // Registers (datasheet register map).
    static constexpr uint8_t REG_WIA2 = 0x01;
    static constexpr uint8_t REG_ST1 = 0x10;
    static constexpr uint8_t REG_CNTL2 = 0x31;
    static constexpr uint8_t REG_CNTL3 = 0x32;
    static constexpr uint8_t WIA2_AK09916 = 0x09;
    static constexpr uint8_t WIA2_AK09918 = 0x0C;
    static constexpr uint8_t WIA2_AK09915 = 0x10;
    static constexpr uint8_t CNTL2_CONTINUOUS_100HZ = 0x08;
    static constexpr uint8_t CNTL3_SRST = 0x01;
    static constexpr uint8_t ST1_DRDY = 0x01;
    static constexpr uint8_t ST2_HOFL = 0x08;
    static constexpr uint8_t DEVICE_TYPE_AK09916 = 9;
    static constexpr uint8_t DEVICE_TYPE_AK09918 = 20;
    static constexpr uint8_t DEVICE_TYPE_AK09915 = 21;
    static constexpr uint32_t PERIOD_US = 10000;
    static constexpr uint32_t MAX_SAMPLES = 10;
    static constexpr uint8_t MISSES_BEFORE_RESET = 5;
    static constexpr float MG_PER_LSB = 1.5f;
    // The ICM-20948's side.
    static constexpr uint8_t ICM_REG_WHO_AM_I = 0x00;
    static constexpr uint8_t ICM_REG_PWR_MGMT_1 = 0x06;
    static constexpr uint8_t ICM_REG_INT_PIN_CFG = 0x0F;
    static constexpr uint8_t ICM_WHO_AM_I = 0xEA;
    static constexpr uint8_t ICM_PWR_RESET = 0x80;
    static constexpr uint8_t ICM_PWR_SLEEP = 0x40;
    static constexpr uint8_t ICM_BYPASS_EN = 0x02;

private:
    friend class HK_Compass_Backend;
    HK_Compass_AK09916(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();
    bool reset_chip();
    bool _check_id();
    bool _setup_mode();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _compass_instance = 0;
    uint8_t _device_type = DEVICE_TYPE_AK09916;
    uint8_t _misses = 0;
    bool _initialised = false;
    bool _force_external;
    Rotation _rotation;
};
