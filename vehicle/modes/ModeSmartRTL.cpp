/*
 * Runs the way home as a small state machine stepped by update(): wait for the clean-up, follow
 * the path, then hold position on arrival or failure. The path store supplies the points and the
 * waypoint navigator drives to them, while _load_point carries the request for another point from
 * one pass to the next. The two holding states are left only through a new _enter().
 */
#include "vehicle/modes/ModeSmartRTL.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "vehicle/Trakon.hpp"

bool ModeSmartRTL::_enter()
{
    Location origin;
    if (!rover.ahrs_get_origin(origin) || !rover.smart_rtl.is_active()) {
        return false;
    }
    // The fraction of a metre per second counts: 0.5 drives at 0.5 m/s.
    const float rtl_speed = rover.g2().rtl_speed.get();
    (void)rover.wp_nav.init(rtl_speed > 0.0f ? rtl_speed : 0.0f);
    // Gives the navigator a target at once, because a BUSY first pop still falls through to
    // navigate_to_waypoint().
    if (!rover.wp_nav.set_desired_location_to_stopping_location()) {
        return false;
    }
    _state = State::WAIT_FOR_PATH_CLEANUP;
    _load_point = false;
    _loitering = false;
    _reached_destination = false;
    return true;
}

void ModeSmartRTL::update()
{
    switch (_state) {
    case State::WAIT_FOR_PATH_CLEANUP:
        _reached_destination = false;
        if (rover.smart_rtl.request_thorough_cleanup()) {
            _state = State::PATH_FOLLOW;
            _load_point = true;
        }
        (void)stop_vehicle();
        break;
    case State::PATH_FOLLOW:
        follow_path();
        break;
    case State::STOPPED_AT_HOME:
    case State::FAILURE:
        hold_position();
        break;
    }
    Location current;
    // Outside path following the distance keeps its last value.
    if (_state == State::PATH_FOLLOW && rover.ahrs_get_location(current)) {
        _distance_to_destination = current.get_distance(rover.wp_nav.get_destination());
    }
}

void ModeSmartRTL::follow_path()
{
    if (_load_point) {
        Vector3<float> dest;
        switch (rover.smart_rtl.pop_point(dest)) {
        case HK_SmartRTL::PathResult::EMPTY:
            rover.send_text(6, "Reached destination");
            _state = State::STOPPED_AT_HOME;
            hold_position();
            return;
        case HK_SmartRTL::PathResult::BUSY:
            // The I/O thread holds the path: ask again next pass and keep
            // driving to the point already given.
            break;
        case HK_SmartRTL::PathResult::OK: {
            _load_point = false;
            Vector3<float> next;
            // The following point is peeked, not popped, so it stays in the store to become the
            // next destination; without one the navigator gets dest alone.
            const bool set = rover.smart_rtl.peek_point(next) == HK_SmartRTL::PathResult::OK
                                 ? rover.wp_nav.set_desired_location_NED(dest, next)
                                 : rover.wp_nav.set_desired_location_NED(dest);
            if (!set) {
                rover.send_text(6, "SmartRTL: failed to set destination");
                HK_INTERNAL_ERROR(flow_of_ctrl);
                // The vehicle holds as it does on arrival, but reached_destination() stays false
                // because it tests for STOPPED_AT_HOME.
                _state = State::FAILURE;
                hold_position();
                return;
            }
            break;
        }
        }
    }
    navigate_to_waypoint();
    if (!_load_point && rover.wp_nav.reached_destination()) {
        _load_point = true;
    }
}

void ModeSmartRTL::hold_position()
{
    _reached_destination = true;
    if (rover.is_boat() && !_loitering) {
        // Entry is retried each pass until it succeeds; meanwhile the boat is stopped like the
        // others.
        _loitering = rover.mode_loiter.enter();
    }
    if (_loitering) {
        rover.mode_loiter.update();
    } else {
        (void)stop_vehicle();
    }
}

bool ModeSmartRTL::get_desired_location(Location &destination) const
{
    if (_state != State::PATH_FOLLOW || !rover.wp_nav.is_destination_valid()) {
        return false;
    }
    destination = rover.wp_nav.get_oa_destination();
    return true;
}

bool ModeSmartRTL::set_desired_speed(float speed_m_s)
{
    return rover.wp_nav.set_speed_max(speed_m_s);
}

void ModeSmartRTL::save_position()
{
    // Recording during the return would add the points just driven back onto the path being
    // consumed.
    const bool save = &rover.current_mode() != this;
    rover.smart_rtl.update(true, save);
}
