/*
 * Passes the primary airspeed sensor's raw speed to the front end, and leaves the front end's
 * value alone without an airspeed object.
 */
#include "sensors/windvane/HK_WindVane_Airspeed.hpp"

#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/windvane/HK_WindVane.hpp"

void HK_WindVane_Airspeed::update_speed()
{
    const HK_Airspeed *airspeed = HK::airspeed();
    if (airspeed != nullptr) {
        _frontend.set_raw_speed_m_s(airspeed->get_raw_airspeed(airspeed->get_primary()));
    }
}
