#pragma once
// HK_RangeFinder_LightWareSerial: LightWare lidars on a serial port
// (TYPE 8). The sensor answers either in text (metres as "12.34\r") or in
// two bytes per reading (a high byte with bit 7 set, then a low byte
// without: ((high & 0x7F) << 7) | low cm). Both parsers run on every byte
// until one has produced more than 10 valid readings; that one is kept.
// Each update asks for a reading with 'd'; "www\r\n" (wakes a sensor that
// is in its menu) goes out at the first call and whenever both the last
// "www" and the last reading are more than 1000 ms old.
//
// A reading greater than MAX_CM + 99 cm that equals one of the sensors'
// lost-signal distances (130, 160, 230, 250 m) is out of range; a call with
// only out-of-range readings reports min(max(MAX_CM + 100, 10000), 65535) cm
// with signal quality 0; valid readings have quality 100.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_LightWareSerial : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;

    // 0 undecided, 1 text, 2 two-byte.
    enum class Protocol : uint8_t { UNKNOWN = 0, ASCII = 1, BINARY = 2 };
    Protocol protocol() const { return _protocol; }

protected:
    bool get_reading(float &distance_m) override;
    int8_t get_signal_quality_pct() const override { return _no_signal ? 0 : 100; }
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    static constexpr uint8_t LINE_MAX = 10;
    static constexpr uint8_t PROTOCOL_CHOICE_COUNT = 10;
    bool is_lost_signal_distance(int32_t distance_cm) const;
    void send_request();

    char _linebuf[LINE_MAX + 1] = {};
    uint8_t _linebuf_len = 0;
    uint8_t _high_byte = 0;
    bool _high_byte_received = false;
    Protocol _protocol = Protocol::UNKNOWN;
    uint8_t _valid_count_ascii = 0;
    uint8_t _valid_count_binary = 0;
    uint32_t _last_init_ms = 0;
    bool _init_sent = false;
    bool _no_signal = false;
};
