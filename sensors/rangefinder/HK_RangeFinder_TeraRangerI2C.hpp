#pragma once
// HK_RangeFinder_TeraRangerI2C: TeraRanger Evo sensors on I2C (TYPE 14),
// at address ADDR (created only when ADDR is set). Register 0x01 reads
// 0xA1 (the sensor's identity); writing the byte 0x00 triggers a
// measurement, read back as three bytes: distance mm (BE) and the CRC-8
// (poly 0x07) of those two bytes. Raw 0 is "too close" (0 m); 1 and 0xFFFF
// are "too far" (MAX_CM + 100 cm). The bus thread collects and triggers
// every 10 ms and hands readings over under the backend semaphore; none
// for 200 ms: no data.
//
// Context: detect at start-up (main thread, bus semaphore held, one 70 ms
// wait); timer on the bus thread; update on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_TeraRangerI2C : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t PERIOD_US = 10000;
    static constexpr uint32_t TIMEOUT_MS = 200;

    static HK_RangeFinder_Backend *detect(RangeFinder::RangeFinder_State &state,
                                          HK_RangeFinder_Params &params,
                                          HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);

    void update() override;

    // The distance of a raw value, cm (the special codes mapped).
    uint16_t process_raw(uint16_t raw_mm) const;

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    HK_RangeFinder_TeraRangerI2C(RangeFinder::RangeFinder_State &state,
                                 HK_RangeFinder_Params &params,
                                 HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);
    bool init();
    bool trigger();
    bool collect(uint16_t &raw_mm);
    void timer();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
};
