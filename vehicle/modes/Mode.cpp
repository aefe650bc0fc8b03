/*
 * Turns pilot sticks and navigator demands into motor commands. The flow has two halves: the
 * get_pilot_* methods read the mapped channels into steering, throttle, speed or heading, and the
 * calc_* methods pass such demands through rover.control and on to rover.motors.
 * navigate_to_waypoint joins the halves for automatic driving, with the pilot's throttle able only
 * to raise the speed. Almost all state lives in the vehicle and its navigator; the mode itself
 * keeps little more than the distance to the destination. Steering runs in +-4500 and throttle in
 * percent, while the controller works in fractions, hence the factors 4500 and 100.
 */
#include "vehicle/modes/Mode.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>

namespace {

constexpr float SPEED_MAX_LIMIT_M_S = 30.0f;
// 180 / pi * 100, since headings are carried in centidegrees.
constexpr float CD_PER_RAD = 5729.578f;
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float GRAVITY_M_S2 = 9.80665f;

// Assumes lo <= hi. A NaN fails both comparisons and comes back unchanged.
float clip(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

bool Mode::enter()
{
    // The estimator is questioned only while armed; a missing util counts as disarmed, so a mode
    // can be selected on the bench before there is a fix.
    if (hal.util != nullptr && hal.util->get_soft_armed()) {
        const uint32_t status = rover.ahrs_filter_status();
        const bool position_ok = rover.ekf_position_ok() && !rover.ekf_failsafe_active();
        if (requires_position() && !position_ok) {
            return false;
        }
        // A good position also satisfies the velocity need. Without one, the filter's horizontal
        // velocity flag alone is enough, which lets a mode that needs velocity but not position
        // start.
        if (requires_velocity() && !position_ok && (status & Trakon::FILTER_HORIZ_VEL) == 0) {
            return false;
        }
    }
    // The mode's own entry runs last, so a refusal above leaves its state untouched.
    return _enter();
}

void Mode::get_pilot_input(float &steering_out, float &throttle_out) const
{
    const RC_Channel *steer = rover.channel_steer();
    const RC_Channel *thr = rover.channel_throttle();
    // Failsafe and an unmapped channel are treated alike: neutral sticks, not the last values
    // received.
    if ((rover.failsafe_bits() & Trakon::FAILSAFE_EVENT_THROTTLE) != 0 || steer == nullptr ||
        thr == nullptr) {
        steering_out = 0.0f;
        throttle_out = 0.0f;
        return;
    }
    const int8_t type = rover.g.pilot_steer_type.get();
    if (type == 1) {
        // Two paddles: left on the steering channel, right on the throttle.
        const float left = steer->norm_input_dz();
        const float right = thr->norm_input_dz();
        // The half keeps the mix in range. Both paddles at 1 give throttle 100 and steering 0;
        // left 1 with right -1 gives throttle 0 and steering 4500. Returning here also keeps this
        // type out of the reversing rule below.
        throttle_out = 0.5f * (left + right) * 100.0f;
        steering_out = 0.5f * (left - right) * 4500.0f;
        return;
    }
    throttle_out = float(thr->get_control_in());
    steering_out = float(steer->get_control_in());
    // Backing up, the stick steers the way the vehicle's front goes,
    // except with type 3 which keeps the stick's sense.
    if (throttle_out < 0.0f && type != 3) {
        steering_out = -steering_out;
    }
}

void Mode::get_pilot_desired_steering_and_throttle(float &steering_out, float &throttle_out) const
{
    float steering = 0.0f;
    float throttle = 0.0f;
    get_pilot_input(steering, throttle);
    // With skid steering, turning and driving share the same motors, so the two demands together
    // may not exceed 1. Dividing both by the sum keeps their ratio: full stick on both axes gives
    // a sum of 2, so 4500 and 100 become 2250 and 50.
    if (rover.motors.have_skid_steering()) {
        const float s = clip(steering / 4500.0f, -1.0f, 1.0f);
        const float t = clip(throttle / 100.0f, -1.0f, 1.0f);
        const float sum = std::fabs(s) + std::fabs(t);
        if (sum > 1.0f) {
            steering /= sum;
            throttle /= sum;
        }
    }
    // Slew limiting comes after the scaling, so it works on the throttle that will really be asked
    // for.
    const float limited = rover.motors.get_slew_limited_throttle(throttle, rover.loop_period_s());
    const int8_t type = rover.g.pilot_steer_type.get();
    const bool requested_negative = throttle <= -SMALL;
    const bool limited_negative = limited <= -SMALL;
    // get_pilot_input chose the steering sign from the requested throttle, but the limited
    // throttle may lag on the other side of zero. With -20 requested while the limiter still gives
    // +10, the steering was flipped for reverse although the output is still forward, so it is
    // flipped back. Types 1 and 3 were not flipped in the first place.
    if (requested_negative != limited_negative && (type == 0 || type == 2)) {
        steering = -steering;
    }
    steering_out = steering;
    throttle_out = limited;
}

void Mode::get_pilot_desired_steering_and_speed(float &steering_out, float &speed_out) const
{
    float steering = 0.0f;
    float throttle = 0.0f;
    get_pilot_input(steering, throttle);
    // The throttle stick is a share of the top speed: 50 percent with a maximum of 4 m/s asks for
    // 2 m/s.
    const float speed =
        throttle * 0.01f *
        calc_speed_max(rover.g.speed_cruise.get(), float(rover.g.throttle_cruise.get()) * 0.01f);
    const float limited =
        rover.control.get_desired_speed_accel_limited(speed, rover.loop_period_s());
    const int8_t type = rover.g.pilot_steer_type.get();
    // The same sign correction as for throttle, here for an acceleration-limited speed that has
    // not yet crossed zero.
    if ((speed <= -SMALL) != (limited <= -SMALL) && (type == 0 || type == 2)) {
        steering = -steering;
    }
    steering_out = steering;
    speed_out = limited;
}

bool Mode::get_pilot_desired_heading_and_speed(float &heading_cd, float &speed_out) const
{
    const RC_Channel *steer = rover.channel_steer();
    const RC_Channel *thr = rover.channel_throttle();
    // A lost radio drives nowhere: zero speed, the heading kept.
    if ((rover.failsafe_bits() & Trakon::FAILSAFE_EVENT_THROTTLE) != 0 || steer == nullptr ||
        thr == nullptr) {
        speed_out = 0.0f;
        return false;
    }
    // Clipping to +-1 bounds the geometry below, whatever the channels deliver.
    const float s = clip(steer->norm_input_dz(), -1.0f, 1.0f);
    const float t = clip(thr->norm_input_dz(), -1.0f, 1.0f);
    float x = s;
    float y = t;
    if (rover.g.pilot_steer_type.get() == 1) {
        // The paddles are first turned into one virtual stick: left 1 and right -1 become x = 1, y
        // = 0, which is a heading of 90 degrees.
        x = 0.5f * (s - t);
        y = 0.5f * (s + t);
    }
    // atan2f takes x first because heading is measured clockwise from straight ahead (y). Stick
    // hard left gives -9000, wrapped to 27000.
    heading_cd = wrap_360_cd(atan2f(x, y) * CD_PER_RAD);
    const float length = sqrtf(x * x + y * y);
    // Stick deflection sets the speed. A square gate allows a corner of (1, 1) with length 1.41,
    // so the length is capped at 1 to keep the diagonal from exceeding the maximum speed.
    speed_out =
        calc_speed_max(rover.g.speed_cruise.get(), float(rover.g.throttle_cruise.get()) * 0.01f) *
        (length < 1.0f ? length : 1.0f);
    return true;
}

void Mode::get_pilot_desired_lateral(float &lateral_out) const
{
    const RC_Channel *lat = rover.channel_lateral();
    if ((rover.failsafe_bits() & Trakon::FAILSAFE_EVENT_THROTTLE) != 0 || lat == nullptr) {
        lateral_out = 0.0f;
        return;
    }
    lateral_out = float(lat->get_control_in());
}

// Cruise values are one known point on the throttle-speed line, extended to full throttle: 2 m/s
// at 0.5 gives 4 m/s. The lower bound of 0.05 keeps the division away from zero and the factor at
// 20 or less. A cruise throttle outside the range bypasses the configured maximum as well and
// yields the cruise speed.
float Mode::calc_speed_max(float cruise_speed_m_s, float cruise_throttle) const
{
    float speed_max = cruise_speed_m_s;
    if (cruise_throttle >= 0.05f && cruise_throttle <= 1.0f) {
        const float configured = rover.g2().speed_max.get();
        speed_max = configured >= SMALL ? configured : cruise_speed_m_s / cruise_throttle;
    }
    return clip(speed_max, 0.0f, SPEED_MAX_LIMIT_M_S);
}

// Picks the faster of target and stick in the direction of travel. With a target of 3 m/s and a
// stick worth 4, the result is 4; in reverse, -3 and -4 give -4. A stick pushed against the travel
// direction is ignored, so it cannot slow or turn back an automatic run. A cruise throttle outside
// 5..100 percent disables the nudge.
float Mode::calc_speed_nudge(float target_speed_m_s, bool reversed) const
{
    const int8_t cruise = rover.g.throttle_cruise.get();
    if (cruise < 5 || cruise > 100) {
        return target_speed_m_s;
    }
    float steering = 0.0f;
    float throttle = 0.0f;
    get_pilot_input(steering, throttle);
    const float pilot =
        throttle * 0.01f * calc_speed_max(rover.g.speed_cruise.get(), float(cruise) * 0.01f);
    if (!reversed) {
        return pilot <= -SMALL ? target_speed_m_s
                               : (pilot > target_speed_m_s ? pilot : target_speed_m_s);
    }
    return pilot >= SMALL ? target_speed_m_s
                          : (pilot < target_speed_m_s ? pilot : target_speed_m_s);
}

// calc_throttle and stop_vehicle both end here, so a balance bot's pitch control runs before the
// mixer is written on either path.
void Mode::output_throttle(float throttle)
{
    // A balance bot leans for its throttle: the pitch controller drives
    // the wheels.
    if (rover.is_balancebot()) {
        rover.balancebot_pitch_control(throttle);
    }
    rover.motors.set_throttle(throttle);
}

// The target passes through the acceleration limit first and avoidance second, so avoidance has
// the last word on the speed. What remains goes to one of three outputs: sails, the stop
// controller or the speed controller.
void Mode::calc_throttle(float target_speed_m_s, bool avoidance_enabled)
{
    const float dt = rover.loop_period_s();
    float speed = rover.control.get_desired_speed_accel_limited(target_speed_m_s, dt);
    // Simple avoidance may lower the speed short of a fence.
    if (avoidance_enabled) {
        // Avoidance is given half of the maximum deceleration to plan with.
        rover.avoid.adjust_speed(0.0f, 0.5f * rover.control.get_decel_max(), rover.ahrs_yaw_rad(),
                                 speed, dt);
    }
    // These flags tell the controller in which direction the mixer can give no more.
    const uint8_t limits = rover.motors.limit_flags();
    const bool low = (limits & HK_MotorsUGV::LIMIT_THROTTLE_LOWER) != 0;
    const bool high = (limits & HK_MotorsUGV::LIMIT_THROTTLE_UPPER) != 0;
    const float cruise_speed = rover.g.speed_cruise.get();
    const float cruise_thr = float(rover.g.throttle_cruise.get()) * 0.01f;
    float throttle;
    if (rover.sailboat.enabled()) {
        // The sails give the speed; the motor only where it may help.
        float mainsail = 0.0f;
        float wingsail = 0.0f;
        float mast_rotation = 0.0f;
        rover.sailboat.get_throttle_and_mainsail_out(speed, throttle, mainsail, wingsail,
                                                     mast_rotation);
        rover.motors.set_mainsail(mainsail);
        rover.motors.set_wingsail(wingsail);
        rover.motors.set_mast_rotation(mast_rotation);
        output_throttle(throttle);
        return;
    }
    // A zero demand is handed to the stop controller. A balance bot stays on the speed controller,
    // since it has to keep moving its wheels to stay upright.
    if (std::fabs(speed) < SMALL && !rover.is_balancebot()) {
        bool stopped = false;
        throttle = 100.0f * rover.control.get_throttle_out_stop(low, high, cruise_speed, cruise_thr,
                                                                dt, stopped);
    } else {
        throttle = 100.0f * rover.control.get_throttle_out_speed(speed, low, high, cruise_speed,
                                                                 cruise_thr, dt);
    }
    output_throttle(throttle);
}

// The controller's fraction is scaled to the steering range, so 0.5 becomes 2250. Going through
// set_steering lets stick mixing act on the result.
void Mode::calc_steering_from_turn_rate(float turn_rate_rad_s)
{
    const uint8_t limits = rover.motors.limit_flags();
    const float out = rover.control.get_steering_out_rate(
        turn_rate_rad_s, (limits & HK_MotorsUGV::LIMIT_STEER_LEFT) != 0,
        (limits & HK_MotorsUGV::LIMIT_STEER_RIGHT) != 0, rover.loop_period_s());
    set_steering(out * 4500.0f);
}

void Mode::calc_steering_to_heading(float heading_cd, float rate_max_deg_s)
{
    const uint8_t limits = rover.motors.limit_flags();
    // Centidegrees become radians in two steps: 9000 is 90 degrees, or 1.571 rad.
    const float out = rover.control.get_steering_out_heading(
        heading_cd * 0.01f * DEG_TO_RAD, rate_max_deg_s * DEG_TO_RAD,
        (limits & HK_MotorsUGV::LIMIT_STEER_LEFT) != 0,
        (limits & HK_MotorsUGV::LIMIT_STEER_RIGHT) != 0, rover.loop_period_s());
    set_steering(out * 4500.0f);
}

void Mode::calc_steering_from_lateral_acceleration(float lat_accel_m_s2, bool reversed)
{
    (void)reversed;
    // The limit is configured in g and applied equally to both sides: 0.5 g allows +-4.9 m/s².
    const float limit = rover.control.get_turn_lat_accel_max_g() * GRAVITY_M_S2;
    const float accel = clip(lat_accel_m_s2, -limit, limit);
    const uint8_t limits = rover.motors.limit_flags();
    const float out = rover.control.get_steering_out_lat_accel(
        accel, (limits & HK_MotorsUGV::LIMIT_STEER_LEFT) != 0,
        (limits & HK_MotorsUGV::LIMIT_STEER_RIGHT) != 0, rover.loop_period_s());
    set_steering(out * 4500.0f);
}

// Mixing is kept to autopilot modes, where the demand comes from the navigator. In a pilot-driven
// mode the stick has already made the demand and would count twice.
void Mode::set_steering(float steering)
{
    const RC_Channel *steer = rover.channel_steer();
    if (is_autopilot_mode() && rover.g2().stick_mixing.get() > 0 && steer != nullptr) {
        steering = steer->stick_mixing(steering);
    }
    rover.motors.set_steering(steering, true);
}

bool Mode::stop_vehicle()
{
    const float dt = rover.loop_period_s();
    const uint8_t limits = rover.motors.limit_flags();
    const bool low = (limits & HK_MotorsUGV::LIMIT_THROTTLE_LOWER) != 0;
    const bool high = (limits & HK_MotorsUGV::LIMIT_THROTTLE_UPPER) != 0;
    const float cruise_speed = rover.g.speed_cruise.get();
    const float cruise_thr = float(rover.g.throttle_cruise.get()) * 0.01f;
    bool stopped = false;
    float throttle;
    // The speed controller does not set stopped, so a balance bot never reports being stopped and
    // its steering stays under rate control.
    if (rover.is_balancebot()) {
        throttle = 100.0f * rover.control.get_throttle_out_speed(0.0f, low, high, cruise_speed,
                                                                 cruise_thr, dt);
    } else {
        throttle = 100.0f * rover.control.get_throttle_out_stop(low, high, cruise_speed, cruise_thr,
                                                                dt, stopped);
    }
    // calc_throttle is not run on this path, so the sails need values of their own here or they
    // would keep their last trim.
    rover.motors.set_mainsail(100.0f);
    rover.motors.set_wingsail(0.0f);
    output_throttle(throttle);
    float steering = 0.0f;
    // While still rolling, a turn rate of zero holds the vehicle straight; once stopped the
    // steering is centred. The mixer is written directly, so the pilot's stick is not mixed in.
    if (!stopped) {
        steering = 4500.0f * rover.control.get_steering_out_rate(
                                 0.0f, (limits & HK_MotorsUGV::LIMIT_STEER_LEFT) != 0,
                                 (limits & HK_MotorsUGV::LIMIT_STEER_RIGHT) != 0, dt);
    }
    rover.motors.set_steering(steering, true);
    return stopped;
}

// Outside autopilot modes the navigator may still hold an old route, so these four queries report
// 0 instead of its values.
float Mode::wp_bearing() const
{
    return is_autopilot_mode() ? rover.wp_nav.wp_bearing_cd() * 0.01f : 0.0f;
}

float Mode::nav_bearing() const
{
    return is_autopilot_mode() ? rover.wp_nav.nav_bearing_cd() * 0.01f : 0.0f;
}

float Mode::crosstrack_error() const
{
    return is_autopilot_mode() ? rover.wp_nav.crosstrack_error() : 0.0f;
}

float Mode::get_desired_lat_accel() const
{
    return is_autopilot_mode() ? rover.wp_nav.get_lat_accel() : 0.0f;
}

// A refusal by the navigator leaves the stored distance and flag as they were. On success the
// distance is refreshed at once, so a query made before the next navigation step does not see the
// previous leg.
bool Mode::set_desired_location(const Location &destination, const Location &next)
{
    if (!rover.wp_nav.set_desired_location(destination, next)) {
        return false;
    }
    _distance_to_destination = rover.wp_nav.get_distance_to_destination();
    _reached_destination = false;
    return true;
}

void Mode::handle_tack_request()
{
    if (is_autopilot_mode()) {
        rover.sailboat.handle_tack_request_auto();
    }
}

void Mode::navigate_to_waypoint()
{
    // The pilot may only speed the vehicle up along its way.
    const bool reversed = rover.wp_nav.get_reversed();
    // The navigator keeps its maximum speed as a magnitude and the direction separately. The sign
    // is added here for the nudge and removed again by fabs: 3 m/s reversed becomes -3, a nudge to
    // -4 is stored as 4. This must precede update(), which uses the limit.
    const float target = reversed ? -rover.wp_nav.get_speed_max() : rover.wp_nav.get_speed_max();
    rover.wp_nav.set_nudge_speed_max(std::fabs(calc_speed_nudge(target, reversed)));
    rover.wp_nav.update(rover.loop_period_s());
    _distance_to_destination = rover.wp_nav.get_distance_to_destination();
    // A sailboat stopped short by avoidance tacks away.
    if (rover.sailboat.tack_enabled() && rover.avoid.limits_active()) {
        handle_tack_request();
    }
    // The navigator's desired speed, without a second avoidance pass.
    calc_throttle(rover.wp_nav.get_speed(), false);
    // A course into the wind is sailed close-hauled; a tack turns at
    // WP_PIVOT_RATE.
    const float bearing_cd = rover.wp_nav.oa_wp_bearing_cd();
    // Sailing steers to a heading, not by turn rate, so this branch returns before the turn-rate
    // demand could overwrite its steering.
    if (rover.sailboat.use_indirect_route(bearing_cd)) {
        const float heading_cd = rover.sailboat.calc_heading(bearing_cd);
        calc_steering_to_heading(heading_cd,
                                 rover.sailboat.tacking() ? rover.wp_nav.get_pivot_rate() : 0.0f);
        return;
    }
    // Stopped by avoidance: no turning on the spot towards the waypoint.
    float turn_rate = rover.wp_nav.get_turn_rate_rads();
    // The floor of 0 keeps the test usable with a negative stop speed, which no magnitude could be
    // at or below; an exact zero demand then still counts as stopped.
    if (rover.avoid.limits_active() && std::fabs(rover.control.get_desired_speed()) <=
                                           fmaxf(rover.control.get_stop_speed(), 0.0f)) {
        turn_rate = 0.0f;
    }
    calc_steering_from_turn_rate(turn_rate);
}

// A return speed of zero or less means not configured and falls back to the navigator's default.
float Mode::get_speed_default(bool rtl) const
{
    if (rtl && rover.g2().rtl_speed.get() > 0.0f) {
        return rover.g2().rtl_speed.get();
    }
    return rover.wp_nav.get_default_speed();
}

// The direction is held by the navigator alone; navigate_to_waypoint reads it back each time it
// runs.
void Mode::set_reversed(bool value)
{
    rover.wp_nav.set_reversed(value);
}
