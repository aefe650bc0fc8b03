/*
 * Assembles satellite frames from bytes, learns how wide their channel words are and converts the
 * words to µs. Bytes from the pulse pin or a port meet in byte_in(), which uses the silence
 * between frames to find a start. decode() passes frames to guess_width() until _channel_shift is
 * set and only then fills _last_values. Those values last between frames, since one frame has room
 * for seven of up to twelve channels.
 */
#include "io/rcprotocol/HK_RCProtocol_DSM.hpp"

#include "io/rcprotocol/HK_RCProtocol.hpp"

namespace {
constexpr uint32_t FRAME_GAP_MS = 4;     // a gap longer than this starts a frame
constexpr uint32_t WIDTH_RESET_MS = 200; // a pause this long learns the width again
constexpr uint8_t WIDTH_SAMPLES = 6;
constexpr uint8_t MIN_CHANNELS = 5;
// Masks of 5 to 16 contiguous channel numbers.
const uint16_t CHANNEL_MASKS[] = {0x1F,  0x3F,  0x7F,   0xFF,   0x1FF,  0x3FF,
                                  0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};
// Channel numbers 0, 1, 2 (throttle, aileron, elevator) become 2, 0, 1.
const uint8_t CHANNEL_ORDER[3] = {2, 0, 1};

bool is_contiguous_mask(uint16_t m)
{
    for (uint16_t c : CHANNEL_MASKS) {
        if (m == c) {
            return true;
        }
    }
    return false;
}
} // namespace

HK_RCProtocol_DSM::HK_RCProtocol_DSM(HK_RCProtocol &frontend)
    : HK_RCProtocol_Backend(frontend), _ss(115200, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void HK_RCProtocol_DSM::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    uint8_t b;
    if (_ss.process_pulse(width_high_us, width_low_us, b)) {
        byte_in(b, _ss.get_byte_timestamp_us() / 1000U);
    }
}

void HK_RCProtocol_DSM::process_byte(uint8_t byte, uint32_t baud)
{
    if (baud != 115200) {
        return;
    }
    byte_in(byte, services().millis());
}

void HK_RCProtocol_DSM::byte_in(uint8_t byte, uint32_t timestamp_ms)
{
    const bool gap = timestamp_ms - _last_byte_ms > FRAME_GAP_MS;
    _last_byte_ms = timestamp_ms;
    if (!_synced) {
        // Out of sync, bytes are ignored until a gap shows where a frame starts.
        if (!gap) {
            return;
        }
        _synced = true;
        _ofs = 0;
    } else if (gap && _ofs > 0) {
        // A gap inside a frame means bytes were lost. This byte is dropped too, and collecting
        // resumes after another gap.
        _synced = false;
        return;
    }
    if (gap) {
        _ofs = 0;
    }
    _frame[_ofs++] = byte;
    if (_ofs < FRAME_BYTES) {
        return;
    }
    _ofs = 0;
    log_data(HK_RCProtocol::DSM, timestamp_ms * 1000U, _frame, FRAME_BYTES);
    uint16_t num_values = 0;
    if (!decode(timestamp_ms, &num_values)) {
        // Frames seen while the width is unknown must not count towards protocol detection, so the
        // count restarts.
        _synced = false;
        reset_frame_count();
        return;
    }
    if (num_values >= MIN_CHANNELS) {
        add_input(uint8_t(num_values), _last_values, false);
    }
}

void HK_RCProtocol_DSM::guess_width(const uint8_t *frame, uint8_t words)
{
    for (uint8_t i = 0; i < words; i++) {
        const uint16_t w = uint16_t(frame[2 + 2 * i] << 8 | frame[3 + 2 * i]);
        if (w == 0xFFFF) {
            continue;
        }
        // Notes the channel number the word would have at either width. Channel 3 at mid value in
        // 11-bit form is 0x1C00: 3 when shifted by 11, but 7 when shifted by 10.
        _cs10 = uint16_t(_cs10 | 1U << ((w >> 10) & 15));
        _cs11 = uint16_t(_cs11 | 1U << ((w >> 11) & 15));
    }
    if (++_samples < WIDTH_SAMPLES) {
        return;
    }
    const bool m10 = is_contiguous_mask(_cs10);
    const bool m11 = is_contiguous_mask(_cs11);
    // A width is accepted when it alone yields channel numbers from 0 up without holes. If both or
    // neither do, it stays unknown and six more frames are sampled.
    if (m11 && !m10) {
        _channel_shift = 11;
    } else if (m10 && !m11) {
        _channel_shift = 10;
    }
    _cs10 = 0;
    _cs11 = 0;
    _samples = 0;
}

bool HK_RCProtocol_DSM::decode(uint32_t frame_time_ms, uint16_t *num_values)
{
    if (_channel_shift != 0 && frame_time_ms - _last_frame_ms > WIDTH_RESET_MS) {
        _channel_shift = 0;
        _cs10 = 0;
        _cs11 = 0;
        _samples = 0;
    }
    _last_frame_ms = frame_time_ms;

    const uint32_t vtx = uint32_t(_frame[12]) << 24 | uint32_t(_frame[13]) << 16 |
                         uint32_t(_frame[14]) << 8 | _frame[15];
    const bool have_vtx = (vtx & 0xF000F000U) == 0xE000E000U && (_frame[2] & 0x80) == 0;
    // The settings take the place of the last two channel words, which leaves five.
    const uint8_t words = have_vtx ? 5 : 7;

    if (_channel_shift == 0) {
        guess_width(_frame, words);
        return false;
    }
    if (have_vtx) {
        configure_vtx(uint8_t((vtx >> 21) & 7), uint8_t((vtx >> 16) & 15), uint8_t(vtx & 7),
                      uint8_t((vtx >> 4) & 1));
    }
    const uint16_t value_mask = uint16_t((1U << _channel_shift) - 1U);
    for (uint8_t i = 0; i < words; i++) {
        const uint16_t w = uint16_t(_frame[2 + 2 * i] << 8 | _frame[3 + 2 * i]);
        if (w == 0xFFFF) {
            continue;
        }
        uint8_t channel = uint8_t((w >> _channel_shift) & 15);
        int32_t value = w & value_mask;
        if (channel >= MAX_CHANNELS) {
            continue;
        }
        // Doubling brings 10-bit counts to the 11-bit scale: 512 becomes 1024 and so 1500 µs.
        // value is signed because counts under 1024 give a negative offset; 0 ends at 898 µs.
        if (_channel_shift == 10) {
            value *= 2;
        }
        // 11-bit counts to µs: 1024 is 1500 µs, 1700 counts per 1000 µs
        value = (value - 1024) * 1000 / 1700 + 1500;
        if (channel < 3) {
            channel = CHANNEL_ORDER[channel];
        }
        _last_values[channel] = uint16_t(value);
        // This only grows, so a frame with few channels still reports up to the highest one seen
        // so far.
        if (channel + 1U > _max_channel_seen) {
            _max_channel_seen = uint16_t(channel + 1U);
        }
    }
    *num_values = _max_channel_seen;
    return true;
}
