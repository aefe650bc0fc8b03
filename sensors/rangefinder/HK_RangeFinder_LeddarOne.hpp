#pragma once
// HK_RangeFinder_LeddarOne: the LeddarTech LeddarOne on a serial port
// (TYPE 12), Modbus RTU at address 1. Each cycle sends the request
// 01 04 00 14 00 0A 30 09 (read input registers 20-29) and reads the
// 25-byte reply: address, function 4, byte count, 20 bytes of registers,
// Modbus CRC (low byte first) over bytes 0-22. The number of detections
// is byte 10 (1..3); detection k's distance is BE mm at bytes 11 + 4k,
// 12 + 4k; the reading is their mean. A reply that is short, long, bad or
// without detections restarts the cycle; 200 ms without an answer asks
// again.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_LeddarOne : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;
    static constexpr uint8_t REPLY_LEN = 25;

    // 0 flush, 1 send the request, 2 wait for the first bytes, 3 collect.
    enum class State : uint8_t { INIT = 0, SEND_REQUEST = 1, WAIT_RESPONSE = 2, RESPONSE = 3 };
    State state() const { return _state_machine; }

protected:
    bool get_reading(float &distance_m) override;
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    // The reading of a complete reply; false when it is not a good one.
    bool parse_reply(float &distance_m) const;
    void restart();

    State _state_machine = State::INIT;
    uint8_t _buf[REPLY_LEN] = {};
    uint8_t _len = 0;
    uint32_t _last_sending_ms = 0;
    uint32_t _last_available_ms = 0;
};
