/*
 * Assembles sonar frames from the serial port in _buf, which keeps a partial frame between calls,
 * and returns the distance of the first good one.
 */
#include "sensors/rangefinder/HK_RangeFinder_GYUS42v2.hpp"

#include "hal/UARTDriver.hpp"

#include <cstring>

namespace {
constexpr uint8_t HEADER = 0x5A; // 'Z'
} // namespace

void HK_RangeFinder_GYUS42v2::shift_to_next_header()
{
    // Starting at 1 drops at least one byte, even a 'Z', so the caller's loop moves on after a bad
    // sum.
    uint8_t i = 1;
    while (i < _len && _buf[i] != HEADER) {
        i++;
    }
    memmove(_buf, _buf + i, _len - i);
    _len = uint8_t(_len - i);
}

bool HK_RangeFinder_GYUS42v2::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    // Whole bytes only as far as one frame: the rest waits in the port.
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    while (budget > 0) {
        if (_len > 0 && _buf[0] != HEADER) {
            shift_to_next_header();
            continue;
        }
        if (_len == FRAME_LEN) {
            uint8_t sum = 0;
            for (uint8_t i = 0; i < FRAME_LEN - 1; i++) {
                sum = uint8_t(sum + _buf[i]);
            }
            if (sum != _buf[FRAME_LEN - 1]) {
                shift_to_next_header();
                return false;
            }
            // Bytes 0x01 0x2C are 300 cm, giving 3.00 m.
            distance_m = float(uint16_t(_buf[4]) << 8 | _buf[5]) * 0.01f;
            _len = 0;
            return true;
        }
        // _len is below FRAME_LEN here, so the read asks for at least one byte and cannot overrun
        // _buf.
        const ssize_t n = _uart->read(_buf + _len, uint16_t(FRAME_LEN - _len));
        if (n <= 0) {
            return false;
        }
        _len = uint8_t(_len + n);
        budget = uint16_t(budget > n ? budget - n : 0);
    }
    return false;
}
