/*
 * Collects 25-byte SBUS frames from pulses or from a port and reports sixteen channels with a
 * failsafe flag. byte_in is the common path for both inputs: it aligns on silence plus the start
 * byte, then hands the full buffer to sbus_decode, which keeps no state and can also be called on
 * its own.
 */
#include "io/rcprotocol/HK_RCProtocol_SBUS.hpp"

#include "io/rcprotocol/HK_RCProtocol.hpp"

namespace {
constexpr uint8_t START_BYTE = 0x0F;
constexpr uint32_t FRAME_GAP_US = 2000;
constexpr uint8_t FLAG_FAILSAFE = 1U << 3;
constexpr uint16_t FAILSAFE_BELOW_US = 876;
} // namespace

HK_RCProtocol_SBUS::HK_RCProtocol_SBUS(HK_RCProtocol &frontend, bool inverted, uint32_t baud)
    : HK_RCProtocol_Backend(frontend), _ss(baud, SoftSerial::SERIAL_CONFIG_8E2I, inverted)
{
}

bool HK_RCProtocol_SBUS::sbus_decode(const uint8_t frame[FRAME_BYTES], uint16_t *values,
                                     bool &failsafe)
{
    if (frame[0] != START_BYTE) {
        return false;
    }
    // raw 0..1600 maps onto 875..1875 µs
    decode_11bit_channels(frame + 1, NUM_CHANNELS, values, 1000, 1600, 875);
    // Sixteen 11-bit channels fill 22 bytes, frame[1] to frame[22], so the flags are in frame[23].
    failsafe = (frame[23] & FLAG_FAILSAFE) != 0;
    // A raw value of 0 decodes to 875 µs, so one such channel among the first four is enough to
    // set failsafe even with the flag clear.
    for (uint8_t i = 0; i < 4; i++) {
        if (values[i] < FAILSAFE_BELOW_US) {
            failsafe = true;
        }
    }
    return true;
}

void HK_RCProtocol_SBUS::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b, _ss.get_byte_timestamp_us());
    }
}

void HK_RCProtocol_SBUS::process_byte(uint8_t byte, uint32_t baud)
{
    // Decoders built for different rates each take only the bytes of their own rate.
    if (baud != _ss.baud()) {
        return;
    }
    byte_in(byte, services().micros());
}

void HK_RCProtocol_SBUS::byte_in(uint8_t byte, uint32_t timestamp_us)
{
    const bool gap = timestamp_us - _last_byte_us >= FRAME_GAP_US;
    _last_byte_us = timestamp_us;
    if (gap) {
        _ofs = 0;
    }
    // 0x0F may also occur as channel data, so it counts as a start only right after a gap.
    if (_ofs == 0 && (!gap || byte != START_BYTE)) {
        return;
    }
    _buf[_ofs++] = byte;
    if (_ofs < FRAME_BYTES) {
        return;
    }
    log_data(HK_RCProtocol::SBUS, timestamp_us, _buf, FRAME_BYTES);
    _ofs = 0;
    uint16_t values[NUM_CHANNELS];
    bool failsafe = false;
    if (sbus_decode(_buf, values, failsafe)) {
        add_input(NUM_CHANNELS, values, failsafe);
    }
}
