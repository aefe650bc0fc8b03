#pragma once
// HK_MWVParser: the sentence parser of an NMEA 0183 wind sensor: MWV
// (wind angle and speed) from any talker whose id is two capital
// letters. A sentence counts only when terms 1 to 5 all arrived and
// passed: an angle 0..360 degrees, reference R (relative), a speed with
// its unit (K km/h, N knots, else m/s) of 0..100 m/s, status A; and its
// checksum is good.
//
// No allocation; any byte sequence is safe. Context: the caller's.

#include "core/common/HK_NMEAFramer.hpp"

#include <cstdint>

class HK_MWVParser {
public:
    static constexpr float KMH_TO_M_S = 0.2777778f;
    static constexpr float KNOTS_TO_M_S = 0.5144445f;

    // One character; true when it completed a good sentence, whose angle
    // (degrees) and speed (m/s) are then readable.
    bool decode(char c);
    float angle_deg() const { return _angle_deg; }
    float speed_m_s() const { return _speed_m_s; }

private:
    void decode_term();

    HK_NMEAFramer _framer;
    bool _sentence_valid = false;
    // Terms 1 (angle), 2 (reference), 3-4 (speed and unit), 5 (status)
    // that arrived and passed, bit n for term n.
    uint8_t _terms_passed = 0;
    float _angle_deg = -1.0f;
    float _speed_m_s = -1.0f;
};
