/*
 * Parses the lidar's byte stream into frames and reduces those completed in one call to a single
 * distance. Bytes pass through a small state machine held in _frame and _count, which outlive the
 * call, so a frame split between two updates is still completed. Valid distances are averaged,
 * while out-of-range frames are only counted and matter when no valid one arrived.
 */
#include "sensors/rangefinder/HK_RangeFinder_Benewake.hpp"

#include "hal/UARTDriver.hpp"

namespace {
constexpr uint8_t HEADER = 0x59;
// TF02: a signal byte of this or less means the return was too weak.
constexpr uint8_t TF02_WEAK_SIGNAL = 6;
} // namespace

HK_RangeFinder_Benewake::HK_RangeFinder_Benewake(RangeFinder::RangeFinder_State &state,
                                                 HK_RangeFinder_Params &params, Model model)
    : HK_RangeFinder_Backend_Serial(state, params), _model(model)
{
}

uint16_t HK_RangeFinder_Benewake::model_dist_max_cm() const
{
    switch (_model) {
    case Model::TF02:
        return 2200;
    case Model::TFmini:
        return 1200;
    case Model::TF03:
        return 18000;
    }
    // Reached only if _model holds none of the listed values.
    return 1200;
}

bool HK_RangeFinder_Benewake::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    uint32_t sum_cm = 0;
    uint16_t valid = 0;
    uint16_t out_of_range = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            const uint8_t c = buf[k];
            if (_count == 0) {
                if (c == HEADER) {
                    _frame[_count++] = c;
                }
                continue;
            }
            if (_count == 1) {
                if (c == HEADER) {
                    _frame[_count++] = c;
                } else {
                    // This byte is not a header, so it cannot start a frame either and the search
                    // begins afresh.
                    _count = 0;
                }
                continue;
            }
            _frame[_count++] = c;
            if (_count < FRAME_LEN) {
                continue;
            }
            // Cleared before the checksum test, so after a good or a bad frame alike the next byte
            // is taken as a possible first header.
            _count = 0;
            uint8_t sum = 0;
            for (uint8_t i = 0; i < FRAME_LEN - 1; i++) {
                sum = uint8_t(sum + _frame[i]);
            }
            if (sum != _frame[FRAME_LEN - 1]) {
                continue;
            }
            // For example, bytes 0x2C 0x01 give 300 cm, and 0xFF 0xFF give -1, which counts as out
            // of range.
            const int16_t dist_cm = int16_t(uint16_t(_frame[2]) | uint16_t(_frame[3]) << 8);
            if (dist_cm < 0 || uint16_t(dist_cm) == model_dist_max_cm() ||
                (has_signal_byte() && _frame[6] <= TF02_WEAK_SIGNAL)) {
                out_of_range++;
            } else {
                sum_cm += uint32_t(dist_cm);
                valid++;
            }
        }
    }
    if (valid > 0) {
        // Any valid frame outweighs the out-of-range ones: 100 cm, 102 cm and one lost target give
        // 1.01 m.
        distance_m = float(sum_cm) / float(valid) * 0.01f;
        return true;
    }
    if (out_of_range > 0) {
        // The sum is made in 32 bits because MAX_CM + 100 may not fit an int16. On a TF02, MAX_CM
        // 700 gives max(800, 2200), so 22 m; MAX_CM 3000 gives 31 m.
        const int32_t beyond_cm = int32_t(max_distance_cm()) + 100;
        const int32_t model_cm = int32_t(model_dist_max_cm());
        distance_m = float(beyond_cm > model_cm ? beyond_cm : model_cm) * 0.01f;
        return true;
    }
    return false;
}
