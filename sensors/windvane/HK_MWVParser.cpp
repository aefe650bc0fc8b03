/*
 * Decodes wind sentences one character at a time. The framer splits the stream into events: a
 * start clears the results, each finished term goes to decode_term(), and the end of a sentence
 * reports success only if the header matched and all five term bits are set. Angle and speed are
 * written while the sentence is still arriving, so they are meaningful only right after decode()
 * returns true.
 */
#include "sensors/windvane/HK_MWVParser.hpp"

#include <cfloat>
#include <cstring>

namespace {

// Terms 1 to 5 all passed.
constexpr uint8_t ALL_TERMS = 0x3E;
constexpr float MAX_SPEED_M_S = 100.0f;
constexpr float MAX_ANGLE_DEG = 360.0f;

// A decimal number; false for an empty text or one with other characters.
bool parse_decimal(const char *s, float &out)
{
    bool negative = false;
    if (*s == '-' || *s == '+') {
        negative = *s == '-';
        s++;
    }
    bool digits = false;
    float value = 0.0f;
    while (*s >= '0' && *s <= '9') {
        value = value * 10.0f + float(*s - '0');
        digits = true;
        s++;
    }
    if (*s == '.') {
        s++;
        float scale = 0.1f;
        while (*s >= '0' && *s <= '9') {
            // Each further digit weighs a tenth of the one before: "12.5" gives 12 + 5 * 0.1.
            value += float(*s - '0') * scale;
            scale *= 0.1f;
            digits = true;
            s++;
        }
    }
    // Rejects a lone sign or point, and text left after the number such as "12x"; out then stays
    // untouched.
    if (!digits || *s != 0) {
        return false;
    }
    out = negative ? -value : value;
    return true;
}

bool is_capital(char c)
{
    return c >= 'A' && c <= 'Z';
}

} // namespace

bool HK_MWVParser::decode(char c)
{
    switch (_framer.decode(c)) {
    case HK_NMEAFramer::Event::START:
        _sentence_valid = false;
        _terms_passed = 0;
        _angle_deg = -1.0f;
        _speed_m_s = -1.0f;
        return false;
    case HK_NMEAFramer::Event::TERM:
        decode_term();
        return false;
    case HK_NMEAFramer::Event::SENTENCE:
        return _sentence_valid && _terms_passed == ALL_TERMS;
    case HK_NMEAFramer::Event::NONE:
        break;
    }
    return false;
}

void HK_MWVParser::decode_term()
{
    const char *term = _framer.term();
    float v = 0.0f;
    switch (_framer.term_number()) {
    case 0:
        // The checks run left to right and stop at the first failure, so a term shorter than two
        // characters is never read past its end.
        _sentence_valid =
            is_capital(term[0]) && is_capital(term[1]) && strcmp(&term[2], "MWV") == 0;
        break;
    case 1:
        // The lower bound lets 0 and "-0" pass.
        if (parse_decimal(term, v) && v > -FLT_EPSILON && v <= MAX_ANGLE_DEG) {
            _angle_deg = v;
            _terms_passed |= 1U << 1;
        }
        break;
    case 2:
        if (term[0] == 'R') {
            _terms_passed |= 1U << 2;
        }
        break;
    case 3:
        if (parse_decimal(term, v)) {
            _speed_m_s = v;
            _terms_passed |= 1U << 3;
        }
        break;
    case 4:
        // The unit rescales the speed of term 3, so without a valid speed there is nothing to
        // convert.
        if ((_terms_passed & (1U << 3)) == 0) {
            break;
        }
        if (term[0] == 'K') {
            // Converted in place: 36 km/h becomes 36 * 0.2777778 = 10 m/s.
            _speed_m_s *= KMH_TO_M_S;
        } else if (term[0] == 'N') {
            _speed_m_s *= KNOTS_TO_M_S;
        }
        // Checked after the conversion, so the limit holds in m/s: 200 knots is about 102.9 m/s
        // and fails.
        if (_speed_m_s > -FLT_EPSILON && _speed_m_s <= MAX_SPEED_M_S) {
            _terms_passed |= 1U << 4;
        }
        break;
    case 5:
        if (term[0] == 'A') {
            _terms_passed |= 1U << 5;
        }
        break;
    default:
        break;
    }
}
