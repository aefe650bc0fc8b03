#pragma once
// HK_RangeFinder_GYUS42v2: the GY-US42 v2 sonar module on a serial port
// at 9600 baud (TYPE 31). Its 7-byte frame is
//
//   'Z' (0x5A) | 3 bytes | distance cm, uint16 BE | sum8 of bytes 0-5
//
// One frame per call: a good frame gives its distance; a frame with a bad
// sum is dropped and the buffer moves on to the next 'Z' in it.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_GYUS42v2 : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;
    static constexpr uint8_t FRAME_LEN = 7;

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 9600; }
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::ULTRASOUND; }

private:
    // Drops bytes up to the next 'Z' after the first (all when none).
    void shift_to_next_header();

    uint8_t _buf[FRAME_LEN] = {};
    uint8_t _len = 0;
};
