/*
 * Helpers for output drivers that keep no state except one ESC pulse range shared by the whole
 * class. set_esc_scaling stores that range and scale_esc_to_unity reads it, so it must be set
 * first. The banner helper takes its mode text from the name table.
 */
#include "hal/RCOutput.hpp"

#include "hal/Util.hpp"

#include <cmath>
#include <cstring>

namespace HK_HAL {

uint16_t RCOutput::_esc_pwm_min;
uint16_t RCOutput::_esc_pwm_max;

namespace {

// Short names of the output modes, indexed by mode number.
const char *const OUTPUT_MODE_NAMES[] = {
    "None",  "PWM",   "OneS",   "OS125", "Brush",    "DS150",
    "DS300", "DS600", "DS1200", "NeoP",  "ProfiLED", "NeoP",
};

} // namespace

const char *RCOutput::get_output_mode_string(enum output_mode out_mode)
{
    const unsigned idx = unsigned(out_mode);
    if (idx >= sizeof(OUTPUT_MODE_NAMES) / sizeof(OUTPUT_MODE_NAMES[0])) {
        return "Unknown";
    }
    return OUTPUT_MODE_NAMES[idx];
}

bool RCOutput::is_dshot_protocol(enum output_mode mode)
{
    // Relies on the DShot modes being numbered consecutively, 5 to 8.
    return mode >= MODE_PWM_DSHOT150 && mode <= MODE_PWM_DSHOT1200;
}

void RCOutput::append_to_banner(char banner_msg[], uint8_t banner_msg_len, output_mode out_mode,
                                uint8_t low_ch, uint8_t high_ch)
{
    if (banner_msg == nullptr || banner_msg_len == 0) {
        return;
    }
    // The old text is copied first: formatting a buffer into itself would
    // read what is being overwritten.
    char previous[256];
    // strncpy adds no terminator when the text fills the buffer; 256 bytes cover the largest
    // uint8_t length.
    strncpy(previous, banner_msg, banner_msg_len);
    previous[banner_msg_len - 1] = '\0';
    const char *name = get_output_mode_string(out_mode);
    if (low_ch == high_ch) {
        Util::snprintf(banner_msg, banner_msg_len, "%s %s:%u", previous, name, unsigned(low_ch));
    } else {
        Util::snprintf(banner_msg, banner_msg_len, "%s %s:%u-%u", previous, name, unsigned(low_ch),
                       unsigned(high_ch));
    }
}

uint32_t RCOutput::calculate_bitrate_prescaler(uint32_t timer_clock, uint32_t target_rate,
                                               bool at_least_freq)
{
    if (target_rate == 0 || timer_clock < target_rate) {
        return 0;
    }
    // The 0.01 keeps a whole ratio from landing just below its integer. For 80 MHz and 12 MHz, q
    // is about 6.68: flooring returns 5 (divider 6, 13.3 MHz), rounding returns 6 (11.4 MHz).
    const float q = float(timer_clock) / float(target_rate) + 0.01f;
    if (at_least_freq) {
        return uint32_t(floorf(q)) - 1U;
    }
    return uint32_t(lroundf(q)) - 1U;
}

void RCOutput::set_esc_scaling(uint16_t min_pwm, uint16_t max_pwm)
{
    _esc_pwm_min = min_pwm;
    _esc_pwm_max = max_pwm;
}

float RCOutput::scale_esc_to_unity(uint16_t pwm)
{
    if (_esc_pwm_max <= _esc_pwm_min) {
        return 0.0f;
    }
    // The result isn't clamped: with a range of 1000 to 2000, 1250 gives -0.5 and 900 gives -1.2.
    return 2.0f * float(int32_t(pwm) - int32_t(_esc_pwm_min)) / float(_esc_pwm_max - _esc_pwm_min) -
           1.0f;
}

} // namespace HK_HAL
