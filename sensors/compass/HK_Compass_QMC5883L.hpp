#pragma once
// HK_Compass_QMC5883L: the driver of a QST QMC5883L magnetometer on an
// external I2C bus. probe() identifies the chip (a dummy read of the data,
// then 0x0C = 0x01 and the chip id 0x0D = 0xFF), sets the set/reset period
// and continuous measurement at 100 Hz, ±8 gauss (3000 LSB/gauss, so
// 0.33333334 mG per LSB), 512 times oversampled, and registers one
// compass. A bus callback every 10 ms reads the status and, when a result
// is there, the three axes, accumulating at most 20 samples.
//
// The status register's bit 0 (DRDY) says a result is ready; bit 2 (DOR)
// says one was skipped unread. Either means the data registers hold a
// result worth reading.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_QMC5883L : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no QMC5883L answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    // One status and data read (the periodic callback), public for tests.
    void timer();

    // Registers (datasheet register map).
    static constexpr uint8_t REG_DATA_OUTPUT_X = 0x00;
    static constexpr uint8_t REG_STATUS = 0x06;
    static constexpr uint8_t REG_CONF1 = 0x09;
    static constexpr uint8_t REG_FBR = 0x0B; // set/reset period
    static constexpr uint8_t REG_ID_0C = 0x0C;
    static constexpr uint8_t REG_ID = 0x0D;
    static constexpr uint8_t REG_20 = 0x20;
    static constexpr uint8_t REG_21 = 0x21;
    static constexpr uint8_t ID_0C_VALUE = 0x01;
    static constexpr uint8_t ID_VALUE = 0xFF;
    static constexpr uint8_t STATUS_DRDY = 0x01;
    static constexpr uint8_t STATUS_DOR = 0x04;
    // OSR 512, RNG 8 G, ODR 100 Hz, continuous.
    static constexpr uint8_t CONF1_VALUE = 0x19;
    static constexpr uint8_t DEVICE_TYPE = 13;
    static constexpr uint32_t PERIOD_US = 10000;
    static constexpr uint32_t MAX_SAMPLES = 20;
    static constexpr float MG_PER_LSB = 0.33333334f;

private:
    friend class HK_Compass_Backend;
    HK_Compass_QMC5883L(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();
    bool _check_whoami();
    bool configure();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _compass_instance = 0;
    bool _force_external;
    Rotation _rotation;
};
