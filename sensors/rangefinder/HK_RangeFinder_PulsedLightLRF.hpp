#pragma once
// HK_RangeFinder_PulsedLightLRF: the LidarLite laser rangefinders on I2C at
// 0x62 (TYPE 3: the variant read from the version registers; 15: the
// second hardware generation; 21: the high-performance v3). Initialisation
// writes the variant's settings into the device's checked-register list;
// the bus thread then runs a 20 ms acquire/collect cycle, reading the
// distance (cm, big-endian) from 0x8F. A reading counts only within 99 cm
// of the previous raw value, which rejects the sensor's single wild
// readings (so the very first one above 99 cm is never used).
//
// The bus thread never writes the state record: it leaves a reading (or
// a failed read) under the backend semaphore and update() applies it on
// the main thread, so readers never see a distance of one reading with
// the status or time of another.
//
// Context: detect at start-up (main thread, bus semaphore held); timer on
// the bus thread; update on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_PulsedLightLRF : public HK_RangeFinder_Backend {
public:
    static constexpr uint8_t ADDRESS = 0x62;
    static constexpr uint32_t PERIOD_US = 20000;
    // Largest step between two raw readings that is believed, cm.
    static constexpr uint16_t MAX_STEP_CM = 99;

    // Builds and initialises the driver of TYPE type on dev; null (and the
    // device freed) when the sensor does not answer as a LidarLite.
    static HK_RangeFinder_Backend *detect(RangeFinder::RangeFinder_State &state,
                                          HK_RangeFinder_Params &params,
                                          HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev,
                                          RangeFinder::Type type);

    void update() override;

    bool v2_hardware() const { return _v2_hardware; }
    bool v3hp_hardware() const { return _v3hp_hardware; }

    // One pass of the bus thread's cycle (public for tests, which drive
    // the cycle themselves).
    void timer();

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    enum class Phase : uint8_t { Acquire, Collect };

    HK_RangeFinder_PulsedLightLRF(RangeFinder::RangeFinder_State &state,
                                  HK_RangeFinder_Params &params,
                                  HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev, RangeFinder::Type type);
    bool init();
    bool lidar_transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len);
    bool write_setting(uint8_t reg, uint8_t value);
    void collect();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    bool _v2_hardware = false;
    bool _v3hp_hardware = false;
    Phase _phase = Phase::Collect;
    uint16_t _last_raw_cm = 0;

    // Handed over under the semaphore.
    struct Pending {
        bool have_reading; // a new accepted reading
        bool failed;       // a failed read since the last update
        uint16_t distance_cm;
        uint32_t time_ms;
    };
    Pending _pending{};
};
