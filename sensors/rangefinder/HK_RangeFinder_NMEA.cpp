#include "sensors/rangefinder/HK_RangeFinder_NMEA.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// A depth above this (single-precision epsilon below 0) is a reading.
constexpr float NEGATIVE_M = -1.1920929e-7f;
} // namespace

bool HK_RangeFinder_NMEA::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    float sum_m = 0.0f;
    uint16_t count = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            const uint8_t c = buf[k];
            float depth_m;
            if (decode(char(c), depth_m)) {
                sum_m += depth_m;
                count++;
            }
        }
    }
    if (count == 0) {
        return false;
    }
    distance_m = sum_m / float(count);
    return true;
}

bool HK_RangeFinder_NMEA::get_temp(float &temp_c) const
{
    if (!_temp_valid || HK_HAL::millis() - _temp_ms > read_timeout_ms()) {
        return false;
    }
    temp_c = _temp_c;
    return true;
}

int16_t HK_RangeFinder_NMEA::hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return int16_t(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return int16_t(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return int16_t(c - 'a' + 10);
    }
    return -1;
}

bool HK_RangeFinder_NMEA::decode(char c, float &depth_m)
{
    switch (c) {
    case '$':
        _term_number = 0;
        _term_offset = 0;
        _checksum = 0;
        _term_is_checksum = false;
        _sentence_done = false;
        _sentence = Sentence::UNKNOWN;
        _value = -1.0f;
        return false;
    case ',':
        _checksum ^= uint8_t(c);
        // ',' also ends a term
        [[fallthrough]];
    case '\r':
    case '\n':
    case '*': {
        if (_sentence_done) {
            return false;
        }
        bool complete = false;
        if (_term_offset < sizeof(_term)) {
            _term[_term_offset] = 0;
            complete = decode_latest_term(depth_m);
        }
        if (c == '*') {
            _term_is_checksum = true;
        }
        _term_number++;
        _term_offset = 0;
        return complete;
    }
    default:
        if (_sentence_done) {
            return false;
        }
        if (_term_offset < TERM_MAX) {
            _term[_term_offset++] = c;
        }
        if (!_term_is_checksum) {
            _checksum ^= uint8_t(c);
        }
        return false;
    }
}

bool HK_RangeFinder_NMEA::decode_latest_term(float &depth_m)
{
    if (_term_is_checksum) {
        _sentence_done = true;
        const int16_t hi = hex_digit(_term[0]);
        const int16_t lo = _term_offset >= 2 ? hex_digit(_term[1]) : -1;
        if (hi < 0 || lo < 0 || uint8_t(hi << 4 | lo) != _checksum) {
            return false;
        }
        if (_sentence == Sentence::MTW) {
            if (std::isfinite(_value)) {
                _temp_c = _value;
                _temp_ms = HK_HAL::millis();
                _temp_valid = true;
            }
            return false;
        }
        if (_sentence == Sentence::UNKNOWN || !std::isfinite(_value) || _value <= NEGATIVE_M) {
            return false;
        }
        depth_m = _value;
        return true;
    }
    if (_term_number == 0) {
        // Two upper-case letters of the talker, then the sentence's name.
        if (_term_offset < 3 || _term[0] < 'A' || _term[0] > 'Z' || _term[1] < 'A' ||
            _term[1] > 'Z') {
            _sentence_done = true;
            return false;
        }
        const char *name = &_term[2];
        if (strcmp(name, "DBT") == 0) {
            _sentence = Sentence::DBT;
        } else if (strcmp(name, "DPT") == 0) {
            _sentence = Sentence::DPT;
        } else if (strcmp(name, "MTW") == 0) {
            _sentence = Sentence::MTW;
        } else if (strcmp(name, "ED") == 0) {
            _sentence = Sentence::ED;
        } else {
            _sentence = Sentence::UNKNOWN;
            _sentence_done = true;
        }
        return false;
    }
    const uint8_t value_term = _sentence == Sentence::DBT   ? 3
                               : _sentence == Sentence::ED  ? 4
                               : _sentence == Sentence::DPT ? 1
                               : _sentence == Sentence::MTW ? 1
                                                            : 0;
    // An empty field (a sounder that lost the bottom) leaves no value, not 0 m.
    if (value_term != 0 && _term_number == value_term && _term_offset > 0) {
        _value = strtof(_term, nullptr);
    }
    return false;
}
