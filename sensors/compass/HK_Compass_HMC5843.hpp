#pragma once
// HK_Compass_HMC5843: the driver of a Honeywell HMC5843/HMC5883L
// magnetometer on I2C (0x1E). probe() identifies the chip by its three id
// registers (10-12) reading "H43", measures its own gain with the chip's
// positive-bias self-test, sets 8 samples averaged at 75 Hz with a
// ±1.3 gauss range (1090 counts per gauss, so 0.9174312 mG a count) and
// single measurements, and registers one compass. A bus callback every
// 13.333 ms reads the result (X, Z, Y big-endian from register 3; -4096
// marks an overflow) and starts the next measurement.
//
// Self-test: with a positive bias the chip measures a known field, 696,
// 648 and 696 counts at gain 660 counts per gauss; from the third of at
// most 25 tries, a sample whose three ratios |expected / measured| all lie
// within (0.7, 1.35) is summed, until five are. Their mean scales every
// drained field component by component; without five the scaling is
// (1, 1, 1) and start-up goes on when more than five reads worked. An axis
// that measured 0 gives no ratio: such a sample is not valid.
//
// Owns its device. Context: probe() at start-up (main thread); timer() in
// the bus thread; read() in the main thread.

#include "core/math/Rotation.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"

#include <cstdint>

class HK_Compass_HMC5843 : public HK_Compass_Backend {
public:
    // The driver, or null when dev is null or no HMC5843 answers.
    static HK_Compass_Backend *probe(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation);

    void read() override;
    // One read and the next measurement's start (the periodic callback),
    // public for tests.
    void timer();
    // The self-test's per-axis scaling (tests).
    const Vector3<float> &self_test_scaling() const { return _scaling; }

    // Registers (datasheet register map).
    static constexpr uint8_t REG_CONFIG_A = 0x00;
    static constexpr uint8_t REG_CONFIG_B = 0x01;
    static constexpr uint8_t REG_MODE = 0x02;
    static constexpr uint8_t REG_DATA_X_MSB = 0x03;
    static constexpr uint8_t REG_ID_A = 0x0A;
    static constexpr uint8_t CONFIG_A_POSITIVE_BIAS = 0x11;
    static constexpr uint8_t CONFIG_A_NORMAL = 0x10;
    static constexpr uint8_t CONFIG_A_8AVG_75HZ = 0x98;
    static constexpr uint8_t CONFIG_B_SELF_TEST = 0x60;
    static constexpr uint8_t CONFIG_B_1_3GA = 0x20;
    static constexpr uint8_t MODE_SINGLE = 0x01;
    static constexpr int16_t OVERFLOW = -4096;
    static constexpr uint8_t DEVICE_TYPE = 7;
    static constexpr uint32_t PERIOD_US = 13333;
    static constexpr uint32_t MAX_SAMPLES = 14;
    static constexpr float GAIN_MG_PER_LSB = 0.9174312f;
    // The self-test's expected counts per axis.
    static constexpr float SELF_TEST_X = 696.0f;
    static constexpr float SELF_TEST_Y = 648.0f;
    static constexpr float SELF_TEST_Z = 696.0f;

private:
    friend class HK_Compass_Backend;
    HK_Compass_HMC5843(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external, Rotation rotation);
    bool init();
    bool _check_whoami();
    bool _calibrate();
    bool _setup_sampling_mode();
    bool _read_sample();
    bool _take_sample();

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    int16_t _mag_x = 0, _mag_y = 0, _mag_z = 0; // the last raw sample
    Vector3<float> _scaling;
    float _gain_scale = 1.0f;
    uint8_t _compass_instance = 0;
    bool _initialised = false;
    bool _force_external;
    Rotation _rotation;
};
