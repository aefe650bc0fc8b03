/*
 * Looks the RC channel up afresh on each call and keeps no copy; a missing channel reads as zero
 * or false, and a write to it is dropped.
 */
#include "vehicle/HK_RCPassthroughSource.hpp"

uint16_t HK_RCPassthroughSource::input_pulse(uint8_t ch) const
{
    const RC_Channel *c = _rc.channel(ch);
    // Zero and negative pulses both give 0; a bare cast would turn -1 into 65535.
    return c != nullptr && c->get_radio_in() > 0 ? uint16_t(c->get_radio_in()) : 0;
}

bool HK_RCPassthroughSource::input_is_angle(uint8_t ch) const
{
    const RC_Channel *c = _rc.channel(ch);
    return c != nullptr && c->get_type() == RC_Channel::ControlType::ANGLE;
}

float HK_RCPassthroughSource::norm_input_dz(uint8_t ch) const
{
    const RC_Channel *c = _rc.channel(ch);
    return c != nullptr ? c->norm_input_dz() : 0.0f;
}

float HK_RCPassthroughSource::norm_input_ignore_trim(uint8_t ch) const
{
    const RC_Channel *c = _rc.channel(ch);
    return c != nullptr ? c->norm_input_ignore_trim() : 0.0f;
}

uint16_t HK_RCPassthroughSource::dead_zone(uint8_t ch) const
{
    const RC_Channel *c = _rc.channel(ch);
    return c != nullptr && c->get_dead_zone() > 0 ? uint16_t(c->get_dead_zone()) : 0;
}

void HK_RCPassthroughSource::set_input_pulse(uint8_t ch, uint16_t pulse_us)
{
    if (RC_Channel *c = _rc.channel(ch)) {
        // Pulses must not exceed 32767 to keep their value through the signed cast.
        c->set_radio_in(int16_t(pulse_us));
    }
}
