#pragma once
// HK_OpticalFlow_PX4Flow: the PX4Flow camera on an external I2C bus at
// 0x42 + FLOW_ADDR. Every 100 ms the bus thread reads the 25-byte integral
// frame (register 0x16, integrated since the last read) and turns the flow
// and gyro integrals (1e-4 rad) over the integration time into rates.
//
// The measurement is stored under the driver's semaphore and delivered by
// update() on the main thread, so the estimator and the logger are only
// ever reached from there.
//
// Context: detect() main thread at start-up; timer() the bus thread;
// update() main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include <cstdint>

class HK_OpticalFlow_PX4Flow : public OpticalFlow_backend {
public:
    static constexpr uint8_t BASE_ADDRESS = 0x42;
    static constexpr uint8_t REG_INTEGRAL_FRAME = 0x16;
    static constexpr uint8_t FRAME_LEN = 25;
    static constexpr uint32_t PERIOD_US = 100000;
    static constexpr uint8_t DETECT_PASSES = 10;
    static constexpr float RAD_PER_COUNT = 1.0e-4f;

    // The integral frame (little-endian, byte offsets in comments).
    struct IntegralFrame {
        uint16_t frame_count;     // 0
        int16_t pixel_flow_x;     // 2, 1e-4 rad
        int16_t pixel_flow_y;     // 4
        int16_t gyro_x;           // 6, 1e-4 rad
        int16_t gyro_y;           // 8
        int16_t gyro_z;           // 10
        uint32_t integration_us;  // 12
        uint32_t sonar_timestamp; // 16
        int16_t ground_distance;  // 20
        int16_t gyro_temperature; // 22
        uint8_t quality;          // 24
    };

    // Finds the sensor ("Found PX4Flow on bus %u") and registers the
    // 100 ms callback; null when no external bus answers in 10 passes.
    static HK_OpticalFlow_PX4Flow *detect(HK_OpticalFlow &frontend);
    explicit HK_OpticalFlow_PX4Flow(HK_OpticalFlow &frontend) : OpticalFlow_backend(frontend) {}

    // Delivers the measurement the bus thread stored since the last call.
    void update() override;

    static IntegralFrame decode(const uint8_t b[FRAME_LEN]);
    // The bus thread's read (public for the tests' fake bus).
    void timer();

private:
    bool scan_buses();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    HK_OpticalFlow::OpticalFlow_state _pending = {};
    bool _have_pending = false;
};
