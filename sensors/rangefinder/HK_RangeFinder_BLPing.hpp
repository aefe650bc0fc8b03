#pragma once
// HK_RangeFinder_BLPing: the Blue Robotics Ping echo sounder on a serial
// port at the port's baud (TYPE 23). Messages are framed
//
//   'B' 'R' | payload length u16 LE | message id u16 LE | source id |
//   destination id | payload | sum of all preceding bytes, u16 LE
//
// The driver asks the sensor to stream "distance_simple" (1211: distance
// mm u32 LE, confidence %) whenever it has no data, at most once a read
// timeout (1000 ms); each update averages the streamed distances. The
// signal quality is the last confidence while the reading is good.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_BLPing : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;

    static constexpr uint16_t MSG_SET_PING_INTERVAL = 1004; // u16 ms
    static constexpr uint16_t MSG_GENERAL_REQUEST = 1400;   // u16 id to stream
    static constexpr uint16_t MSG_DISTANCE_SIMPLE = 1211;
    static constexpr uint16_t PING_INTERVAL_MS = 50;
    static constexpr uint16_t TIMEOUT_MS = 1000;
    // Payload bytes kept of a message (the rest is summed, not stored).
    static constexpr uint8_t PAYLOAD_KEPT = 20;

    // Requests the stream when there is no data, then reads as every
    // serial driver does.
    void update() override;

    // Feeds one received byte; the id of the message it completed with a
    // good checksum, else 0.
    uint16_t parse_byte(uint8_t b);

protected:
    bool get_reading(float &distance_m) override;
    int8_t get_signal_quality_pct() const override { return _confidence_pct; }
    uint16_t read_timeout_ms() const override { return TIMEOUT_MS; }
    MavType _get_mav_distance_sensor_type() const override { return MavType::ULTRASOUND; }

private:
    enum class Step : uint8_t { Sync1, Sync2, Len1, Len2, Id1, Id2, Src, Dst, Payload, Sum1, Sum2 };
    void send_message(uint16_t id, uint16_t value);
    void init_sensor();

    Step _step = Step::Sync1;
    uint16_t _len = 0;
    uint16_t _id = 0;
    uint16_t _received = 0;
    uint16_t _sum = 0;
    uint16_t _expected_sum = 0;
    uint8_t _payload[PAYLOAD_KEPT] = {};
    int8_t _confidence_pct = -1;
    uint32_t _last_init_ms = 0;
    bool _init_sent = false;
};
