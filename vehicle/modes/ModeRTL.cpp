/*
 * Drives to a single destination chosen at entry and holds there. _enter() hands the rally point
 * or home to rover.wp_nav, and update() steers by it until it reports arrival. This class keeps no
 * copy of the destination, so the queries and the speed change go through the navigator too.
 */
#include "vehicle/modes/ModeRTL.hpp"

#include "vehicle/Trakon.hpp"

bool ModeRTL::_enter()
{
    Location home;
    if (!rover.ahrs_get_home(home)) {
        return false;
    }
    const float rtl_speed = rover.g2().rtl_speed.get();
    (void)rover.wp_nav.init(rtl_speed > 0.0f ? rtl_speed : 0.0f);
    Location current;
    if (!rover.ahrs_get_location(current)) {
        return false;
    }
    const Location destination = rover.rally.calc_best_rally_or_home_location(current, home.alt);
    if (!rover.wp_nav.set_desired_location(destination)) {
        return false;
    }
    // Set again at each entry, so a later RTL announces its own arrival.
    _send_notification = true;
    _loitering = false;
    return true;
}

void ModeRTL::update()
{
    if (!rover.wp_nav.reached_destination()) {
        navigate_to_waypoint();
    } else {
        if (_send_notification) {
            _send_notification = false;
            rover.send_text(6, "Reached destination");
        }
        // A boat keeps its place in wind and current.
        if (rover.is_boat() && !_loitering) {
            // A refused loiter leaves _loitering false, so the boat stops for this pass and entry
            // is tried again on the next.
            _loitering = rover.mode_loiter.enter();
        }
        if (_loitering) {
            rover.mode_loiter.update();
        } else {
            (void)stop_vehicle();
        }
    }
    Location current;
    if (rover.ahrs_get_location(current)) {
        _distance_to_destination = current.get_distance(rover.wp_nav.get_destination());
    }
}

bool ModeRTL::reached_destination() const
{
    return rover.wp_nav.reached_destination();
}

bool ModeRTL::get_desired_location(Location &destination) const
{
    if (!rover.wp_nav.is_destination_valid()) {
        return false;
    }
    destination = rover.wp_nav.get_oa_destination();
    return true;
}

bool ModeRTL::set_desired_speed(float speed_m_s)
{
    return rover.wp_nav.set_speed_max(speed_m_s);
}
