/*
 * Decodes control frames of 8, 16 or 24 channels and answers telemetry polls. byte_in() collects a
 * frame whose size follows from its first byte, then hands it to decode_control() or
 * decode_downlink(). There is no byte stuffing, so a start is recognised by its length byte, and a
 * gap discards a partial frame. The channel count of the last valid control frame decides whether
 * downlink frames are handled, and _pending holds at most one packet waiting to be sent.
 */
#include "io/rcprotocol/HK_RCProtocol_FPort2.hpp"

#include "core/math/HK_CRC.hpp"
#include "hal/UARTDriver.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"

namespace {
constexpr uint8_t TYPE_CONTROL = 0xFF;
constexpr uint8_t TYPE_POLL = 0x1B;
constexpr uint8_t LEN_DOWNLINK = 8;
constexpr uint8_t PRIM_WRITE = 0x30;
constexpr uint8_t PRIM_READ = 0x31;
constexpr uint8_t FLAG_FAILSAFE = 1U << 3;
constexpr uint32_t FRAME_GAP_US = 1999; // a gap longer than this starts a frame
constexpr uint32_t REPLY_WINDOW_US = 2500;
} // namespace

HK_RCProtocol_FPort2::HK_RCProtocol_FPort2(HK_RCProtocol &frontend, bool inverted)
    : HK_RCProtocol_Backend(frontend), _ss(115200, SoftSerial::SERIAL_CONFIG_8N1, inverted)
{
}

// Gives 0 for a byte that can't start a frame. Control frames take three bytes more than their
// length value, downlink frames two.
uint8_t HK_RCProtocol_FPort2::frame_bytes(uint8_t length)
{
    switch (length) {
    case 13:
        return 16;
    case 24:
        return 27;
    case 35:
        return 38;
    case 8:
        return 10;
    default:
        return 0;
    }
}

void HK_RCProtocol_FPort2::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    if (_frontend.get_added_uart() != nullptr) {
        return;
    }
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b, _ss.get_byte_timestamp_us());
    }
}

void HK_RCProtocol_FPort2::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 115200) {
        return;
    }
    byte_in(byte, services().micros());
}

void HK_RCProtocol_FPort2::byte_in(uint8_t byte, uint32_t timestamp_us)
{
    if (timestamp_us - _last_byte_us > FRAME_GAP_US) {
        _ofs = 0;
    }
    _last_byte_us = timestamp_us;
    if (_ofs == 0 && frame_bytes(byte) == 0) {
        return;
    }
    // A control frame needs 0xFF as its second byte; checking at once avoids collecting a whole
    // false frame.
    if (_ofs == 1 && _buf[0] != LEN_DOWNLINK && byte != TYPE_CONTROL) {
        _ofs = 0;
        return;
    }
    _buf[_ofs++] = byte;
    const uint8_t total = frame_bytes(_buf[0]);
    if (_ofs < total) {
        if (_ofs >= MAX_FRAME_BYTES) {
            _ofs = 0;
        }
        return;
    }
    _ofs = 0;
    if (_buf[0] == LEN_DOWNLINK) {
        // The sum runs from the type through the checksum byte and comes out zero for an intact
        // frame; the length byte isn't covered.
        if (crc_sum8_with_carry(&_buf[1], uint32_t(total - 1)) == 0) {
            decode_downlink();
        }
        return;
    }
    decode_control(total, timestamp_us);
}

void HK_RCProtocol_FPort2::decode_control(uint8_t total, uint32_t timestamp_us)
{
    log_data(HK_RCProtocol::FPORT2, timestamp_us, _buf, total);
    if (crc_sum8_with_carry(&_buf[1], uint32_t(total - 1)) != 0) {
        return;
    }
    // 11 data bytes per 8 channels between the type and the flags.
    const uint8_t channels = uint8_t((total - 5) / 11 * 8);
    // Sized for the largest frame: (38 - 5) / 11 * 8 = 24 channels, of which add_input() keeps 18.
    uint16_t values[24];
    decode_11bit_channels(&_buf[2], channels, values, 1000, 1600, 875);
    // Flags, RSSI and checksum are the last three bytes, so they are found from the end at every
    // frame size.
    const bool failsafe = (_buf[total - 3] & FLAG_FAILSAFE) != 0;
    float rssi = float(_buf[total - 2]) * 5.1f;
    rssi = rssi > 255.0f ? 255.0f : rssi;
    _last_channel_count = channels;
    add_input(channels, values, failsafe, int16_t(rssi));
}

void HK_RCProtocol_FPort2::prepare_packet()
{
    // Asking the source again would replace a packet that has not been sent yet.
    if (_pending_valid) {
        return;
    }
    _pending = HK_FrSkyTelemetrySource::Packet{};
    if (HK_FrSkyTelemetrySource *t = telemetry()) {
        (void)t->get_telem_data(_pending);
    }
    _pending_valid = true;
}

void HK_RCProtocol_FPort2::decode_downlink()
{
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    // After a 24-channel control frame, polls go unanswered and writes and reads are not passed
    // on.
    if (uart == nullptr || !_frontend.is_locked_on_port(HK_RCProtocol::FPORT2) ||
        _last_channel_count > 16) {
        return;
    }
    const uint8_t type = _buf[1];
    const uint8_t prim = _buf[2];
    const uint16_t appid = uint16_t(_buf[3] | _buf[4] << 8);
    const uint32_t data = uint32_t(_buf[5]) | uint32_t(_buf[6]) << 8 | uint32_t(_buf[7]) << 16 |
                          uint32_t(_buf[8]) << 24;
    // This comes before the type test, so writes and reads reach the source whether or not the
    // frame is a poll.
    if (prim == PRIM_WRITE || prim == PRIM_READ) {
        if (HK_FrSkyTelemetrySource *t = telemetry()) {
            t->set_telem_data(prim, appid, data);
        }
    }
    if (type != TYPE_POLL) {
        // Frames of another type get no answer, which leaves time to fetch the packet for a coming
        // poll.
        prepare_packet();
        return;
    }
    // Leaving before _pending is touched keeps a waiting packet for the next poll.
    if (_frontend.added_uart_rx_age_us() > REPLY_WINDOW_US) {
        return;
    }
    HK_FrSkyTelemetrySource::Packet p{};
    // A poll with prim 0 is answered with a default packet, and a waiting one stays in _pending.
    if (prim != 0) {
        prepare_packet();
        p = _pending;
        _pending_valid = false;
    }
    uint8_t out[10] = {0x08,
                       TYPE_POLL,
                       p.frame,
                       uint8_t(p.appid),
                       uint8_t(p.appid >> 8),
                       uint8_t(p.data),
                       uint8_t(p.data >> 8),
                       uint8_t(p.data >> 16),
                       uint8_t(p.data >> 24),
                       0};
    out[9] = crc_sum8_with_carry(&out[1], 8);
    (void)uart->write(out, sizeof(out));
}
