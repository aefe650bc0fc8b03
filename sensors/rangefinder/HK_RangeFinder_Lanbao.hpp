#pragma once
// HK_RangeFinder_Lanbao: the Lanbao CRM/PSK radar on a serial port at
// 115200 baud (TYPE 26). Each 6-byte frame is
//
//   0xA5 0x5A | distance mm, uint16 BE | Modbus CRC, low byte first
//
// (the CRC covers bytes 0-3). A call yields the mean distance, and only
// when it is 6 m or less: beyond that the radar's readings are not used.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_Lanbao : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;
    static constexpr uint8_t FRAME_LEN = 6;

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::RADAR; }

private:
    uint8_t _frame[FRAME_LEN] = {};
    uint8_t _count = 0;
};
