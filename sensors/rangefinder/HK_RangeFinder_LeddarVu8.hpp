#pragma once
// HK_RangeFinder_LeddarVu8: the LeddarTech Vu8 on a serial port at 115200
// baud (TYPE 29), Modbus RTU at address ADDR (1 when ADDR is 0). The
// driver asks for the eight segments' distances (function 4, read input
// registers 16-23) and reads the reply:
//
//   addr | 0x04 | 0x10 | 8 x distance cm, uint16 BE | CRC low | CRC high
//
// (Modbus CRC over the 19 bytes before it). A reply's reading is its
// shortest non-zero distance; all zero means no target (out of range:
// max(MAX_CM + 100, 18500) cm when only such replies came). The request
// goes out again after every reply, and when both the last reply and the
// last request are more than 200 ms old. Read timeout 500 ms.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_LeddarVu8 : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;
    static constexpr uint8_t SEGMENTS = 8;
    static constexpr uint8_t REPLY_LEN = 3 + 2 * SEGMENTS + 2;

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    uint16_t read_timeout_ms() const override { return 500; }
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    uint8_t modbus_address() const;
    void request_distances();
    // One byte of a reply; true when it completed one with a good CRC.
    bool parse_byte(uint8_t c);

    uint8_t _reply[REPLY_LEN] = {};
    uint8_t _count = 0;
    uint32_t _last_request_ms = 0;
    uint32_t _last_reply_ms = 0;
    bool _requested = false;
};
