/*
 * Runs whichever sub-mode the last accepted target selected: the setters store a target, switch
 * _guided_mode and log it, and update() and most getters branch on that field. Reaching a location
 * or losing a heading or rate target can move a boat on to the loiter sub-mode, which mode_loiter
 * then runs from inside this mode. Heading and rate targets share the speed, the time stamp and
 * the live flag, so a new one of either kind replaces the other. The limits stand apart:
 * limit_breached() only reports, and update() does not consult it.
 */
#include "vehicle/modes/ModeGuided.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>

namespace {
constexpr float CD_PER_RAD = 5729.578f;
constexpr float RAD_PER_CD = 1.7453292e-4f;
constexpr int32_t OPTION_SCURVES = 1 << 6;
} // namespace

bool ModeGuided::_enter()
{
    // On a boat start_loiter() sets the sub-mode itself, so STOP is chosen only for other vehicles
    // or when loiter refuses entry.
    if (!rover.is_boat() || !start_loiter()) {
        _guided_mode = SubMode::STOP;
    }
    (void)rover.wp_nav.init(0.0f);
    _send_notification = false;
    return true;
}

bool ModeGuided::start_loiter()
{
    // This runs ModeLoiter's own entry, which fixes the point to hold. A refusal leaves
    // _guided_mode as it was, so the caller has to supply the fallback.
    if (rover.mode_loiter.enter()) {
        _guided_mode = SubMode::LOITER;
        return true;
    }
    return false;
}

void ModeGuided::stop_or_loiter()
{
    // A boat that gets into loiter has changed sub-mode, so the next update() goes straight to
    // mode_loiter. Any other vehicle keeps its sub-mode and is stopped again on each pass.
    if (!rover.is_boat() || !start_loiter()) {
        (void)stop_vehicle();
    }
}

bool ModeGuided::have_attitude_target()
{
    // An age of exactly 3000 ms still counts as live. Clearing the flag keeps the message from
    // repeating every pass; only a new heading or rate target raises it again.
    if (_have_attitude_target && HK_HAL::millis() - _des_att_time_ms > TARGET_TIMEOUT_MS) {
        rover.send_text(4, "target not received last 3secs, stopping");
        _have_attitude_target = false;
    }
    return _have_attitude_target;
}

void ModeGuided::update()
{
    switch (_guided_mode) {
    case SubMode::WAYPOINT:
        if (!rover.wp_nav.reached_destination()) {
            navigate_to_waypoint();
        } else {
            // A stopped vehicle comes through here on every pass, so the flag limits the report to
            // one per accepted location.
            if (_send_notification) {
                _send_notification = false;
                rover.send_mission_item_reached(0);
            }
            stop_or_loiter();
            Location current;
            // navigate_to_waypoint() is not called in this branch, so the distance is measured
            // here; without a position the last value stays.
            if (rover.ahrs_get_location(current)) {
                _distance_to_destination = current.get_distance(rover.wp_nav.get_destination());
            }
        }
        break;
    case SubMode::HEADING_AND_SPEED:
        if (have_attitude_target()) {
            calc_steering_to_heading(_desired_heading_cd, 0.0f);
            calc_throttle(calc_speed_nudge(_desired_speed, _desired_speed <= -SMALL), true);
        } else {
            stop_or_loiter();
        }
        break;
    case SubMode::TURN_RATE_AND_SPEED:
        if (have_attitude_target()) {
            // The flags tell the rate controller on which side the steering is already at its
            // limit. A target of 4500 cd/s goes in as about 0.785 rad/s, and an output of 0.5
            // becomes a steering value of 2250.
            const uint8_t limits = rover.motors.limit_flags();
            const float out = rover.control.get_steering_out_rate(
                _desired_turn_rate_cds * RAD_PER_CD, (limits & HK_MotorsUGV::LIMIT_STEER_LEFT) != 0,
                (limits & HK_MotorsUGV::LIMIT_STEER_RIGHT) != 0, rover.loop_period_s());
            set_steering(out * 4500.0f);
            calc_throttle(calc_speed_nudge(_desired_speed, _desired_speed <= -SMALL), true);
        } else {
            stop_or_loiter();
        }
        break;
    case SubMode::LOITER:
        rover.mode_loiter.update();
        break;
    case SubMode::STOP:
        (void)stop_vehicle();
        break;
    }
}

float ModeGuided::wp_bearing() const
{
    switch (_guided_mode) {
    case SubMode::WAYPOINT:
        // The navigator answers in centidegrees and mode_loiter in degrees, so only this one is
        // scaled: 9000 becomes 90.
        return rover.wp_nav.wp_bearing_cd() * 0.01f;
    case SubMode::LOITER:
        return rover.mode_loiter.wp_bearing();
    default:
        return 0.0f;
    }
}

float ModeGuided::nav_bearing() const
{
    switch (_guided_mode) {
    case SubMode::WAYPOINT:
        return rover.wp_nav.nav_bearing_cd() * 0.01f;
    case SubMode::LOITER:
        return rover.mode_loiter.nav_bearing();
    default:
        return 0.0f;
    }
}

float ModeGuided::crosstrack_error() const
{
    return _guided_mode == SubMode::WAYPOINT ? rover.wp_nav.crosstrack_error() : 0.0f;
}

float ModeGuided::get_desired_lat_accel() const
{
    switch (_guided_mode) {
    case SubMode::WAYPOINT:
        return rover.wp_nav.get_lat_accel();
    case SubMode::LOITER:
        return rover.mode_loiter.get_desired_lat_accel();
    default:
        return 0.0f;
    }
}

float ModeGuided::get_distance_to_destination() const
{
    switch (_guided_mode) {
    case SubMode::WAYPOINT:
        return _distance_to_destination;
    case SubMode::LOITER:
        return rover.mode_loiter.get_distance_to_destination();
    default:
        return 0.0f;
    }
}

bool ModeGuided::get_desired_location(Location &destination) const
{
    switch (_guided_mode) {
    case SubMode::WAYPOINT:
        if (rover.wp_nav.is_destination_valid()) {
            destination = rover.wp_nav.get_oa_destination();
            return true;
        }
        return false;
    case SubMode::LOITER:
        return rover.mode_loiter.get_desired_location(destination);
    default:
        return false;
    }
}

bool ModeGuided::reached_destination() const
{
    // Sub-modes without a location count as reached, so the answer stays true after a boat has
    // arrived and gone over to loiter.
    return _guided_mode == SubMode::WAYPOINT ? rover.wp_nav.reached_destination() : true;
}

bool ModeGuided::set_desired_speed(float speed_m_s)
{
    // Outside WAYPOINT the navigator's limit is left untouched and the caller gets false; heading
    // and rate targets carry their own speed.
    return _guided_mode == SubMode::WAYPOINT && rover.wp_nav.set_speed_max(speed_m_s);
}

bool ModeGuided::set_desired_location(const Location &destination, const Location &next)
{
    // The next location matters only with the option bit set; the other entry takes the
    // destination alone.
    const bool ok = (rover.g2().guided_options.get() & OPTION_SCURVES) != 0
                        ? rover.wp_nav.set_desired_location(destination, next)
                        : rover.wp_nav.set_desired_location_expect_fast_update(destination);
    // Returning before any member changes lets the sub-mode in force carry on after a refusal.
    if (!ok) {
        return false;
    }
    _distance_to_destination = rover.wp_nav.get_distance_to_destination();
    _guided_mode = SubMode::WAYPOINT;
    _send_notification = true;
    // The sub-mode must be set before this call, because log_target() records _guided_mode as the
    // type.
    log_target(Vector3<float>(float(destination.lat), float(destination.lng), 0.0f),
               Vector3<float>(rover.wp_nav.get_speed_max(), 0.0f, 0.0f));
    return true;
}

void ModeGuided::set_desired_heading_and_speed(float heading_cd, float speed_m_s)
{
    _guided_mode = SubMode::HEADING_AND_SPEED;
    _des_att_time_ms = HK_HAL::millis();
    _desired_heading_cd = heading_cd;
    _desired_speed = speed_m_s;
    _have_attitude_target = true;
    log_target(Vector3<float>(heading_cd, 0.0f, 0.0f), Vector3<float>(speed_m_s, 0.0f, 0.0f));
}

void ModeGuided::set_desired_heading_delta_and_speed(float delta_cd, float speed_m_s)
{
    // The change normally adds to the last desired heading, not to the actual yaw, so successive
    // steps add up even while the vehicle is still turning. Coming from another sub-mode that
    // heading may be unrelated, so the current yaw is the base.
    if (_guided_mode != SubMode::HEADING_AND_SPEED) {
        _guided_mode = SubMode::HEADING_AND_SPEED;
        _desired_heading_cd = rover.ahrs_yaw_rad() * CD_PER_RAD;
    }
    // The wrap keeps the sum within half a turn: 17000 plus 2000 becomes -17000.
    set_desired_heading_and_speed(wrap_180_cd(_desired_heading_cd + delta_cd), speed_m_s);
}

void ModeGuided::set_desired_turn_rate_and_speed(float turn_rate_cds, float speed_m_s)
{
    _guided_mode = SubMode::TURN_RATE_AND_SPEED;
    _des_att_time_ms = HK_HAL::millis();
    _have_attitude_target = true;
    _desired_turn_rate_cds = turn_rate_cds;
    _desired_speed = speed_m_s;
    log_target(Vector3<float>(turn_rate_cds, 0.0f, 0.0f), Vector3<float>(speed_m_s, 0.0f, 0.0f));
}

void ModeGuided::log_target(const Vector3<float> &pos, const Vector3<float> &vel) const
{
    rover.Log_Write_GuidedTarget(uint8_t(_guided_mode), pos, vel);
}

void ModeGuided::limit_set(uint32_t timeout_ms, float horizontal_max_m)
{
    // Setting limits does not start them; limit_init_time_and_location() takes the start time and
    // place they are measured from.
    _limit_timeout_ms = timeout_ms;
    _limit_horiz_max_m = horizontal_max_m;
}

void ModeGuided::limit_clear()
{
    _limit_timeout_ms = 0;
    _limit_horiz_max_m = 0.0f;
}

void ModeGuided::limit_init_time_and_location()
{
    _limit_start_ms = HK_HAL::millis();
    (void)rover.ahrs_get_location(_limit_start_loc);
}

bool ModeGuided::limit_breached() const
{
    // The timeout is breached on reaching it, the distance only on exceeding it: 5000 ms breaches
    // at 5000, but 20 m not at exactly 20.
    if (_limit_timeout_ms > 0 && HK_HAL::millis() - _limit_start_ms >= _limit_timeout_ms) {
        return true;
    }
    Location current;
    // With no current position the distance limit cannot report a breach, leaving the timeout
    // alone to do so.
    if (_limit_horiz_max_m >= SMALL && rover.ahrs_get_location(current)) {
        return current.get_distance(_limit_start_loc) > _limit_horiz_max_m;
    }
    return false;
}
