/*
 * Takes RPM sensor 0's value as the wind speed; a failed read or a negative value leaves the front
 * end's speed unchanged.
 */
#include "sensors/windvane/HK_WindVane_RPM.hpp"

#include "sensors/rpm/HK_RPM.hpp"
#include "sensors/windvane/HK_WindVane.hpp"

#include <cfloat>

void HK_WindVane_RPM::update_speed()
{
    const HK_RPM *rpm = HK_RPM::get_singleton();
    float speed = 0.0f;
    if (rpm != nullptr && rpm->get_rpm(0, speed) && speed >= -FLT_EPSILON) {
        _frontend.set_raw_speed_m_s(speed);
    }
}
