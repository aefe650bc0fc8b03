/*
 * Assembles RC frames from bytes, given directly or rebuilt from pulses by SoftSerial, and reports
 * their channels in µs. byte_in runs a state machine that updates the CRC as the bytes arrive, so
 * the data needs no second pass. Each byte comes with a time stamp: summed pulse widths on one
 * path, the system clock on the other. frame_done runs only when the received CRC matches; it logs
 * the frame, converts and reorders the channels and calls add_input.
 */
#include "io/rcprotocol/HK_RCProtocol_SUMD.hpp"

#include "core/math/HK_CRC.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"

#include <cstring>

namespace {
constexpr uint8_t HEADER = 0xA8;
constexpr uint8_t STATUS_VALID = 0x01;
constexpr uint8_t STATUS_FAILSAFE = 0x81;
constexpr uint32_t FRAME_TIMEOUT_US = 5000;
} // namespace

HK_RCProtocol_SUMD::HK_RCProtocol_SUMD(HK_RCProtocol &frontend)
    : HK_RCProtocol_Backend(frontend), _ss(115200, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void HK_RCProtocol_SUMD::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b, _ss.get_byte_timestamp_us());
    }
}

void HK_RCProtocol_SUMD::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 115200) {
        return;
    }
    byte_in(byte, services().micros());
}

void HK_RCProtocol_SUMD::byte_in(uint8_t byte, uint32_t timestamp_us)
{
    // Checked before the switch, so a late byte drops the old frame and can itself be the header
    // of the next. The unsigned difference stays right when the µs counter wraps.
    if (_state != State::UNSYNCED && timestamp_us - _header_us > FRAME_TIMEOUT_US) {
        _state = State::UNSYNCED;
    }
    switch (_state) {
    case State::UNSYNCED:
        if (byte == HEADER) {
            _state = State::GOT_HEADER;
            _header_us = timestamp_us;
            _crc = crc_xmodem_update(0, byte);
        }
        break;
    case State::GOT_HEADER:
        if (byte == STATUS_VALID || byte == STATUS_FAILSAFE) {
            _status = byte;
            _crc = crc_xmodem_update(_crc, byte);
            _state = State::GOT_STATUS;
        } else {
            _state = State::UNSYNCED;
        }
        break;
    case State::GOT_STATUS:
        // The upper limit protects _data, which holds two bytes per channel: 32 channels fill its
        // 64 bytes.
        if (byte >= 2 && byte <= MAX_CHANNELS) {
            _length = byte;
            _count = 0;
            _crc = crc_xmodem_update(_crc, byte);
            _state = State::GOT_LENGTH;
        } else {
            _state = State::UNSYNCED;
        }
        break;
    case State::GOT_LENGTH:
        _data[_count++] = byte;
        _crc = crc_xmodem_update(_crc, byte);
        if (_count == _length * 2) {
            _state = State::GOT_DATA;
        }
        break;
    case State::GOT_DATA:
        // The received CRC bytes are not fed into _crc, which must still cover just header to data
        // when it is compared.
        _crc_high = byte;
        _state = State::GOT_CRC1;
        break;
    case State::GOT_CRC1:
        _state = State::UNSYNCED;
        if ((uint16_t(_crc_high) << 8 | byte) == _crc) {
            frame_done();
        }
        break;
    }
}

void HK_RCProtocol_SUMD::frame_done()
{
    const uint8_t n = uint8_t(_length * 2);
    _log[0] = HEADER;
    _log[1] = _status;
    _log[2] = _length;
    memcpy(&_log[3], _data, n);
    // _crc equals the received CRC here, so the log shows the frame as it came.
    _log[3 + n] = uint8_t(_crc >> 8);
    _log[4 + n] = uint8_t(_crc);
    log_data(HK_RCProtocol::SUMD, _header_us, _log, uint8_t(n + 5));

    // Zeroed because the reordering below reads raw[2] whatever the channel count.
    uint16_t raw[MAX_CHANNELS] = {};
    for (uint8_t i = 0; i < _length; i++) {
        // For example 0x2E 0xE0 is 12000, which gives 1500.
        raw[i] = uint16_t((_data[2 * i] << 8 | _data[2 * i + 1]) >> 3); // 1/8 µs to µs
    }
    // SUMD sends throttle first; ours is the third channel.
    uint16_t values[MAX_CHANNELS];
    memcpy(values, raw, _length * sizeof(raw[0]));
    values[0] = raw[1];
    values[1] = raw[2];
    values[2] = raw[0];
    add_input(_length, values, _status == STATUS_FAILSAFE);
}
