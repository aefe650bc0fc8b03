/*
 * Measures each channel as one high+low pair and counts pairs until a long one closes the frame.
 * The counter is both the write index and the state, with -1 meaning that pairs are ignored until
 * the next gap.
 */
#include "io/rcprotocol/HK_RCProtocol_PPMSum.hpp"

namespace {
constexpr uint32_t FRAME_GAP_US = 2700;
constexpr uint32_t MIN_WIDTH_US = 700;  // exclusive
constexpr uint32_t MAX_WIDTH_US = 2300; // exclusive
constexpr int8_t MIN_CHANNELS = 5;
} // namespace

void HK_RCProtocol_PPMSum::process_pulse(uint32_t width_high_us, uint32_t width_low_us)
{
    if (width_high_us == 0 || width_low_us == 0) {
        _channel_counter = -1;
        return;
    }
    // Added in 64 bits so that two long widths cannot wrap into a channel-sized sum.
    const uint64_t width_us = uint64_t(width_high_us) + width_low_us;
    if (width_us >= FRAME_GAP_US) {
        if (_channel_counter >= MIN_CHANNELS) {
            add_input(uint8_t(_channel_counter), _pulses_us, false);
        }
        _channel_counter = 0;
        return;
    }
    if (_channel_counter == -1) {
        return;
    }
    if (width_us > MIN_WIDTH_US && width_us < MAX_WIDTH_US) {
        _pulses_us[_channel_counter++] = uint16_t(width_us);
    }
    // A full array is reported at once; going back to -1 prevents an overrun and a second report
    // at the gap.
    if (_channel_counter == MAX_RCIN_CHANNELS) {
        add_input(uint8_t(_channel_counter), _pulses_us, false);
        _channel_counter = -1;
    }
}
