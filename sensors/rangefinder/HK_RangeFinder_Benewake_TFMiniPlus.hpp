#pragma once
// HK_RangeFinder_Benewake_TFMiniPlus: the Benewake TFmini-Plus lidar on
// I2C (TYPE 25), at address ADDR or 0x10. Commands are frames
// 0x5A | length | id | payload | sum8 of the bytes before it. At start-up
// the driver reads the firmware version (id 0x01; firmware up to 2.0.2 is
// refused with "TFMini: FW ver %u.%u.%u (need>=2.0.3)" to the ground
// station), sets the output it reads (ids 0x05, 0x03, 0x07), saves (0x11)
// and triggers (0x04). Every 20 ms the bus thread asks for a data frame
// (5A 05 00 07 66) and reads 11 bytes: 0x59 0x59, distance cm LE,
// strength LE, four bytes, sum8 of bytes 0-9. A strength below 100 or of
// 65535, or a distance above 1200 cm, means no target: max(MAX_CM + 100,
// 1200) cm; other distances are limited to 10..1200 cm. Readings are
// averaged until update() takes them; none for 200 ms: no data.
//
// Context: detect at start-up (main thread, holding the bus semaphore,
// 100 ms waits between the commands); timer on the bus thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_Benewake_TFMiniPlus : public HK_RangeFinder_Backend {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x10;
    static constexpr uint32_t PERIOD_US = 20000;
    static constexpr uint32_t TIMEOUT_MS = 200;

    static HK_RangeFinder_Backend *detect(RangeFinder::RangeFinder_State &state,
                                          HK_RangeFinder_Params &params,
                                          HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);

    void update() override;

    // The distance a data frame's values give, cm (the no-target rule).
    uint16_t process_raw(uint16_t distance_cm, uint16_t strength) const;

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    HK_RangeFinder_Benewake_TFMiniPlus(RangeFinder::RangeFinder_State &state,
                                       HK_RangeFinder_Params &params,
                                       HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);
    bool init();
    bool check_version();
    bool configure();
    void timer();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
};
