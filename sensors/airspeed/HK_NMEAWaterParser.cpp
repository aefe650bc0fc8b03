/*
 * Turns a speed log's characters into water speed or temperature. decode() feeds each character to
 * the framer and reacts to its events; decode_term() takes the sentence type from term 0 and one
 * value from a later term. Term 0 must come first, since its type decides which later term is
 * read.
 */
#include "sensors/airspeed/HK_NMEAWaterParser.hpp"

#include <cstring>

namespace {

// A decimal number ("-12.5"); parsing stops at the first other character,
// an empty text is 0.
float parse_decimal(const char *s)
{
    bool negative = false;
    if (*s == '-' || *s == '+') {
        negative = *s == '-';
        s++;
    }
    float value = 0.0f;
    while (*s >= '0' && *s <= '9') {
        value = value * 10.0f + float(*s - '0');
        s++;
    }
    if (*s == '.') {
        s++;
        float scale = 0.1f;
        while (*s >= '0' && *s <= '9') {
            // "12.5" gives 12 here, then adds 5 * 0.1.
            value += float(*s - '0') * scale;
            scale *= 0.1f;
            s++;
        }
    }
    return negative ? -value : value;
}

bool is_capital(char c)
{
    return c >= 'A' && c <= 'Z';
}

} // namespace

bool HK_NMEAWaterParser::decode(char c)
{
    switch (_framer.decode(c)) {
    case HK_NMEAFramer::Event::START:
        // A sentence's values are its own.
        _speed_m_s = 0.0f;
        _temperature_c = 0.0f;
        return false;
    case HK_NMEAFramer::Event::TERM:
        decode_term();
        return false;
    case HK_NMEAFramer::Event::SENTENCE:
        return true;
    case HK_NMEAFramer::Event::NONE:
        break;
    }
    return false;
}

void HK_NMEAWaterParser::decode_term()
{
    const char *term = _framer.term();
    if (_framer.term_number() == 0) {
        // An empty or one-letter term fails at its terminator, so &term[2] below stays inside the
        // text.
        if (!is_capital(term[0]) || !is_capital(term[1])) {
            _framer.drop_sentence();
        } else if (strcmp(&term[2], "MTW") == 0) {
            _sentence = Sentence::MTW;
        } else if (strcmp(&term[2], "VHW") == 0) {
            _sentence = Sentence::VHW;
        } else {
            _framer.drop_sentence();
        }
        return;
    }
    if (_sentence == Sentence::MTW && _framer.term_number() == 1) {
        _temperature_c = parse_decimal(term);
    } else if (_sentence == Sentence::VHW && _framer.term_number() == 7) {
        // 18 km/h becomes 5 m/s.
        _speed_m_s = parse_decimal(term) * KMH_TO_M_S;
    }
}
