/*
 * Assembles GHST frames byte by byte, checks their CRC, and turns channel frames into µs values
 * and statistics frames into RSSI, link quality and RF mode. process_byte collects and sums the
 * bytes; frame_complete sorts good frames by type, then asks the telemetry whether to reply.
 * Channels, RSSI and link quality keep their values between frames, so a report joins the newest
 * channels with the last statistics. A reply is fetched once and held in _pending until it can
 * leave inside the reply window.
 */
#include "io/rcprotocol/HK_RCProtocol_GHST.hpp"

#include "core/math/HK_CRC.hpp"
#include "hal/UARTDriver.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocol_CRSF.hpp"

#include <cstring>

namespace {
constexpr uint8_t ADDRESS = 0x82;
// Length leaves out the first two bytes, so 12 means a frame of 14 bytes, exactly FRAME_MAX.
constexpr uint8_t LENGTH_MAX = 12;
constexpr uint32_t PARTIAL_TIMEOUT_US = 10000;
constexpr uint32_t RX_ACTIVE_MS = 150;
constexpr uint32_t RC_RECENT_MS = 500;
constexpr uint32_t REPLY_WINDOW_US = 1000;
// What a reply needs from the decision to its first bit on the wire: the
// write, the port's start and the last byte's stamp rounding.
constexpr uint32_t REPLY_LATENCY_US = 50;
constexpr uint32_t BAUD_ALT = 420000;
constexpr uint32_t OPTION_LQ_AS_RSSI = 1U << 11;

// Link rate, Hz, for RF modes 5..18.
const uint16_t RF_MODE_RATES[14] = {55, 160, 250, 19, 250, 500, 150, 250, 0, 0, 0, 0, 0, 0};

HK_RCProtocol_GHST *g_instance = nullptr;
HK_RCProtocol_GHST::GhostTelemetry *g_installed_telem = nullptr;
} // namespace

void HK_RCProtocol_GHST::install_telemetry(GhostTelemetry *telem)
{
    g_installed_telem = telem;
}

HK_RCProtocol_GHST *HK_RCProtocol_GHST::get_singleton()
{
    return g_instance;
}

HK_RCProtocol_GHST *HK::ghost()
{
    return HK_RCProtocol_GHST::get_singleton();
}

HK_RCProtocol_GHST::HK_RCProtocol_GHST(HK_RCProtocol &frontend) : HK_RCProtocol_Backend(frontend)
{
    if (g_instance != nullptr) {
        services().panic("Duplicate GHST handler");
    }
    g_instance = this;
}

HK_RCProtocol_GHST::~HK_RCProtocol_GHST()
{
    g_instance = nullptr;
}

uint16_t HK_RCProtocol_GHST::link_rate_for_mode(uint8_t rf_mode)
{
    // The mode arrives as a 5-bit field, 0..31, so the range test guards the table. Mode 8 reads
    // entry 3, 19 Hz; mode 13 reads a zero entry.
    return rf_mode >= 5 && rf_mode <= 18 ? RF_MODE_RATES[rf_mode - 5] : 0;
}

uint16_t HK_RCProtocol_GHST::get_link_rate() const
{
    return link_rate_for_mode(_rf_mode);
}

bool HK_RCProtocol_GHST::is_telemetry_supported() const
{
    return _rf_mode == 5 || _rf_mode == 6 || _rf_mode == 8 || _rf_mode == 10;
}

bool HK_RCProtocol_GHST::is_rx_active() const
{
    // Without the count, the zero start value of _last_rx_ms would pass for a frame while millis()
    // is still below 150.
    return _frames_ever > 0 && _frontend.services().millis() - _last_rx_ms < RX_ACTIVE_MS;
}

void HK_RCProtocol_GHST::process_handshake(uint32_t baud)
{
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    // Moves the port to 420000 only when GHST is enabled without CRSF; the rate test keeps later
    // calls from reopening it.
    if (uart == nullptr || baud != 416666 || !_frontend.protocol_enabled(HK_RCProtocol::GHST) ||
        _frontend.protocol_enabled(HK_RCProtocol::CRSF) || uart->get_baud_rate() == BAUD_ALT) {
        return;
    }
    uart->begin(BAUD_ALT);
}

void HK_RCProtocol_GHST::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 416666 && baud != BAUD_ALT) {
        return;
    }
    const uint32_t now_us = services().micros();
    // The byte that finds a stale or full buffer is not lost: it becomes byte 0 of the next frame.
    // The length test also keeps the write below inside _buf.
    if (_len > 0 && (now_us - _start_frame_us > PARTIAL_TIMEOUT_US || _len > FRAME_MAX - 1)) {
        _len = 0;
    }
    if (_len == 0) {
        _start_frame_us = now_us;
    }
    _buf[_len++] = byte;
    if (_len < 3 || _buf[0] != ADDRESS) {
        return;
    }
    const uint8_t length = _buf[1];
    if (_len == 3) {
        if (length > LENGTH_MAX) {
            _len = 0;
            return;
        }
        // The sum starts at the type and stops before the CRC: with length 12 it covers bytes 2 to
        // 12, and byte 13 is what it is compared with.
        _crc = crc8_dvb_s2(0, byte);
    } else if (_len < length + 2U) {
        _crc = crc8_dvb_s2(_crc, byte);
    }
    if (_len > length + 2U || length < 2) {
        _len = 0;
        return;
    }
    if (_len == length + 2U) {
        frame_complete(now_us);
    }
}

void HK_RCProtocol_GHST::frame_complete(uint32_t now_us)
{
    const uint8_t length = _buf[1];
    log_data(HK_RCProtocol::GHST, now_us, _buf, length);
    const bool good = _crc == _buf[length + 1];
    // Cleared for good and bad frames alike, so the next byte starts afresh; the contents of _buf
    // stay readable for the decoding below.
    _len = 0;
    if (!good) {
        return;
    }
    _last_rx_ms = services().millis();
    _frames_ever++;
    const uint8_t type = _buf[2];
    const uint8_t *payload = &_buf[3];
    const uint8_t payload_len = uint8_t(length - 2);
    const bool channel_frame = (type >= 0x10 && type <= 0x12) || (type >= 0x30 && type <= 0x32);
    // decode_channels reads ten payload bytes: six for four 12-bit values and four auxiliary ones.
    // Statistics need nine, because payload[8] is read.
    if (channel_frame && payload_len >= 10) {
        decode_channels(type, payload);
        _last_rc_frame_ms = _last_rx_ms;
        add_input(NUM_CHANNELS, _channels, false, _rssi, _link_quality);
    } else if ((type == 0x13 || type == 0x33) && payload_len >= 9) {
        decode_link_statistics(payload);
    }
    GhostTelemetry *telem = _telem != nullptr ? _telem : g_installed_telem;
    if (telem != nullptr && telem->process_frame(type)) {
        process_telemetry(*telem);
    }
}

void HK_RCProtocol_GHST::decode_channels(uint8_t type, const uint8_t *p)
{
    // Two 12-bit values share three bytes, low bits first: 0x34 0x52 0x67 gives 0x234 and 0x675.
    const uint16_t raw[4] = {
        uint16_t(p[0] | (p[1] & 15) << 8),
        uint16_t(p[2] << 4 | p[1] >> 4),
        uint16_t(p[3] | (p[4] & 15) << 8),
        uint16_t(p[5] << 4 | p[4] >> 4),
    };
    const bool fine = type >= 0x30;
    for (uint8_t i = 0; i < 4; i++) {
        // Fine types map raw 2048 to 512 + 988 = 1500 µs. The others map raw 1984 to (2480 - 430)
        // / 4 + 988 = 1500 µs, and need signed arithmetic because the difference is negative for
        // small raw values.
        if (fine) {
            _channels[i] = uint16_t((raw[i] >> 2) + 988);
        } else {
            _channels[i] = uint16_t((((5 * int32_t(raw[i])) >> 2) - 430) / 4 + 988);
        }
    }
    // 0x11 and 0x31 both give index 8, channels 9-12. The other auxiliary channels keep what their
    // own last frame set.
    const uint8_t first_aux = uint8_t(4 + 4 * ((type & 0x0F) % 3));
    for (uint8_t i = 0; i < 4; i++) {
        _channels[first_aux + i] =
            fine ? uint16_t(2 * p[6 + i] + 988) : uint16_t(p[6 + i] * 5 + 880);
    }
}

void HK_RCProtocol_GHST::decode_link_statistics(const uint8_t *payload)
{
    _link_quality = payload[6];
    if ((rc_options() & OPTION_LQ_AS_RSSI) != 0) {
        // A link quality of 100 becomes 250; from 102 up the result is held at 255.
        float v = float(payload[6]) * 2.5f;
        v = v > 255.0f ? 255.0f : v;
        _rssi = int16_t(v + 0.5f);
    } else {
        _rssi = HK_RCProtocol_CRSF::rssi_from_dbm(payload[7]);
    }
    _rf_mode = payload[8] & 31;
}

void HK_RCProtocol_GHST::process_telemetry(GhostTelemetry &telem)
{
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    // A frame fetched earlier but not yet sent goes first. The size passed leaves out the last
    // byte of _pending, which the CRC may need.
    if (!_pending_valid) {
        const bool rc_recent = services().millis() - _last_rc_frame_ms < RC_RECENT_MS;
        _pending_valid = telem.get_telem_data(_pending, FRAME_MAX - 1, rc_recent);
        if (!_pending_valid) {
            return;
        }
    }
    // A last received byte more than 950 µs old is too late; the frame then stays in _pending for
    // the next request.
    if (uart == nullptr || !_frontend.is_locked_on_port(HK_RCProtocol::GHST) ||
        _frontend.added_uart_rx_age_us() + REPLY_LATENCY_US > REPLY_WINDOW_US) {
        // A reply must start inside the window: one decided at its very
        // end reaches the wire a little after it.
        return;
    }
    // Checked before it serves as an index: 12 puts the CRC at byte 13, the last one. A frame with
    // a bad length is dropped so that it cannot block later ones.
    const uint8_t length = _pending[1];
    if (length < 2 || length > LENGTH_MAX) {
        _pending_valid = false;
        return;
    }
    _pending[length + 1] = crc8_dvb_s2_update(0, &_pending[2], length - 1U);
    if (!_unbuffered) {
        // A reply must leave now, not at the port's next transmit tick: the
        // receiver listens for 1000 µs after its frame.
        _unbuffered = uart->set_unbuffered_writes(true);
    }
    (void)uart->write(_pending, length + 2U);
    _pending_valid = false;
}
