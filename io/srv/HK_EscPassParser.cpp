/*
 * Cuts a byte stream into MSP and 4-way frames and builds the replies to both. feed() runs one of
 * two state machines, chosen by _mode, and changes the mode only while that machine is idle. Each
 * machine folds the bytes into a running checksum as they come and reports the frame once the
 * check matches. A mismatch goes through a drop helper, which idles the machine and counts the
 * loss. The encoders are static and touch none of this state.
 */
#include "io/srv/HK_EscPassParser.hpp"

#include <cstring>

namespace {
constexpr uint8_t MSP_START = '$';
constexpr uint8_t FOURWAY_START = '/';
constexpr uint8_t FOURWAY_REPLY = '.';
} // namespace

// Folds in one byte, top bit first; pass each result back in for the next byte. crc_xmodem(0,
// 0x01) shifts 0x0100 up to 0x8000 in seven steps, and the eighth gives 0x1021.
uint16_t HK_EscPassParser::crc_xmodem(uint16_t crc, uint8_t b)
{
    crc = uint16_t(crc ^ (uint16_t(b) << 8));
    for (uint8_t i = 0; i < 8; i++) {
        crc = (crc & 0x8000U) ? uint16_t((crc << 1) ^ 0x1021U) : uint16_t(crc << 1);
    }
    return crc;
}

// Works from the other end than crc_xmodem(): the byte enters at the low end and bits leave to the
// right, so crc_bootloader(0, 0x80) gives 0xA001.
uint16_t HK_EscPassParser::crc_bootloader(uint16_t crc, uint8_t b)
{
    crc = uint16_t(crc ^ b);
    for (uint8_t i = 0; i < 8; i++) {
        crc = (crc & 1U) ? uint16_t((crc >> 1) ^ 0xA001U) : uint16_t(crc >> 1);
    }
    return crc;
}

void HK_EscPassParser::reset()
{
    _mode = Mode::MSP;
    _msp_state = MspState::IDLE;
    _fw_state = FwState::IDLE;
}

void HK_EscPassParser::drop_msp()
{
    _msp_state = MspState::IDLE;
    _dropped++;
}

void HK_EscPassParser::drop_fourway()
{
    _fw_state = FwState::IDLE;
    _dropped++;
}

HK_EscPassParser::Event HK_EscPassParser::feed(uint8_t b)
{
    if (_mode == Mode::FOURWAY) {
        // Inside a 4-way frame a '$' is plain data, so only an idle machine reads it as a switch.
        // The byte is then fed on, because it also opens the MSP frame.
        if (_fw_state == FwState::IDLE && b == MSP_START) {
            _mode = Mode::MSP;
            _msp_state = MspState::IDLE;
            (void)feed_msp(b);
            return Event::TO_MSP;
        }
        return feed_fourway(b);
    }
    if (_msp_state == MspState::IDLE && b == FOURWAY_START) {
        _mode = Mode::FOURWAY;
        _fw_state = FwState::IDLE;
        (void)feed_fourway(b);
        return Event::TO_FOURWAY;
    }
    return feed_msp(b);
}

HK_EscPassParser::Event HK_EscPassParser::feed_msp(uint8_t b)
{
    switch (_msp_state) {
    case MspState::IDLE:
        if (b == MSP_START) {
            _msp_state = MspState::HEADER_M;
        }
        return Event::NONE;
    case MspState::HEADER_M:
        if (b == 'M') {
            _msp_state = MspState::DIRECTION;
        } else {
            drop_msp();
        }
        return Event::NONE;
    case MspState::DIRECTION:
        if (b == '<' || b == '>') {
            _msp_reply = b == '>';
            _msp_state = MspState::LENGTH;
        } else {
            drop_msp();
        }
        return Event::NONE;
    case MspState::LENGTH:
        // This bound keeps _msp_offset inside payload[] and, at 192, below the point where its 8
        // bits would wrap.
        if (b > MSP_MAX_PAYLOAD) {
            drop_msp();
            return Event::NONE;
        }
        _msp.length = b;
        _msp_xor = b;
        _msp_offset = 0;
        _msp_state = MspState::COMMAND;
        return Event::NONE;
    case MspState::COMMAND:
        _msp.command = b;
        _msp_xor ^= b;
        // Without a payload the checksum comes next: length 0 and command 1 need the XOR byte 0 ^
        // 1 = 1.
        _msp_state = _msp.length > 0 ? MspState::PAYLOAD : MspState::CHECKSUM;
        return Event::NONE;
    case MspState::PAYLOAD:
        _msp.payload[_msp_offset++] = b;
        _msp_xor ^= b;
        if (_msp_offset >= _msp.length) {
            _msp_state = MspState::CHECKSUM;
        }
        return Event::NONE;
    case MspState::CHECKSUM:
        if (b != _msp_xor) {
            drop_msp();
            return Event::NONE;
        }
        _msp_state = MspState::IDLE;
        _fw_state = FwState::IDLE;
        return _msp_reply ? Event::MSP_REPLY : Event::MSP_REQUEST;
    }
    return Event::NONE;
}

HK_EscPassParser::Event HK_EscPassParser::feed_fourway(uint8_t b)
{
    // The CRC runs from the '/' to the last parameter. In IDLE it restarts from 0 on each byte, so
    // noise before the '/' leaves no trace; the two CRC bytes stay out of it.
    if (_fw_state != FwState::CRC_HIGH && _fw_state != FwState::CRC_LOW) {
        _fw_crc = _fw_state == FwState::IDLE ? crc_xmodem(0, b) : crc_xmodem(_fw_crc, b);
    }
    switch (_fw_state) {
    case FwState::IDLE:
        if (b == FOURWAY_START) {
            _fw_state = FwState::COMMAND;
        }
        return Event::NONE;
    case FwState::COMMAND:
        _fw.command = b;
        _fw_state = FwState::ADDR_HIGH;
        return Event::NONE;
    case FwState::ADDR_HIGH:
        _fw.address = uint16_t(b << 8);
        _fw_state = FwState::ADDR_LOW;
        return Event::NONE;
    case FwState::ADDR_LOW:
        _fw.address = uint16_t(_fw.address | b);
        _fw_state = FwState::COUNT;
        return Event::NONE;
    case FwState::COUNT:
        // As 0 is read as 256, there is at least one parameter, and PARAMS can store a byte before
        // it tests the count.
        _fw.count = b == 0 ? FOURWAY_MAX_PARAMS : b;
        _fw_received = 0;
        _fw_state = FwState::PARAMS;
        return Event::NONE;
    case FwState::PARAMS:
        _fw.params[_fw_received++] = b;
        if (_fw_received >= _fw.count) {
            _fw_state = FwState::CRC_HIGH;
        }
        return Event::NONE;
    case FwState::CRC_HIGH:
        _fw_crc_in = uint16_t(b << 8);
        _fw_state = FwState::CRC_LOW;
        return Event::NONE;
    case FwState::CRC_LOW:
        if (uint16_t(_fw_crc_in | b) != _fw_crc) {
            drop_fourway();
            return Event::NONE;
        }
        _fw_state = FwState::IDLE;
        _msp_state = MspState::IDLE;
        return Event::FOURWAY_FRAME;
    }
    return Event::NONE;
}

uint16_t HK_EscPassParser::encode_msp(uint8_t command, const uint8_t *payload, uint8_t len,
                                      uint8_t *out)
{
    out[0] = '$';
    out[1] = 'M';
    out[2] = '>';
    out[3] = len;
    out[4] = command;
    // The XOR covers length, command and payload, not the three opening bytes. With len 0 the
    // payload is not read and may be null.
    uint8_t x = uint8_t(len ^ command);
    for (uint8_t i = 0; i < len; i++) {
        out[5 + i] = payload[i];
        x ^= payload[i];
    }
    out[5 + len] = x;
    return uint16_t(len + 6);
}

uint16_t HK_EscPassParser::encode_fourway(uint8_t command, uint16_t address, const uint8_t *params,
                                          uint16_t count, uint8_t ack, uint8_t *out)
{
    out[0] = FOURWAY_REPLY;
    out[1] = command;
    out[2] = uint8_t(address >> 8);
    out[3] = uint8_t(address);
    out[4] = uint8_t(count);
    memcpy(&out[5], params, count);
    uint16_t n = uint16_t(5 + count);
    out[n++] = ack;
    uint16_t crc = 0;
    for (uint16_t i = 0; i < n; i++) {
        // The CRC covers everything written so far, the '.' and the ack included, and follows high
        // byte first.
        crc = crc_xmodem(crc, out[i]);
    }
    out[n++] = uint8_t(crc >> 8);
    out[n++] = uint8_t(crc);
    return n;
}
