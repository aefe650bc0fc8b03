#include "vehicle/control/VT_WPNav_OA.hpp"

void VT_WPNav_OA::update(float dt_s)
{
    if (stop_if_unable(dt_s)) {
        _oa_active = false;
        return;
    }
    // Without a path planner there is never a detour.
    VT_WPNav::update(dt_s);
}

bool VT_WPNav_OA::set_desired_location(const Location &destination, Location next)
{
    if (!VT_WPNav::set_desired_location(destination, next)) {
        return false;
    }
    _oa_active = false;
    return true;
}

bool VT_WPNav_OA::reached_destination() const
{
    return !_oa_active && VT_WPNav::reached_destination();
}

Location VT_WPNav_OA::get_oa_origin() const
{
    return VT_WPNav::get_oa_origin();
}

Location VT_WPNav_OA::get_oa_destination() const
{
    return VT_WPNav::get_oa_destination();
}

float VT_WPNav_OA::oa_wp_bearing_cd() const
{
    return VT_WPNav::oa_wp_bearing_cd();
}
