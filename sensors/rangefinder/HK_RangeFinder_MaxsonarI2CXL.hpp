#pragma once
// HK_RangeFinder_MaxsonarI2CXL: the MaxBotix I2CXL-MaxSonar sonars (TYPE
// 2), at address ADDR or 0x70. The range command is the single byte 0x51;
// about 100 ms later two bytes give the range in cm, high byte first. The
// bus thread reads and commands the next range every 100 ms and hands the
// value over under the backend semaphore; update() applies it. No new
// value for 300 ms: no data.
//
// Context: detect and init at start-up (main thread, bus semaphore held
// around the probe); timer on the bus thread; update on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_MaxsonarI2CXL : public HK_RangeFinder_Backend {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x70;
    static constexpr uint32_t PERIOD_US = 100000;
    static constexpr uint32_t TIMEOUT_MS = 300;

    // The driver on dev when a sensor answers, else null (dev is freed).
    static HK_RangeFinder_Backend *detect(RangeFinder::RangeFinder_State &state,
                                          HK_RangeFinder_Params &params,
                                          HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);

    void update() override;

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::ULTRASOUND; }

private:
    HK_RangeFinder_MaxsonarI2CXL(RangeFinder::RangeFinder_State &state,
                                 HK_RangeFinder_Params &params,
                                 HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);
    bool init();
    bool start_reading();
    bool get_reading(uint16_t &cm);
    void timer();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    // Handed over under the semaphore.
    uint16_t _distance_cm = 0;
    uint32_t _reading_ms = 0; // when the bus thread read it
    bool _new_data = false;
};
