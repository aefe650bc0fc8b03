/*
 * Collects SRXL frames of three kinds, checks their CRC and reports the channels. The first byte
 * after a gap fixes the frame length, and decode picks the layout from the same byte. _values and
 * _max_channel outlive a frame, because a 0xA5 frame updates at most seven channels while each
 * report covers the channels up to the highest one seen.
 */
#include "io/rcprotocol/HK_RCProtocol_SRXL.hpp"

#include "core/math/HK_CRC.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"

namespace {
constexpr uint32_t FRAME_GAP_US = 8000;

uint8_t frame_length(uint8_t header)
{
    // Header, two bytes per channel and two CRC bytes: 1 + 24 + 2 = 27 and 1 + 32 + 2 = 35. 0xA5
    // has one more byte before its seven words: 2 + 14 + 2 = 18.
    switch (header) {
    case 0xA1:
        return 27;
    case 0xA2:
        return 35;
    case 0xA5:
        return 18;
    default:
        return 0;
    }
}
} // namespace

HK_RCProtocol_SRXL::HK_RCProtocol_SRXL(HK_RCProtocol &frontend)
    : HK_RCProtocol_Backend(frontend), _ss(115200, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void HK_RCProtocol_SRXL::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b, _ss.get_byte_timestamp_us());
    }
}

void HK_RCProtocol_SRXL::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 115200) {
        return;
    }
    byte_in(byte, services().micros());
}

void HK_RCProtocol_SRXL::byte_in(uint8_t byte, uint32_t timestamp_us)
{
    const bool gap = timestamp_us - _last_byte_us >= FRAME_GAP_US;
    _last_byte_us = timestamp_us;
    if (gap) {
        _frame_len = frame_length(byte);
        _ofs = 0;
    }
    // After an unknown header or a finished frame, bytes are ignored until the next gap.
    if (_frame_len == 0) {
        return;
    }
    if (_ofs >= _frame_len) {
        _frame_len = 0;
        return;
    }
    _buf[_ofs++] = byte;
    if (_ofs == _frame_len) {
        // decode reads _frame_len, so it must run before the length is cleared.
        decode(timestamp_us);
        _frame_len = 0;
    }
}

void HK_RCProtocol_SRXL::decode_v5(bool &failsafe)
{
    for (uint8_t i = 0; i < 7; i++) {
        const uint16_t w = uint16_t(_buf[2 + 2 * i] << 8 | _buf[3 + 2 * i]);
        if ((w & 0x8000) != 0) {
            continue;
        }
        // Bits 11-14 are the channel index and the low 11 bits the value: 0x0C00 is index 1, raw
        // 1024, 1500 µs.
        uint8_t c = uint8_t((w >> 11) & 15);
        int32_t raw;
        if (c == 12) {
            // Index 12 packs further channels with 9-bit values: 0x6300 is index 11, or 15 when
            // bit 0 of byte 1 is set, with raw 256 << 2 = 1024. The highest index, 17, fits
            // _values.
            c = uint8_t(((w >> 9) & 3) + 10 + ((_buf[1] & 1) ? 4 : 0));
            raw = int32_t(w & 0x1FF) << 2;
        } else if (c < 12) {
            raw = w & 0x7FF;
        } else {
            raw = 0;
        }
        _values[c] = uint16_t((raw - 1024) * 500 / 876 + 1500);
        if (c + 1U > _max_channel) {
            _max_channel = uint8_t(c + 1U);
        }
    }
    failsafe = (_buf[1] & 0x02) == 0;
}

void HK_RCProtocol_SRXL::decode(uint32_t timestamp_us)
{
    log_data(HK_RCProtocol::SRXL, timestamp_us, _buf, _frame_len);
    const uint16_t crc = crc_xmodem(_buf, uint32_t(_frame_len - 2));
    // The CRC is sent high byte first. A mismatch returns before _values is touched.
    if ((uint16_t(_buf[_frame_len - 2]) << 8 | _buf[_frame_len - 1]) != crc) {
        return;
    }
    bool failsafe = false;
    if (_buf[0] == 0xA5) {
        decode_v5(failsafe);
    } else {
        const uint8_t n = uint8_t((_frame_len - 3) / 2);
        for (uint8_t i = 0; i < n; i++) {
            const uint16_t w = uint16_t(_buf[1 + 2 * i] << 8 | _buf[2 + 2 * i]);
            // 0 gives 800 µs, 2048 gives 1500 µs and 4095 gives 2199 µs.
            _values[i] = uint16_t(((w & 0xFFF) * 1400U >> 12) + 800U);
        }
        if (n > _max_channel) {
            _max_channel = n;
        }
    }
    add_input(_max_channel, _values, failsafe);
}
