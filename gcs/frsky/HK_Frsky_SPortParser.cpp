/*
 * Feeds each received byte through a small state machine that undoes the stuffing, while store
 * collects nine bytes, checks them and fills the packet.
 */
#include "gcs/frsky/HK_Frsky_SPortParser.hpp"

#include <cstring>

bool HK_Frsky_SPortParser::process_byte(Packet &packet, uint8_t byte)
{
    if (byte == START_STOP) {
        _state = State::START;
        _pos = 0;
        return false;
    }
    switch (_state) {
    case State::IDLE:
        return false;
    case State::XOR:
        _state = State::IN_FRAME;
        // A stuffed 0x5E becomes 0x7E again.
        return store(packet, uint8_t(byte ^ STUFF_MASK));
    case State::START:
    case State::IN_FRAME:
        _state = State::IN_FRAME;
        if (byte == BYTE_STUFF) {
            _state = State::XOR;
            return false;
        }
        return store(packet, byte);
    }
    return false;
}

bool HK_Frsky_SPortParser::store(Packet &packet, uint8_t byte)
{
    if (_pos >= sizeof(_buf)) {
        _state = State::IDLE;
        return false;
    }
    _buf[_pos++] = byte;
    if (_pos != PACKET_BYTES) {
        return false;
    }
    _state = State::IDLE;
    const uint8_t *body = &_buf[1];
    // The sensor id is left out of the comparison, so the same eight bytes from another sensor
    // also count as a repeat.
    if (_have_last && memcmp(body, _last, sizeof(_last)) == 0) {
        return false;
    }
    uint16_t sum = 0;
    for (uint8_t i = 0; i < 8; i++) {
        sum = uint16_t(sum + body[i]);
        // Folds the carry back in: 0xF0 + 0x20 = 0x110 becomes 0x11.
        sum = uint16_t((sum & 0xFF) + (sum >> 8));
    }
    if (sum != 0xFF) {
        return false;
    }
    memcpy(_last, body, sizeof(_last));
    _have_last = true;
    packet.sensor = _buf[0];
    packet.frame = body[0];
    packet.appid = uint16_t(body[1] | body[2] << 8);
    packet.data = uint32_t(body[3]) | uint32_t(body[4]) << 8 | uint32_t(body[5]) << 16 |
                  uint32_t(body[6]) << 24;
    return true;
}
