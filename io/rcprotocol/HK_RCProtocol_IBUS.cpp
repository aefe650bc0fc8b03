/*
 * Collects 32-byte IBUS frames from pulses or from a port and reports their channels. Both inputs
 * meet in byte_in, which finds the frame start by line silence and passes a full buffer to decode;
 * only a frame with a matching checksum is reported.
 */
#include "io/rcprotocol/HK_RCProtocol_IBUS.hpp"

#include "io/rcprotocol/HK_RCProtocol.hpp"

namespace {
constexpr uint8_t START_BYTE = 0x20;
constexpr uint8_t COMMAND_BYTE = 0x40;
constexpr uint32_t FRAME_GAP_US = 2000;
} // namespace

HK_RCProtocol_IBUS::HK_RCProtocol_IBUS(HK_RCProtocol &frontend)
    : HK_RCProtocol_Backend(frontend), _ss(115200, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void HK_RCProtocol_IBUS::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b, _ss.get_byte_timestamp_us());
    }
}

void HK_RCProtocol_IBUS::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 115200) {
        return;
    }
    byte_in(byte, services().micros());
}

bool HK_RCProtocol_IBUS::decode(uint16_t *values, bool &failsafe) const
{
    if (_buf[0] != START_BYTE || _buf[1] != COMMAND_BYTE) {
        return false;
    }
    // 0x20 + 0x40 start the sum; all bytes plus the checksum give 0xFFFF.
    uint32_t sum = 96;
    for (uint8_t i = 2; i < 30; i++) {
        sum += _buf[i];
    }
    // The checksum is sent low byte first. The data bytes add up to at most 7236 with the start
    // value, so the sum cannot wrap.
    sum += uint32_t(_buf[30]) | uint32_t(_buf[31]) << 8;
    if (sum != 0xFFFF) {
        return false;
    }
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        // 0xDC 0x05 gives 0x5DC, 1500 µs; the mask removes the upper nibble, which is tested
        // separately for failsafe.
        values[i] = uint16_t((_buf[2 + 2 * i] | _buf[3 + 2 * i] << 8) & 0x0FFF);
    }
    failsafe = (_buf[3] & 0xF0) != 0 || (_buf[9] & 0xF0) != 0;
    return true;
}

void HK_RCProtocol_IBUS::byte_in(uint8_t byte, uint32_t timestamp_us)
{
    const bool gap = timestamp_us - _last_byte_us >= FRAME_GAP_US;
    _last_byte_us = timestamp_us;
    if (gap) {
        _ofs = 0;
    }
    // A 0x20 inside the data cannot start a frame, since a start also needs the gap.
    if (_ofs == 0 && (!gap || byte != START_BYTE)) {
        return;
    }
    _buf[_ofs++] = byte;
    if (_ofs < FRAME_BYTES) {
        return;
    }
    _ofs = 0;
    log_data(HK_RCProtocol::IBUS, timestamp_us, _buf, FRAME_BYTES);
    uint16_t values[NUM_CHANNELS];
    bool failsafe = false;
    if (decode(values, failsafe)) {
        add_input(NUM_CHANNELS, values, failsafe);
    }
}
