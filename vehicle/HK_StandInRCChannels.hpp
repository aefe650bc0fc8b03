#pragma once
// HK_StandInRCChannels: the stand-in vehicle's sixteen RC input channels
// (RC_Channels over a fixed array), until the vehicle's own derivation
// exists. Input is valid while a receiver frame or an override came within
// the last 500 ms (the radio failsafe's time rule); the RC failsafe is its
// negation. It has no mode channel. Its parameter table is the "RC" group:
// RC_OVERRIDE_TIME, RC_OPTIONS, RC_PROTOCOLS and RC1_ .. RC16_.
//
// Main thread only.

#include "io/rc/RC_Channel.hpp"
#include "io/rc/RC_Channels.hpp"

class HK_StandInRCChannels : public RC_Channels {
public:
    static constexpr uint32_t VALID_INPUT_MS = 500;

    HK_StandInRCChannels();

    RC_Channel *channel(uint8_t index) override
    {
        return index < NUM_RC_CHANNELS ? &_channels[index] : nullptr;
    }
    bool has_valid_input() const override;
    bool in_rc_failsafe() const override { return !has_valid_input(); }
    int8_t flight_mode_channel_number() const override { return 0; }

    static const HK_Param::GroupInfo var_info[];

private:
    RC_Channel _channels[NUM_RC_CHANNELS];
};
