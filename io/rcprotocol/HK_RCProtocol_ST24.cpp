/*
 * Turns a stream of serial bytes, or pulses that SoftSerial makes into bytes, into RC channel
 * values. Both inputs end in byte_in, which handles one byte per call and passes a frame to decode
 * only when its CRC matches. State, length and count live on between calls, so bytes must arrive
 * in order; a byte that does not fit sends the search back to the first 0x55. decode logs the
 * frame, checks type and length, and gives the channels to add_input.
 */
#include "io/rcprotocol/HK_RCProtocol_ST24.hpp"

#include "core/math/HK_CRC.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"

namespace {
constexpr uint8_t STX = 0x55;
constexpr uint8_t MIN_LENGTH = 9;
constexpr uint8_t TYPE_CHANNELS_12 = 0;
constexpr uint8_t TYPE_CHANNELS_24 = 1;
// Before the channel data: a 16-bit time, an RSSI byte and a packet count.
constexpr uint8_t CHANNEL_DATA_OFFSET = 4;
} // namespace

HK_RCProtocol_ST24::HK_RCProtocol_ST24(HK_RCProtocol &frontend)
    : HK_RCProtocol_Backend(frontend), _ss(115200, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void HK_RCProtocol_ST24::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b);
    }
}

void HK_RCProtocol_ST24::process_byte(uint8_t byte, uint32_t baud)
{
    // Bytes received at another rate are ignored and leave the state as it was.
    if (baud != 115200) {
        return;
    }
    byte_in(byte);
}

void HK_RCProtocol_ST24::byte_in(uint8_t byte)
{
    switch (_state) {
    case State::UNSYNCED:
        _state = byte == STX ? State::GOT_STX1 : State::UNSYNCED;
        break;
    case State::GOT_STX1:
        _state = byte == STX ? State::GOT_STX2 : State::UNSYNCED;
        break;
    case State::GOT_STX2:
        // The upper bound keeps later writes inside _frame: with length 66 the CRC lands at
        // _frame[66], of 69 bytes.
        if (byte >= MIN_LENGTH && byte <= MAX_LENGTH) {
            _len = byte;
            _frame[0] = byte;
            _count = 0;
            _state = State::GOT_LEN;
        } else {
            _state = State::UNSYNCED;
        }
        break;
    case State::GOT_LEN:
        _frame[1] = byte;
        _count = 1;
        _state = State::GOT_TYPE;
        break;
    case State::GOT_TYPE:
        // _count includes the type byte, so the first data byte goes to _frame[2]. With length 24
        // the last one goes to _frame[23] and the next byte is the CRC.
        _frame[1 + _count] = byte;
        _count++;
        if (_count >= _len - 1) {
            _state = State::GOT_DATA;
        }
        break;
    case State::GOT_DATA:
        _state = State::UNSYNCED;
        if (crc_crc8(_frame, uint32_t(_len)) == byte) {
            _frame[_len] = byte;
            decode();
        }
        break;
    }
}

void HK_RCProtocol_ST24::decode()
{
    log_data(HK_RCProtocol::ST24, services().micros(), _frame, uint8_t(_len + 1));
    const uint8_t type = _frame[1];
    uint8_t channels;
    if (type == TYPE_CHANNELS_12) {
        channels = 12;
    } else if (type == TYPE_CHANNELS_24) {
        channels = 18;
    } else {
        return;
    }
    // The header and the packed pairs must lie between the type byte and
    // the CRC (length counts type, data and CRC); a short frame would
    // otherwise decode what an earlier frame left in the buffer.
    const uint8_t data_bytes = uint8_t(CHANNEL_DATA_OFFSET + channels * 3 / 2);
    // Type 0 needs 4 + 18 = 22 data bytes, so a length of at least 24; type 1 needs 31, so 33.
    if (uint32_t(_len) - 2U < data_bytes) {
        return;
    }
    const uint8_t *d = &_frame[2 + CHANNEL_DATA_OFFSET];
    uint16_t values[18];
    for (uint8_t i = 0; i < channels; i += 2) {
        const uint16_t v0 = uint16_t(d[0] << 4 | d[1] >> 4);
        const uint16_t v1 = uint16_t((d[1] & 15) << 8 | d[2]);
        // The factor is 1000 / 4096: 0 becomes 999, 2048 becomes 1499 and 4095 becomes 1999.
        values[i] = uint16_t(int32_t(float(v0) * 0.244140625f + 0.5f) + 999);
        values[i + 1] = uint16_t(int32_t(float(v1) * 0.244140625f + 0.5f) + 999);
        d += 3;
    }
    add_input(channels, values, false);
}
