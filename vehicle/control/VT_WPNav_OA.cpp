/*
 * Each update checks that driving is possible, then lets the path planner replace the leg before
 * the base navigator drives whichever target is set. The detour flag ties the methods together:
 * while it is clear, the mode's leg is copied from the base before the planner is asked. While it
 * is set, those copies preserve the leg, because the base then holds the detour. The flag also
 * picks whose origin, destination and bearing the getters return.
 */
#include "vehicle/control/VT_WPNav_OA.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/InternalErrorReport.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/pathplanner/HK_OAPathPlanner.hpp"

#include <cmath>

void VT_WPNav_OA::update(float dt_s)
{
    if (stop_if_unable(dt_s)) {
        _oa_active = false;
        return;
    }
    // Not copied during a detour: the base would hand back the detour's points and the mode's leg
    // would be lost.
    if (!_oa_active) {
        _origin_oabak = get_origin();
        _destination_oabak = get_destination();
        _next_destination_oabak = get_next_destination();
    }
    HK_OAPathPlanner *planner = HK_OAPathPlanner::get_singleton();
    if (planner == nullptr) {
        VT_WPNav::update(dt_s);
        return;
    }

    using RetState = HK_OAPathPlanner::OA_RetState;
    Location oa_origin, oa_destination, oa_next_destination;
    bool next_leg_clear = false;
    HK_OAPathPlanner::OAPathPlannerUsed used = HK_OAPathPlanner::OAPathPlannerUsed::None;
    const RetState state = planner->mission_avoidance(
        _atc.inputs().location, _origin_oabak, _destination_oabak, _next_destination_oabak,
        oa_origin, oa_destination, oa_next_destination, next_leg_clear, used);

    switch (state) {
    case RetState::OA_NOT_REQUIRED:
        // The base is still aimed at the detour here, so the mode's destination goes back in
        // before the flag is cleared.
        if (_oa_active && !VT_WPNav::set_desired_location(_destination_oabak)) {
            HK_INTERNAL_ERROR(flow_of_ctrl);
            stop_outputs(dt_s);
            return;
        }
        _oa_active = false;
        break;
    case RetState::OA_PROCESSING:
    case RetState::OA_ERROR:
        stop_outputs(dt_s);
        return;
    case RetState::OA_SUCCESS:
        if (!follow(uint8_t(used), oa_origin, oa_destination)) {
            _oa_active = false;
            return;
        }
        break;
    }

    VT_WPNav::update(dt_s);
    if (_oa_active) {
        // Hundredths of a degree from the vehicle's present position: pi/2 rad is 90 degrees,
        // stored as 9000.
        _oa_wp_bearing_cd =
            roundf(_atc.inputs().location.get_bearing(_oa_destination) * HK_RAD_TO_DEG * 100.0f);
    }
}

bool VT_WPNav_OA::follow(uint8_t planner_used, const Location &oa_origin,
                         const Location &oa_destination)
{
    using Used = HK_OAPathPlanner::OAPathPlannerUsed;
    const Used used = Used(planner_used);
    if (used != Used::BendyRulerHorizontal && used != Used::Dijkstras) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return false;
    }
    // An unchanged point is not set again, so the base carries on with the leg it is driving.
    if (_oa_active && oa_destination.same_latlon_as(_oa_destination)) {
        return true;
    }
    const bool ok = used == Used::BendyRulerHorizontal
                        ? set_desired_location_expect_fast_update(oa_destination)
                        : VT_WPNav::set_desired_location(oa_destination);
    if (!ok) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return false;
    }
    _oa_active = true;
    _oa_origin = oa_origin;
    _oa_destination = oa_destination;
    return true;
}

bool VT_WPNav_OA::set_desired_location(const Location &destination, Location next)
{
    if (!VT_WPNav::set_desired_location(destination, next)) {
        return false;
    }
    // Cleared only once the base has accepted the leg, so the next update copies the new leg for
    // the planner.
    _oa_active = false;
    return true;
}

bool VT_WPNav_OA::reached_destination() const
{
    return !_oa_active && VT_WPNav::reached_destination();
}

Location VT_WPNav_OA::get_oa_origin() const
{
    return _oa_active ? _oa_origin : VT_WPNav::get_oa_origin();
}

Location VT_WPNav_OA::get_oa_destination() const
{
    return _oa_active ? _oa_destination : VT_WPNav::get_oa_destination();
}

float VT_WPNav_OA::oa_wp_bearing_cd() const
{
    return _oa_active ? _oa_wp_bearing_cd : VT_WPNav::oa_wp_bearing_cd();
}
