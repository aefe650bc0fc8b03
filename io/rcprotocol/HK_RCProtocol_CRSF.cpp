/*
 * Cuts a serial byte stream into checksummed frames and reports the channels they carry.
 * process_byte() appends to _buf, check_buffer() takes out each whole frame or resynchronises, and
 * decode_frame() acts on the frame type. Link statistics only update _rssi and _link_quality,
 * which go out with the next channel frame. _channels persists between frames, so a subset frame
 * changes just the slots it carries. The RSSI option takes effect through update(), which caches
 * it in _lq_as_rssi.
 */
#include "io/rcprotocol/HK_RCProtocol_CRSF.hpp"

#include "core/math/HK_CRC.hpp"
#include "hal/UARTDriver.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"

#include <cstring>

namespace {
constexpr uint8_t ADDRESS_FLIGHT_CONTROLLER = 0xC8;
constexpr uint8_t TYPE_LINK_STATISTICS = 0x14;
constexpr uint8_t TYPE_RC_CHANNELS_PACKED = 0x16;
constexpr uint8_t TYPE_SUBSET_RC_CHANNELS = 0x17;
constexpr uint8_t TYPE_LINK_STATISTICS_RX = 0x1C;
constexpr uint8_t TYPE_LINK_STATISTICS_TX = 0x1D;
constexpr uint8_t LENGTH_MIN = 2;
constexpr uint8_t LENGTH_MAX = 62;
constexpr uint32_t PARTIAL_TIMEOUT_US = 50000;
constexpr uint32_t RX_ACTIVE_MS = 150;
constexpr uint32_t OPTION_LQ_AS_RSSI = 1U << 11;
constexpr uint32_t OPTION_CRSF_420000 = 1U << 13;
constexpr uint32_t BAUD_ALT = 420000;

HK_RCProtocol_CRSF *g_instance = nullptr;

int16_t lq_to_rssi(int32_t lq)
{
    // A link quality of 100 gives 250. The clamp keeps the result in 0..255 and the added half
    // rounds to nearest.
    float v = float(lq) * 2.5f;
    v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    return int16_t(v + 0.5f);
}
} // namespace

HK_RCProtocol_CRSF::HK_RCProtocol_CRSF(HK_RCProtocol &frontend) : HK_RCProtocol_Backend(frontend)
{
    if (g_instance != nullptr) {
        services().panic("Duplicate CRSF handler");
    }
    g_instance = this;
}

HK_RCProtocol_CRSF::~HK_RCProtocol_CRSF()
{
    g_instance = nullptr;
}

int16_t HK_RCProtocol_CRSF::rssi_from_dbm(uint8_t dbm)
{
    if (dbm <= 49) {
        return 255;
    }
    if (dbm > 120) {
        return 0;
    }
    // Falls linearly from 255 at 50 to 0 at 120; 85 gives 0.5 * 255 = 127.5, rounded to 128.
    const float v = (1.0f - float(dbm - 50) / 70.0f) * 255.0f;
    return int16_t(v + 0.5f);
}

// Moves the port from 416666 to 420000 baud when the option asks for it. Checking the port's
// actual rate keeps later handshakes from opening it again.
void HK_RCProtocol_CRSF::process_handshake(uint32_t baud)
{
    HK_HAL::UARTDriver *uart = _frontend.get_added_uart();
    if (uart == nullptr || baud != 416666 || (rc_options() & OPTION_CRSF_420000) == 0 ||
        !_frontend.protocol_enabled(HK_RCProtocol::CRSF) || uart->get_baud_rate() == BAUD_ALT) {
        return;
    }
    uart->begin(BAUD_ALT);
}

void HK_RCProtocol_CRSF::update()
{
    _lq_as_rssi = (rc_options() & OPTION_LQ_AS_RSSI) != 0;
}

// Any frame with a good CRC counts, even one of a type that isn't decoded. _frames_ever covers the
// time before the first frame, when _last_rx_frame_ms is still zero.
bool HK_RCProtocol_CRSF::is_rx_active() const
{
    return _frames_ever > 0 && _frontend.services().millis() - _last_rx_frame_ms < RX_ACTIVE_MS;
}

void HK_RCProtocol_CRSF::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 416666 && baud != 1000000 && baud != 2000000 && baud != BAUD_ALT) {
        return;
    }
    const uint32_t now_us = services().micros();
    // A partial frame older than 50 ms is dropped so that stale bytes can't join a new one; the
    // length test keeps the write below inside _buf.
    if (_len >= FRAME_MAX || (_len > 0 && now_us - _start_frame_us > PARTIAL_TIMEOUT_US)) {
        _len = 0;
    }
    if (_len == 0) {
        _start_frame_us = now_us;
    }
    _buf[_len++] = byte;
    check_buffer(now_us);
}

void HK_RCProtocol_CRSF::check_buffer(uint32_t now_us)
{
    while (_len >= 3) {
        const uint8_t length = _buf[1];
        bool bad =
            _buf[0] != ADDRESS_FLIGHT_CONTROLLER || length < LENGTH_MIN || length > LENGTH_MAX;
        if (!bad) {
            // length counts type, payload and CRC, so a frame takes length + 2 bytes: 24 means 26
            // in all, with the CRC taken over 23 bytes from _buf[2] and stored in _buf[25].
            if (_len < length + 2) {
                return;
            }
            const uint8_t crc = crc8_dvb_s2_update(0, &_buf[2], length - 1U);
            bad = crc != _buf[length + 1];
        }
        if (!bad) {
            (void)decode_frame(now_us);
            const uint8_t used = uint8_t(length + 2);
            // The bytes left may already hold another frame, so they move to the front and the
            // loop goes round again.
            memmove(_buf, &_buf[used], _len - used);
            _len = uint8_t(_len - used);
            _start_frame_us = now_us;
            continue;
        }
        // Resynchronise at the next address byte after this frame's start.
        const void *next = memchr(&_buf[1], ADDRESS_FLIGHT_CONTROLLER, _len - 1U);
        if (next == nullptr) {
            _len = 0;
            return;
        }
        // The search began at index 1, so at least one byte goes on each pass and the loop ends.
        const uint8_t skip = uint8_t(static_cast<const uint8_t *>(next) - _buf);
        memmove(_buf, &_buf[skip], _len - skip);
        _len = uint8_t(_len - skip);
        _start_frame_us = now_us;
    }
}

bool HK_RCProtocol_CRSF::decode_frame(uint32_t now_us)
{
    const uint8_t length = _buf[1];
    const uint8_t type = _buf[2];
    const uint8_t *payload = &_buf[3];
    const uint8_t payload_len = uint8_t(length - 2);
    log_data(HK_RCProtocol::CRSF, now_us, _buf, uint8_t(length + 2));
    _last_frame_us = now_us;
    _last_rx_frame_ms = services().millis();
    _frames_ever++;
    bool channels = false;
    switch (type) {
    case TYPE_RC_CHANNELS_PACKED:
        if (payload_len < 22) {
            return false;
        }
        // raw 172..1811 covers 988..2012 µs: µs = raw * 5 / 8 + 880
        decode_11bit_channels(payload, 16, _channels, 5, 8, 880);
        channels = true;
        break;
    case TYPE_SUBSET_RC_CHANNELS:
        decode_subset(payload, length);
        channels = true;
        break;
    case TYPE_LINK_STATISTICS:
        if (payload_len >= 10) {
            decode_link_statistics(payload);
        }
        break;
    case TYPE_LINK_STATISTICS_RX:
    case TYPE_LINK_STATISTICS_TX:
        if (payload_len >= 3) {
            _rssi =
                _lq_as_rssi ? lq_to_rssi(payload[2]) : int16_t(float(payload[1]) * 255.0f * 0.01f);
        }
        break;
    default:
        break;
    }
    if (channels) {
        add_input(MAX_RCIN_CHANNELS, _channels, false, _rssi, _link_quality);
    }
    return true;
}

void HK_RCProtocol_CRSF::decode_link_statistics(const uint8_t *payload)
{
    _link_quality = payload[2];
    if (_lq_as_rssi) {
        _rssi = lq_to_rssi(payload[2]);
    } else {
        _rssi = rssi_from_dbm(payload[4] != 0 ? payload[1] : payload[0]);
    }
}

void HK_RCProtocol_CRSF::decode_subset(const uint8_t *payload, uint8_t length)
{
    static const uint16_t MASKS[4] = {0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    static const float SCALES[4] = {1.0f, 0.5f, 0.25f, 0.125f};
    // The first byte holds the first slot in bits 0..4 and the resolution in bits 5..6, for 10 to
    // 13 bits a channel.
    const uint8_t first = payload[0] & 0x1F;
    const uint8_t r = (payload[0] >> 5) & 3;
    const uint8_t bits = uint8_t(10 + r);
    // Length 14 at 11 bits gives (112 - 21) / 11 = 8 channels, the 88 bits of its 11 data bytes.
    // Where this estimate is one too high, running out of bits ends the loop.
    int32_t count = (int32_t(length) * 8 - 21) / bits;
    if (count > MAX_CHANNELS) {
        count = MAX_CHANNELS;
    }
    // The payload after the first byte ends before the CRC.
    const uint8_t data_bytes = uint8_t(length - 3);
    uint32_t acc = 0;
    uint8_t acc_bits = 0;
    uint8_t in = 1;
    for (int32_t n = 0; n < count; n++) {
        while (acc_bits < bits && in <= data_bytes && in < 62) {
            acc |= uint32_t(payload[in++]) << acc_bits;
            acc_bits += 8;
        }
        if (acc_bits < bits) {
            break;
        }
        const uint32_t slot = uint32_t(first) + uint32_t(n);
        // first can be as high as 31, so a slot past the array ends the loop.
        if (slot >= MAX_CHANNELS) {
            break;
        }
        const uint32_t raw = acc & MASKS[r];
        acc >>= bits;
        acc_bits = uint8_t(acc_bits - bits);
        // Each resolution maps to the same range: raw 512 at 10 bits and raw 1024 at 11 bits both
        // give 1500 µs.
        _channels[slot] = uint16_t(int32_t(SCALES[r] * float(raw) + 988.0f));
    }
}
