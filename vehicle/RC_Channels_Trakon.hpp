#pragma once
// RC_Channels_Trakon: the vehicle's sixteen RC input channels
// (RC_Channel_Trakon). The mode channel is MODE_CH; the radio failsafe is
// the vehicle's (its failsafe bit 0), valid input its negation; the
// arming channel is the steering channel. Its parameter table is the "RC"
// group: RC_OVERRIDE_TIME, RC_OPTIONS, RC_PROTOCOLS and RC1_ .. RC16_.
//
// Before the vehicle exists (a channel set built alone), input counts as
// valid while a receiver frame or an override came within the last
// 500 ms, the radio failsafe's time rule.
//
// Main thread only.

#include "io/rc/RC_Channels.hpp"
#include "vehicle/RC_Channel_Trakon.hpp"

class RC_Channels_Trakon : public RC_Channels {
public:
    static constexpr uint32_t VALID_INPUT_MS = 500;

    RC_Channels_Trakon();

    RC_Channel *channel(uint8_t index) override
    {
        return index < NUM_RC_CHANNELS ? &_channels[index] : nullptr;
    }
    bool has_valid_input() const override;
    bool in_rc_failsafe() const override { return !has_valid_input(); }
    RC_Channel *get_arming_channel() const override;
    int8_t flight_mode_channel_number() const override;

    static const HK_Param::GroupInfo var_info[];

private:
    RC_Channel_Trakon _channels[NUM_RC_CHANNELS];
};
