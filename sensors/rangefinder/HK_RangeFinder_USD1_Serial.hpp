#pragma once
// HK_RangeFinder_USD1_Serial: the Aerotenna US-D1 radar on a serial port
// at 115200 baud (TYPE 11). Two protocol versions, told apart once from
// the first bytes before any reading:
//   version 0: 3-byte frames 'H' | b1 | b2, distance
//              ((b2 & 0x7F) * 128 + (b1 & 0x7F)) * 2.5 cm; recognised by
//              'H', two bytes, and 'H' again at the fourth byte;
//   version 1: 6-byte frames 0xFE | version | b2 | b3 | b4 | sum, with sum
//              the low byte of b1 + b2 + b3 + b4 and distance b2 | b3 << 8
//              cm; recognised by 0xFE and a version byte with bit 7 clear
//              that is not 'H'.
// A header byte inside a frame is data.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_USD1_Serial : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;

    // -1 not known yet, else 0 or 1.
    int8_t version() const { return _version; }

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    uint16_t rx_bufsize() const override { return 128; }
    uint16_t tx_bufsize() const override { return 128; }
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::RADAR; }

private:
    static constexpr uint8_t FRAME_MAX = 6;
    // Looks at one byte for the version; true once it is known.
    bool detect_version(uint8_t c);

    uint8_t _frame[FRAME_MAX] = {};
    uint8_t _count = 0;
    uint8_t _detect[4] = {};
    uint8_t _detect_len = 0;
    int8_t _version = -1;
};
