/*
 * Parses radar frames byte by byte and returns the mean of the good ones read in one call. _frame
 * and _count persist, so a frame split over two calls is still completed.
 */
#include "sensors/rangefinder/HK_RangeFinder_Lanbao.hpp"

#include "hal/HK_CRC.hpp"

namespace {
constexpr uint8_t HEADER1 = 0xA5;
constexpr uint8_t HEADER2 = 0x5A;
// Readings averaging beyond this are not used, mm.
constexpr uint32_t MAX_USED_MM = 6000;
} // namespace

bool HK_RangeFinder_Lanbao::get_reading(float &distance_m)
{
    uint32_t sum_mm = 0;
    uint16_t count = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            const uint8_t c = buf[k];
            if (_count == 0) {
                if (c == HEADER1) {
                    _frame[_count++] = c;
                }
                continue;
            }
            if (_count == 1) {
                if (c == HEADER2) {
                    _frame[_count++] = c;
                } else if (c != HEADER1) {
                    _count = 0; // a second 0xA5 may start the frame
                }
                continue;
            }
            _frame[_count++] = c;
            if (_count < FRAME_LEN) {
                continue;
            }
            // Cleared before the CRC check, so a bad frame is dropped whole and the search for a
            // header resumes at the next byte.
            _count = 0;
            const uint16_t crc = calc_crc_modbus(_frame, 4);
            if (uint8_t(crc & 0xFF) != _frame[4] || uint8_t(crc >> 8) != _frame[5]) {
                continue;
            }
            sum_mm += uint32_t(_frame[2]) << 8 | _frame[3];
            count++;
        }
    }
    if (count == 0) {
        return false;
    }
    // Compared in whole mm: 6 m itself is used.
    if (sum_mm > MAX_USED_MM * count) {
        return false;
    }
    // Readings of 2000 and 3000 mm give 2.5 m.
    distance_m = float(sum_mm) / float(count) * 0.001f;
    return true;
}
