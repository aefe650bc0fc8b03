/*
 * Averages the decimal numbers a sonar sends over a serial port and scales the mean to metres.
 * Characters other than digits and '\r' are skipped, and an unfinished number waits in the line
 * buffer for the next call.
 */
#include "sensors/rangefinder/HK_RangeFinder_MaxsonarSerialLV.hpp"

#include "hal/UARTDriver.hpp"

#include <cstdlib>

HK_RangeFinder_MaxsonarSerialLV::HK_RangeFinder_MaxsonarSerialLV(
    RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params)
    : HK_RangeFinder_Backend_Serial(state, params)
{
    params.scaling.set_default(DEFAULT_SCALING);
}

bool HK_RangeFinder_MaxsonarSerialLV::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    // 64 bits wide because five nine-digit numbers would already overflow 32.
    uint64_t sum = 0;
    uint16_t count = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            const uint8_t c = buf[k];
            if (c == '\r') {
                // At most nine digits, so a number fits in 32 bits.
                _linebuf[_linebuf_len] = 0;
                // A '\r' without digits is not counted, or it would pull the average towards 0.
                if (_linebuf_len > 0) {
                    sum += strtoul(_linebuf, nullptr, 10);
                    count++;
                }
                _linebuf_len = 0;
            } else if (c >= '0' && c <= '9') {
                _linebuf[_linebuf_len++] = char(c);
                // Restarting at ten digits leaves room for the terminator.
                if (_linebuf_len == LINE_MAX) {
                    _linebuf_len = 0;
                }
            }
        }
    }
    if (count == 0) {
        return false;
    }
    // 40 and 42 average to 41, which at 0.0254 gives 1.0414 m.
    distance_m = float(sum) / float(count) * _params.scaling.get();
    return true;
}
