/*
 * Assembles flow frames one byte at a time, with _count holding the position between calls.
 */
#include "sensors/opticalflow/HK_CXOFParser.hpp"

bool HK_CXOFParser::feed(uint8_t c)
{
    if (_count == 0) {
        if (c == HEADER) {
            _buf[_count++] = c;
        }
        return false;
    }
    _buf[_count++] = c;
    if (_count < FRAME_LEN) {
        return false;
    }
    // Reset before the footer test, so a rejected frame's bytes are dropped and not searched again
    // for a header.
    _count = 0;
    if (c != FOOTER) {
        _rejected++;
        return false;
    }
    _frame.x = int16_t(uint16_t(_buf[2]) | uint16_t(_buf[3]) << 8);
    _frame.y = int16_t(uint16_t(_buf[4]) | uint16_t(_buf[5]) << 8);
    _frame.quality = _buf[7];
    return true;
}
