// HK_GPS: the blended instance (2), the weighted combination of the two
// receivers when GPS_AUTO_SWITCH is 2.
#include "sensors/gps/HK_GPS.hpp"

void HK_GPS::run_blending()
{
    _output_is_blended = false;
}

bool HK_GPS::calc_blend_weights()
{
    return false;
}

void HK_GPS::calc_blended_state() {}

bool HK_GPS::blend_health_check() const
{
    return _blend_health_counter < 50;
}
