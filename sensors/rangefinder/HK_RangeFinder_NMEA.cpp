/*
 * Extracts water depth and temperature from NMEA sentences arriving byte by byte. The framer
 * splits the stream into events; decode_term picks the sentence type and its value field, and
 * sentence_reading uses them only once the sentence is complete. Depths are averaged per call by
 * get_reading, while a temperature is stored for get_temp.
 */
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
            // depth_m is set only when decode returns true, so it must not be read otherwise.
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
    // The flag covers the time before the first temperature, when the stored time means nothing.
    // Reading does not use the value up.
    if (!_temp_valid || HK_HAL::millis() - _temp_ms > read_timeout_ms()) {
        return false;
    }
    temp_c = _temp_c;
    return true;
}

bool HK_RangeFinder_NMEA::decode(char c, float &depth_m)
{
    switch (_framer.decode(c)) {
    case HK_NMEAFramer::Event::START:
        // Clears what the previous sentence left, so its type or value cannot pass into this one.
        _sentence = Sentence::UNKNOWN;
        _value = -1.0f;
        return false;
    case HK_NMEAFramer::Event::TERM:
        decode_term();
        return false;
    case HK_NMEAFramer::Event::SENTENCE:
        return sentence_reading(depth_m);
    case HK_NMEAFramer::Event::NONE:
        break;
    }
    return false;
}

bool HK_RangeFinder_NMEA::sentence_reading(float &depth_m)
{
    // Handled ahead of the depth check because a temperature may be below zero. It returns false
    // so that it never enters the depth average.
    if (_sentence == Sentence::MTW) {
        if (std::isfinite(_value)) {
            _temp_c = _value;
            _temp_ms = HK_HAL::millis();
            _temp_valid = true;
        }
        return false;
    }
    // The -1 set at the start fails this test, so a depth sentence whose field was empty gives no
    // reading, while a depth of 0.0 passes. strtof also accepts "nan" and "inf", hence the finite
    // check.
    if (_sentence == Sentence::UNKNOWN || !std::isfinite(_value) || _value <= NEGATIVE_M) {
        return false;
    }
    depth_m = _value;
    return true;
}

void HK_RangeFinder_NMEA::decode_term()
{
    const char *term = _framer.term();
    const uint8_t term_number = _framer.term_number();
    if (term_number == 0) {
        // Two upper-case letters of the talker, then the sentence's name.
        if (_framer.term_length() < 3 || term[0] < 'A' || term[0] > 'Z' || term[1] < 'A' ||
            term[1] > 'Z') {
            _framer.drop_sentence();
            return;
        }
        const char *name = &term[2];
        if (strcmp(name, "DBT") == 0) {
            _sentence = Sentence::DBT;
        } else if (strcmp(name, "DPT") == 0) {
            _sentence = Sentence::DPT;
        } else if (strcmp(name, "MTW") == 0) {
            _sentence = Sentence::MTW;
        } else if (strcmp(name, "ED") == 0) {
            _sentence = Sentence::ED;
        } else {
            // Dropping the sentence spares the parsing of fields nobody uses.
            _sentence = Sentence::UNKNOWN;
            _framer.drop_sentence();
        }
        return;
    }
    // For "$SDDBT,12.3,f,3.75,M" the third term gives 3.75 m; the feet in the first are passed
    // over. 0 means no value field.
    const uint8_t value_term = _sentence == Sentence::DBT   ? 3
                               : _sentence == Sentence::ED  ? 4
                               : _sentence == Sentence::DPT ? 1
                               : _sentence == Sentence::MTW ? 1
                                                            : 0;
    // An empty field (a sounder that lost the bottom) leaves no value, not 0 m.
    if (value_term != 0 && term_number == value_term && _framer.term_length() > 0) {
        _value = strtof(term, nullptr);
    }
}
