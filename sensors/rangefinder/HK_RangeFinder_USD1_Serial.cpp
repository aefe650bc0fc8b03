/*
 * Finds out which of two frame formats the radar sends, then averages the distances of the frames
 * read in one call. get_reading feeds bytes to detect_version until _version is set, which happens
 * once, and then assembles frames of that version. The detection and frame buffers persist between
 * calls, so neither step has to finish within one update.
 */
#include "sensors/rangefinder/HK_RangeFinder_USD1_Serial.hpp"

namespace {
constexpr uint8_t HEADER_V0 = 'H';
constexpr uint8_t HEADER_V1 = 0xFE;
constexpr uint8_t FRAME_LEN_V0 = 3;
constexpr uint8_t FRAME_LEN_V1 = 6;
// Version 0 counts in steps of 2.5 cm.
constexpr float V0_STEP_CM = 2.5f;
} // namespace

// Bytes known to belong to a frame are copied to _frame with _count set to match, so get_reading
// continues in mid-frame: two bytes for version 1, and for version 0 the 'H' that opens the second
// frame.
bool HK_RangeFinder_USD1_Serial::detect_version(uint8_t c)
{
    if (_detect_len == 0 && c != HEADER_V0 && c != HEADER_V1) {
        return false;
    }
    _detect[_detect_len++] = c;
    if (_detect[0] == HEADER_V1 && _detect_len == 2) {
        if ((c & 0x80) == 0 && c != HEADER_V0) {
            _version = 1;
            _frame[0] = HEADER_V1;
            _frame[1] = c;
            _count = 2;
            return true;
        }
        _detect_len = 0;
        return false;
    }
    // The fourth byte decides either way; if it is not 'H', all four are dropped and the search
    // starts afresh.
    if (_detect[0] == HEADER_V0 && _detect_len == 4) {
        _detect_len = 0;
        if (c == HEADER_V0) {
            _version = 0;
            _frame[0] = HEADER_V0;
            _count = 1;
            return true;
        }
    }
    return false;
}

bool HK_RangeFinder_USD1_Serial::get_reading(float &distance_m)
{
    uint32_t sum = 0;
    uint16_t count = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            const uint8_t c = buf[k];
            if (_version < 0) {
                (void)detect_version(c);
                continue;
            }
            const uint8_t header = _version == 0 ? HEADER_V0 : HEADER_V1;
            const uint8_t len = _version == 0 ? FRAME_LEN_V0 : FRAME_LEN_V1;
            if (_count == 0 && c != header) {
                continue;
            }
            _frame[_count++] = c;
            if (_count < len) {
                continue;
            }
            _count = 0;
            if (_version == 0) {
                // Bytes b1 0x10 and b2 0x01 give 128 + 16 = 144 steps, which the scaling below
                // turns into 360 cm.
                sum += uint32_t(_frame[2] & 0x7F) * 128U + (_frame[1] & 0x7F);
                count++;
                continue;
            }
            const uint8_t check = uint8_t(_frame[1] + _frame[2] + _frame[3] + _frame[4]);
            if (check == _frame[5]) {
                sum += uint32_t(_frame[2]) | uint32_t(_frame[3]) << 8;
                count++;
            }
        }
    }
    if (count == 0) {
        return false;
    }
    float mean_cm = float(sum) / float(count);
    if (_version == 0) {
        mean_cm *= V0_STEP_CM;
    }
    distance_m = mean_cm * 0.01f;
    return true;
}
