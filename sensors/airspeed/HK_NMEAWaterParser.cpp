#include "sensors/airspeed/HK_NMEAWaterParser.hpp"

#include <cstring>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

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
    switch (c) {
    case '$':
        _term_number = 0;
        _term_offset = 0;
        _checksum = 0;
        _term_is_checksum = false;
        _sentence_done = false;
        _sentence_valid = true;
        // A sentence's values are its own.
        _speed_m_s = 0.0f;
        _temperature_c = 0.0f;
        return false;
    case ',':
        _checksum ^= uint8_t(c);
        // fall through
    case '\r':
    case '\n':
    case '*': {
        if (_sentence_done || !_sentence_valid) {
            return false;
        }
        _term[_term_offset] = 0;
        const bool complete = decode_latest_term();
        _term_offset = 0;
        _term_number++;
        _term_is_checksum = c == '*';
        return complete;
    }
    default:
        if (_term_offset < TERM_MAX_CHARS) {
            _term[_term_offset++] = c;
        }
        if (!_term_is_checksum) {
            _checksum ^= uint8_t(c);
        }
        return false;
    }
}

bool HK_NMEAWaterParser::decode_latest_term()
{
    if (_term_is_checksum) {
        _sentence_done = true;
        const int hi = hex_value(_term[0]);
        const int lo = hi >= 0 ? hex_value(_term[1]) : -1;
        return lo >= 0 && _term[2] == 0 && uint8_t(hi * 16 + lo) == _checksum;
    }
    if (_term_number == 0) {
        if (!is_capital(_term[0]) || !is_capital(_term[1])) {
            _sentence_valid = false;
        } else if (strcmp(&_term[2], "MTW") == 0) {
            _sentence = Sentence::MTW;
        } else if (strcmp(&_term[2], "VHW") == 0) {
            _sentence = Sentence::VHW;
        } else {
            _sentence_valid = false;
        }
        return false;
    }
    if (_sentence == Sentence::MTW && _term_number == 1) {
        _temperature_c = parse_decimal(_term);
    } else if (_sentence == Sentence::VHW && _term_number == 7) {
        _speed_m_s = parse_decimal(_term) * KMH_TO_M_S;
    }
    return false;
}
