/*
 * Finds RTCM frames in a byte stream, using one buffer that starts with a candidate preamble.
 * read() first drops the frame it reported last time, then appends the byte and tests the CRC once
 * the length field says the frame is whole. A bad CRC or a zero length sends the held bytes
 * through resync(), which moves the next preamble byte to the front, so a frame that began inside
 * a false one can still be found.
 */
#include "sensors/gps/RTCM3_Parser.hpp"

#include "hal/HK_CRC.hpp"

#include <cstring>

void RTCM3_Parser::reset()
{
    _pkt_len = 0;
    _pkt_bytes = 0;
    _found_len = 0;
}

uint16_t RTCM3_Parser::get_len(const uint8_t *&bytes) const
{
    if (_found_len == 0) {
        return 0;
    }
    bytes = _pkt;
    return _found_len;
}

void RTCM3_Parser::clear_packet()
{
    if (_found_len == 0) {
        return;
    }
    if (_pkt_bytes > _found_len) {
        memmove(&_pkt[0], &_pkt[_found_len], _pkt_bytes - _found_len);
    }
    _pkt_bytes = uint16_t(_pkt_bytes - _found_len);
    _found_len = 0;
    _pkt_len = 0;
    if (_pkt_bytes > 2) {
        _pkt_len = uint16_t(((_pkt[1] << 8) | _pkt[2]) & 0x3FF);
    }
}

void RTCM3_Parser::resync()
{
    // The search starts at index 1 because byte 0 is the start being given up; finding it again
    // would make no progress.
    const uint8_t *p = static_cast<const uint8_t *>(
        _pkt_bytes > 1 ? memchr(&_pkt[1], RTCMV3_PREAMBLE, _pkt_bytes - 1U) : nullptr);
    if (p == nullptr) {
        _pkt_bytes = 0;
        _pkt_len = 0;
        return;
    }
    const uint16_t skip = uint16_t(p - _pkt);
    memmove(&_pkt[0], p, _pkt_bytes - skip);
    _pkt_bytes = uint16_t(_pkt_bytes - skip);
    _pkt_len = _pkt_bytes > 2 ? uint16_t(((_pkt[1] << 8) | _pkt[2]) & 0x3FF) : 0;
}

bool RTCM3_Parser::read(uint8_t byte)
{
    clear_packet();
    if (_pkt_bytes > 0 && _pkt[0] != RTCMV3_PREAMBLE) {
        resync();
    }
    if (_pkt_bytes == 0 && byte != RTCMV3_PREAMBLE) {
        return false;
    }
    if (_pkt_bytes >= MAX_HELD) {
        resync();
        if (_pkt_bytes == 0 && byte != RTCMV3_PREAMBLE) {
            return false;
        }
    }
    _pkt[_pkt_bytes++] = byte;
    if (_pkt_len == 0 && _pkt_bytes > 2) {
        _pkt_len = uint16_t(((_pkt[1] << 8) | _pkt[2]) & 0x3FF);
        if (_pkt_len == 0) {
            resync();
        }
    }
    // Each resync may leave a held frame that is already complete or
    // corrupt; check until it is neither.
    while (_pkt_len != 0 && _pkt_bytes > _pkt_len + 5U) {
        // With a payload of 4 the loop body runs from 10 held bytes: the CRC covers bytes 0 to 6
        // and is stored in bytes 7, 8 and 9.
        const uint16_t crc_at = uint16_t(_pkt_len + 3U);
        const uint32_t crc = crc_crc24(_pkt, crc_at);
        const uint32_t got =
            (uint32_t(_pkt[crc_at]) << 16) | (uint32_t(_pkt[crc_at + 1]) << 8) | _pkt[crc_at + 2];
        if (crc == got) {
            _found_len = uint16_t(_pkt_len + FRAME_OVERHEAD);
            _frames++;
            return true;
        }
        _crc_errors++;
        resync();
    }
    return false;
}
