#pragma once
// HK_RangeFinder_NMEA: NMEA 0183 depth sounders on a serial port (TYPE 17).
// Sentences "$ttDBT" (depth in term 3, metres), "$ttDPT" (term 1), "$ttED"
// (term 4) give a depth; "$ttMTW" (term 1) the water temperature in °C.
// A sentence counts only when its two-digit XOR checksum after '*'
// matches. get_reading averages the depths of the sentences completed in
// the call; get_temp gives the last temperature while it is younger than
// the read timeout (3000 ms). Sounders report about once a second.
//
// Context: main thread (front-end update).

#include "core/common/HK_NMEAFramer.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_NMEA : public HK_RangeFinder_Backend_Serial {
public:
    using HK_RangeFinder_Backend_Serial::HK_RangeFinder_Backend_Serial;

    bool get_temp(float &temp_c) const override;

    // Feeds one character; true when it completed a good depth sentence,
    // whose depth is then in depth_m. Exposed for the parser tests.
    bool decode(char c, float &depth_m);

protected:
    bool get_reading(float &distance_m) override;
    uint16_t read_timeout_ms() const override { return 3000; }
    MavType _get_mav_distance_sensor_type() const override { return MavType::ULTRASOUND; }

private:
    enum class Sentence : uint8_t { UNKNOWN, DBT, DPT, MTW, ED };

    void decode_term();
    bool sentence_reading(float &depth_m);

    HK_NMEAFramer _framer;
    Sentence _sentence = Sentence::UNKNOWN;
    float _value = -1.0f;
    float _temp_c = 0.0f;
    uint32_t _temp_ms = 0;
    bool _temp_valid = false;
};
