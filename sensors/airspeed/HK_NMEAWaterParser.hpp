#pragma once
// HK_NMEAWaterParser: the sentence parser of a boat's speed log (NMEA
// 0183): VHW (speed through the water, term 7 in km/h, converted to m/s)
// and MTW (water temperature, term 1 in °C), from any talker whose id is
// two capital letters. Each sentence's values are its own: they are
// cleared at its '$' and count only when its checksum is good.
//
// No allocation, no state outside the object; any byte sequence is safe.
// Context: the caller's (HK_Airspeed_NMEA: main thread).

#include "core/common/HK_NMEAFramer.hpp"

#include <cstdint>

class HK_NMEAWaterParser {
public:
    static constexpr float KMH_TO_M_S = 0.2777778f;

    enum class Sentence : uint8_t { MTW, VHW };

    // One character; true when it completed a sentence with a good
    // checksum, whose type and values are then readable.
    bool decode(char c);
    Sentence sentence_type() const { return _sentence; }
    float speed_m_s() const { return _speed_m_s; }
    float temperature_c() const { return _temperature_c; }

private:
    void decode_term();

    HK_NMEAFramer _framer;
    Sentence _sentence = Sentence::MTW;
    float _speed_m_s = 0.0f;
    float _temperature_c = 0.0f;
};
