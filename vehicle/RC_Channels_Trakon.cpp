/*
 * Describes the sixteen channels to the parameter system and answers the base class's questions
 * about input validity, the arming channel and the mode channel from the vehicle singleton, with
 * fallbacks for when there is none.
 */
#include "vehicle/RC_Channels_Trakon.hpp"

#include "hal/HK_HAL_System.hpp"
#include "vehicle/Trakon.hpp"

#include <cstddef>

// Group n lies n - 1 channel sizes into _channels and has index n: RC7_ starts six channels in.
// The numbers must therefore run from 1, not 0.
#define RC_CHANNEL_GROUP(n)                                                                        \
    {                                                                                              \
#n "_", offsetof(RC_Channels_Trakon, _channels) + (n - 1) * sizeof(RC_Channel_Trakon),     \
            {RC_Channel::var_info }, HK_Param::FLAG_NESTED_OFFSET, n, HK_PARAM_GROUP               \
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo RC_Channels_Trakon::var_info[] = {
    RC_CHANNEL_GROUP(1),
    RC_CHANNEL_GROUP(2),
    RC_CHANNEL_GROUP(3),
    RC_CHANNEL_GROUP(4),
    RC_CHANNEL_GROUP(5),
    RC_CHANNEL_GROUP(6),
    RC_CHANNEL_GROUP(7),
    RC_CHANNEL_GROUP(8),
    RC_CHANNEL_GROUP(9),
    RC_CHANNEL_GROUP(10),
    RC_CHANNEL_GROUP(11),
    RC_CHANNEL_GROUP(12),
    RC_CHANNEL_GROUP(13),
    RC_CHANNEL_GROUP(14),
    RC_CHANNEL_GROUP(15),
    RC_CHANNEL_GROUP(16),
    RC_CHANNELS_PARAMS(RC_Channels_Trakon),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

RC_Channels_Trakon::RC_Channels_Trakon()
{
    HK_Param::setup_object_defaults(this, var_info);
}

bool RC_Channels_Trakon::has_valid_input() const
{
    if (const Trakon *v = Trakon::get_singleton()) {
        return (v->failsafe_bits() & Trakon::FAILSAFE_EVENT_THROTTLE) == 0;
    }
    // A last time of 0 counts as no input yet. The unsigned difference stays right when the
    // millisecond clock wraps.
    const uint32_t last_ms = last_input_ms();
    return (receiver_seen() || override_seen()) && last_ms != 0 &&
           HK_HAL::millis() - last_ms < VALID_INPUT_MS;
}

RC_Channel *RC_Channels_Trakon::get_arming_channel() const
{
    const Trakon *v = Trakon::get_singleton();
    return v != nullptr ? v->channel_steer() : nullptr;
}

int8_t RC_Channels_Trakon::flight_mode_channel_number() const
{
    const Trakon *v = Trakon::get_singleton();
    // 0 stands for no mode channel, as channels count from 1.
    return v != nullptr ? v->g.mode_channel.get() : 0;
}
