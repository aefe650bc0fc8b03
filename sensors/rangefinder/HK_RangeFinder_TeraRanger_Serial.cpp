/*
 * Picks CRC-checked frames out of the serial stream and reports the mean of the valid distances
 * from one call. _frame and _count outlive the call, so a frame split between two updates is
 * completed by the second.
 */
#include "sensors/rangefinder/HK_RangeFinder_TeraRanger_Serial.hpp"

#include "hal/HK_CRC.hpp"

namespace {
constexpr uint8_t HEADER = 0x54; // 'T'
// Distances at or above this, mm, are the sensor's "no target".
constexpr uint16_t OUT_OF_RANGE_MM = 30000;
// The sensor's "too far" value, mm.
constexpr uint16_t TOO_FAR_MM = 1;
constexpr uint8_t STATUS_ERROR_MASK = 0x1F;
} // namespace

bool HK_RangeFinder_TeraRanger_Serial::get_reading(float &distance_m)
{
    uint32_t sum_mm = 0;
    uint16_t valid = 0;
    uint16_t out_of_range = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            const uint8_t c = buf[k];
            // Bytes are skipped until a header starts a frame; inside a frame 0x54 is ordinary
            // data.
            if (_count == 0 && c != HEADER) {
                continue;
            }
            _frame[_count++] = c;
            if (_count < FRAME_LEN) {
                continue;
            }
            _count = 0;
            if (crc_crc8(_frame, 4) != _frame[4]) {
                continue;
            }
            const uint16_t mm = uint16_t(uint16_t(_frame[1]) << 8 | _frame[2]);
            if (mm >= OUT_OF_RANGE_MM || mm == TOO_FAR_MM || (_frame[3] & STATUS_ERROR_MASK) != 0) {
                out_of_range++;
            } else {
                sum_mm += mm;
                valid++;
            }
        }
    }
    // One valid frame is enough to keep the out-of-range ones out of the result.
    if (valid > 0) {
        distance_m = float(sum_mm) / float(valid) * 0.001f;
        return true;
    }
    if (out_of_range > 0) {
        const int32_t cm = int32_t(max_distance_cm()) + 1000;
        // MAX_CM 700 gives 1700, raised to 3000 cm or 30 m; MAX_CM 2500 gives 35 m.
        distance_m = float(cm > 3000 ? cm : 3000) * 0.01f;
        return true;
    }
    return false;
}
