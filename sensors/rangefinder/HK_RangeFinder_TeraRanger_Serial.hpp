#pragma once
// HK_RangeFinder_TeraRanger_Serial: TeraRanger Evo sensors on a serial
// port (TYPE 35). Each 5-byte frame is
//
//   'T' (0x54) | distance mm, uint16 BE | status | CRC-8 (poly 0x07) of bytes 0-3
//
// A frame is out of range when its distance is 30000 mm or more, is 1 (the
// sensor's "too far"), or its status's low five bits are not all zero. A
// call with only out-of-range frames reports max(MAX_CM + 1000, 3000) cm.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_TeraRanger_Serial : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;
    static constexpr uint8_t FRAME_LEN = 5;

protected:
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    uint8_t _frame[FRAME_LEN] = {};
    uint8_t _count = 0;
};
