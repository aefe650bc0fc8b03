/*
 * Frames the module's byte stream with a state machine that moves one step per byte and keeps its
 * place between calls. The XOR builds up as payload arrives, so the checksum step is a single
 * comparison. The delivered frame is written only past the switch, which just a good end byte
 * reaches.
 */
#include "sensors/opticalflow/HK_UPFLOWParser.hpp"

bool HK_UPFLOWParser::feed(uint8_t c)
{
    switch (_step) {
    case Step::HEADER:
        if (c == HEADER) {
            _step = Step::LENGTH;
        }
        return false;
    case Step::LENGTH:
        if (c != LENGTH) {
            _step = Step::HEADER;
            return false;
        }
        _count = 0;
        _xor = 0;
        _step = Step::PAYLOAD;
        return false;
    case Step::PAYLOAD:
        _scratch[_count++] = c;
        _xor ^= c;
        // Leaving the step at ten bytes is what keeps _count inside _scratch.
        if (_count == PAYLOAD_LEN) {
            _step = Step::CHECKSUM;
        }
        return false;
    case Step::CHECKSUM:
        if (c != _xor) {
            _rejected++;
            _step = Step::HEADER;
            return false;
        }
        _step = Step::FOOTER;
        return false;
    case Step::FOOTER:
    default:
        _step = Step::HEADER;
        if (c != FOOTER) {
            _rejected++;
            return false;
        }
        break;
    }
    const uint8_t *p = _scratch;
    _frame.flow_x = int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
    _frame.flow_y = int16_t(uint16_t(p[2]) | uint16_t(p[3]) << 8);
    _frame.integration_timespan_us =
        uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    _frame.quality = p[8];
    return true;
}
