/*
 * Builds the parameter table over the fixed channel array, applies its defaults at construction,
 * and judges input validity from the age of the last input.
 */
#include "vehicle/HK_StandInRCChannels.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cstddef>

// Channel numbers start at 1 but the array at 0: n = 3 gives the name part "3_", index 3 and the
// offset of _channels[2].
#define RC_CHANNEL_GROUP(n)                                                                        \
    {                                                                                              \
#n "_", offsetof(HK_StandInRCChannels, _channels) + (n - 1) * sizeof(RC_Channel),          \
            {RC_Channel::var_info }, HK_Param::FLAG_NESTED_OFFSET, n, HK_PARAM_GROUP               \
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_StandInRCChannels::var_info[] = {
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
    RC_CHANNELS_PARAMS(HK_StandInRCChannels),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_StandInRCChannels::HK_StandInRCChannels()
{
    HK_Param::setup_object_defaults(this, var_info);
}

bool HK_StandInRCChannels::has_valid_input() const
{
    const uint32_t last_ms = last_input_ms();
    // A last time of 0 counts as no input. Unsigned subtraction keeps the age right when the
    // millisecond clock wraps; 499 ms is valid, 500 is not.
    return (receiver_seen() || override_seen()) && last_ms != 0 &&
           HK_HAL::millis() - last_ms < VALID_INPUT_MS;
}
