/*
 * Holds what the RC decoders have in common: storing a decoded frame, counting it, and serving its
 * channels to the front end. A decoder hands each frame to add_input(), which raises the counters
 * that new_input() and the front end's search compare. Helpers unpack 11-bit channels, translate
 * video transmitter settings and log raw frames, reaching the clock, options and log through the
 * front end's services.
 */
#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"

#include "io/rcprotocol/HK_RCProtocol.hpp"

#include <cstring>

namespace {

constexpr uint32_t OPTION_FAILSAFE_IS_INPUT = 1U << 2;
constexpr uint32_t OPTION_LOG_RAW = 1U << 4;
constexpr uint8_t LOG_BYTES_MAX = 40;

// Transmitter band order 0..4 to the video transmitter's own bands.
const int8_t VTX_BAND_MAP[5] = {3, 4, 2, 1, 0};
// Transmitter power codes 0..7 to mW; -1 leaves the power as it is.
const int16_t VTX_POWER_MW[8] = {-1, 25, 25, 100, 100, 400, 800, -1};

} // namespace

HK_RCProtocolServices &HK_RCProtocol_Backend::services()
{
    return _frontend.services();
}

uint32_t HK_RCProtocol_Backend::rc_options()
{
    return _frontend.services().rc_options();
}

// Compares the valid count with the one seen at the last call, so each call uses up the news,
// however many frames came in between.
bool HK_RCProtocol_Backend::new_input()
{
    const bool ret = _valid_input_count != _last_input_count;
    _last_input_count = _valid_input_count;
    return ret;
}

void HK_RCProtocol_Backend::read(uint16_t *values, uint8_t n) const
{
    if (n > MAX_RCIN_CHANNELS) {
        n = MAX_RCIN_CHANNELS;
    }
    // Copies n values whatever the frame's channel count was; num_channels() tells how many the
    // last frame filled.
    memcpy(values, _values, n * sizeof(values[0]));
}

void HK_RCProtocol_Backend::add_input(uint8_t count, const uint16_t *values, bool in_failsafe,
                                      int16_t rssi, int16_t link_quality)
{
    if (count > MAX_RCIN_CHANNELS) {
        count = MAX_RCIN_CHANNELS;
    }
    memcpy(_values, values, count * sizeof(values[0]));
    _num_channels = count;
    _frame_count++;
    // A failsafe frame raises only the frame count, which is enough for a lock, unless RC_OPTIONS
    // bit 2 makes it count as input too.
    if (!in_failsafe || (rc_options() & OPTION_FAILSAFE_IS_INPUT) != 0) {
        _valid_input_count++;
    }
    _rssi = rssi;
    _rx_link_quality = link_quality;
}

void HK_RCProtocol_Backend::decode_11bit_channels(const uint8_t *data, uint8_t count,
                                                  uint16_t *values, uint16_t mult, uint16_t div,
                                                  uint16_t offset)
{
    uint8_t ch = 0;
    // Only whole groups of eight are decoded: a count of 16 reads 22 bytes, and a remainder below
    // eight leaves its values unwritten.
    while (count - ch >= 8) {
        // Eight 11-bit values fill 11 bytes exactly.
        uint32_t acc = 0;
        uint8_t bits = 0;
        const uint8_t *p = data + (ch / 8) * 11;
        for (uint8_t i = 0; i < 8; i++) {
            // Bits are taken lowest first. The first value loads two bytes and leaves 5 bits over,
            // so the second needs just one more byte.
            while (bits < 11) {
                acc |= uint32_t(*p++) << bits;
                bits += 8;
            }
            const uint32_t raw = acc & 0x7FF;
            acc >>= 11;
            bits -= 11;
            // A div of 0 yields the bare offset. With mult 5, div 8 and offset 880, a raw 992
            // becomes 880 + 620 = 1500.
            values[ch + i] = div == 0 ? offset : uint16_t(offset + mult * raw / div);
        }
        ch += 8;
    }
}

void HK_RCProtocol_Backend::configure_vtx(uint8_t band, uint8_t channel, uint8_t power,
                                          uint8_t pit_mode)
{
    // Out-of-range codes become -1, which leaves the setting alone. Band 0 maps to 3, and power
    // code 5 to 400 mW.
    const int8_t our_band = band < 5 ? VTX_BAND_MAP[band] : -1;
    const int16_t power_mw = power < 8 ? VTX_POWER_MW[power] : -1;
    services().set_vtx(our_band, channel, power_mw, pit_mode != 0);
}

void HK_RCProtocol_Backend::log_data(uint8_t protocol, uint32_t timestamp, const uint8_t *data,
                                     uint8_t length)
{
    if ((rc_options() & OPTION_LOG_RAW) == 0) {
        return;
    }
    HK_RCProtocolServices::FrameRecord r{};
    r.time_us = services().micros();
    r.timestamp = timestamp;
    r.protocol = protocol;
    // Longer frames are cut to the 40 bytes that words can hold; the zeroed record pads shorter
    // ones.
    r.length = length < LOG_BYTES_MAX ? length : LOG_BYTES_MAX;
    memcpy(r.words, data, r.length);
    services().log_frame(r);
}
