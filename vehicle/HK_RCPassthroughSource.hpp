#pragma once
// HK_RCPassthroughSource: the pilot's inputs as the output channels'
// passthrough reads them (SRV_PassthroughSource), answered from the RC
// channels: each input's pulse as received, its normalised position with
// and without the dead zone, its dead zone, and whether the radio gives
// valid input or is in failsafe.
//
// Borrows the RC channels (they outlive it). Main thread only.

#include "io/rc/RC_Channels.hpp"
#include "io/srv/SRV_Channels.hpp"

class HK_RCPassthroughSource : public SRV_PassthroughSource {
public:
    explicit HK_RCPassthroughSource(RC_Channels &rc) : _rc(rc) {}

    bool channel_exists(uint8_t ch) const override { return _rc.channel(ch) != nullptr; }
    uint16_t input_pulse(uint8_t ch) const override;
    bool input_is_angle(uint8_t ch) const override;
    float norm_input_dz(uint8_t ch) const override;
    float norm_input_ignore_trim(uint8_t ch) const override;
    uint16_t dead_zone(uint8_t ch) const override;
    void set_input_pulse(uint8_t ch, uint16_t pulse_us) override;
    bool has_valid_input() const override { return _rc.has_valid_input(); }
    bool in_rc_failsafe() const override { return _rc.in_rc_failsafe(); }

private:
    RC_Channels &_rc;
};
