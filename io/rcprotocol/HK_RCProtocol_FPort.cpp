/*
 * Decodes control frames into channels and answers downlink polls with telemetry. Bytes from
 * either input pass through byte_in(), which removes the stuffing, checks length, type and
 * checksum, and calls decode_control() or decode_downlink(). The latter forwards writes and reads
 * to the telemetry source and answers other polls through send_reply(). A packet fetched for a
 * reply stays in _pending until it is written, so a missed reply window doesn't lose it.
 */
#include "io/rcprotocol/HK_RCProtocol_FPort.hpp"

#include "core/math/HK_CRC.hpp"
#include "hal/UARTDriver.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"

namespace {
constexpr uint8_t FRAME_MARKER = 0x7E;
constexpr uint8_t ESCAPE = 0x7D;
constexpr uint8_t LEN_CONTROL = 0x19;
constexpr uint8_t LEN_DOWNLINK = 0x08;
constexpr uint8_t TYPE_CONTROL = 0x00;
constexpr uint8_t TYPE_DOWNLINK = 0x01;
constexpr uint8_t PRIM_NULL = 0x00;
constexpr uint8_t PRIM_DATA = 0x10;
constexpr uint8_t PRIM_WRITE = 0x30;
constexpr uint8_t PRIM_READ = 0x31;
constexpr uint8_t FLAG_FAILSAFE = 1U << 3;
constexpr uint32_t FRAME_GAP_US = 2000;
constexpr uint32_t REPLY_WINDOW_US = 2500;
constexpr uint32_t OPTION_FPORT_PAD = 1U << 3;
} // namespace

HK_RCProtocol_FPort::HK_RCProtocol_FPort(HK_RCProtocol &frontend, bool inverted)
    : HK_RCProtocol_Backend(frontend), _ss(115200, SoftSerial::SERIAL_CONFIG_8N1, inverted)
{
}

void HK_RCProtocol_FPort::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    // With a serial port added, pulses are ignored so that two sources don't mix in _buf.
    if (_frontend.get_added_uart() != nullptr) {
        return;
    }
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b, _ss.get_byte_timestamp_us());
    }
}

void HK_RCProtocol_FPort::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 115200) {
        return;
    }
    byte_in(byte, services().micros());
}

void HK_RCProtocol_FPort::byte_in(uint8_t byte, uint32_t timestamp_us)
{
    // Silence of 2000 µs abandons a partial frame, including a half-read escape.
    if (timestamp_us - _last_byte_us >= FRAME_GAP_US) {
        _ofs = 0;
        _escape = false;
    }
    _last_byte_us = timestamp_us;
    if (_ofs == 0) {
        if (byte == FRAME_MARKER) {
            _buf[_ofs++] = byte;
        }
        return;
    }
    // The escape byte isn't stored, so _ofs counts unstuffed bytes: 0x7D 0x5E becomes a single
    // 0x7E.
    if (byte == ESCAPE && !_escape) {
        _escape = true;
        return;
    }
    if (_escape) {
        byte ^= 0x20;
        _escape = false;
    }
    _buf[_ofs++] = byte;
    // Refusing other lengths here keeps the frame within _buf, as the size needed below is chosen
    // by this byte alone.
    if (_ofs == 2 && byte != LEN_CONTROL && byte != LEN_DOWNLINK) {
        _ofs = 0;
        return;
    }
    if (_ofs == 3) {
        const bool ok = (_buf[1] == LEN_CONTROL && byte == TYPE_CONTROL) ||
                        (_buf[1] == LEN_DOWNLINK && byte == TYPE_DOWNLINK);
        if (!ok) {
            _ofs = 0;
            return;
        }
    }
    // Length 25 plus two markers, the length byte and the checksum makes 29; length 8 makes 12 in
    // the same way.
    const uint8_t need = _buf[1] == LEN_CONTROL ? CONTROL_FRAME_BYTES : DOWNLINK_FRAME_BYTES;
    if (_ofs < need) {
        return;
    }
    _ofs = 0;
    log_data(HK_RCProtocol::FPORT, timestamp_us, _buf, need);
    // Length through checksum, the closing marker excluded.
    if (_buf[need - 1] != FRAME_MARKER || crc_sum8_with_carry(&_buf[1], uint32_t(need - 2)) != 0) {
        return;
    }
    if (need == CONTROL_FRAME_BYTES) {
        decode_control();
    } else {
        decode_downlink();
    }
}

void HK_RCProtocol_FPort::decode_control()
{
    uint16_t values[16];
    // Raw 1000 gives 875 + 1000 * 1000 / 1600 = 1500 µs.
    decode_11bit_channels(&_buf[3], 16, values, 1000, 1600, 875);
    const bool failsafe = (_buf[25] & FLAG_FAILSAFE) != 0;
    // Scales 0..50 to 0..255; larger values are clamped.
    float rssi = float(_buf[26]) * 5.1f;
    rssi = rssi > 255.0f ? 255.0f : rssi;
    add_input(16, values, failsafe, int16_t(rssi));
}

void HK_RCProtocol_FPort::decode_downlink()
{
    const uint8_t prim = _buf[3];
    const uint16_t appid = uint16_t(_buf[4] | _buf[5] << 8);
    const uint32_t data = uint32_t(_buf[6]) | uint32_t(_buf[7]) << 8 | uint32_t(_buf[8]) << 16 |
                          uint32_t(_buf[9]) << 24;
    switch (prim) {
    case PRIM_DATA:
        _polls_seen = true;
        send_reply();
        break;
    case PRIM_NULL:
        // Once a data poll has been seen, null polls go unanswered.
        if (_polls_seen) {
            break;
        }
        // Without data polls, answer two null polls of every three.
        if (_null_count < 2) {
            _null_count++;
            send_reply();
        } else {
            _null_count = 0;
        }
        break;
    case PRIM_WRITE:
    case PRIM_READ:
        // Writes and reads are passed on without a reply.
        if (HK_FrSkyTelemetrySource *t = telemetry()) {
            t->set_telem_data(prim, appid, data);
        }
        break;
    default:
        send_reply();
        break;
    }
}

void HK_RCProtocol_FPort::send_reply()
{
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    if (uart == nullptr || !_frontend.is_locked_on_port(HK_RCProtocol::FPORT)) {
        return;
    }
    // The packet is fetched before the window check, so one that comes too late for this poll is
    // ready for the next.
    if (!_pending_valid) {
        _pending = HK_FrSkyTelemetrySource::Packet{};
        if (HK_FrSkyTelemetrySource *t = telemetry()) {
            (void)t->get_telem_data(_pending);
        }
        _pending_valid = true;
    }
    if (_frontend.added_uart_rx_age_us() > REPLY_WINDOW_US) {
        return;
    }
    uint8_t raw[10] = {0x08,
                       0x81,
                       _pending.frame,
                       uint8_t(_pending.appid),
                       uint8_t(_pending.appid >> 8),
                       uint8_t(_pending.data),
                       uint8_t(_pending.data >> 8),
                       uint8_t(_pending.data >> 16),
                       uint8_t(_pending.data >> 24),
                       0};
    // The checksum covers the unstuffed bytes and is itself stuffed below if it needs to be.
    raw[9] = crc_sum8_with_carry(raw, 9);
    // Room for the pad byte and for ten bytes that each need an escape.
    uint8_t out[1 + 2 * sizeof(raw)];
    uint8_t n = 0;
    if ((rc_options() & OPTION_FPORT_PAD) != 0) {
        out[n++] = 0xFF;
    }
    for (uint8_t b : raw) {
        if (b == FRAME_MARKER || b == ESCAPE) {
            out[n++] = ESCAPE;
            out[n++] = uint8_t(b ^ 0x20);
        } else {
            out[n++] = b;
        }
    }
    (void)uart->write(out, n);
    _pending_valid = false;
}
