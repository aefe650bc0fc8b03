/*
 * Turns demands for heading, turn rate, lateral acceleration, speed, lean and heel into steering,
 * throttle and sail outputs, using the measurements held in _in. Heading and lateral acceleration
 * demands are first converted to a turn rate, which passes through the shared rate limits and PID;
 * a stop request runs through the speed controller until the vehicle is slow enough. The
 * controllers keep their last demand and the time of their last run, so calls must come regularly:
 * after a gap longer than CONTROL_TIMEOUT_MS a controller clears its integrator and starts afresh.
 * The tables at the top describe the gains and limits to the parameter system.
 */
#include "vehicle/control/VT_AttitudeControl.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "vehicle/control/VT_ParamGroups.hpp"

#include <cmath>
#include <cstddef>

VT_AttitudeControl *VT_AttitudeControl::_singleton = nullptr;

namespace {

// Serves as the zero threshold: a limit parameter below it counts as switched off, and a speed
// below it as standing still.
constexpr float SMALL = 1.1920929e-7f;
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float GRAVITY_M_S2 = 9.80665f;
constexpr float PI_F = 3.14159265f;

// The PID groups' defaults, one set per controller.
const VT_ParamDefault STEER_RATE_DEFAULTS[] = {
    {"P", 0.2f}, {"I", 0.2f}, {"FF", 0.2f}, {"IMAX", 1.0f}, {"FLTE", 10.0f}};
// The constructor repeats these gains as literals, so a changed default has to be changed in both
// places.
const VT_ParamDefault SPEED_DEFAULTS[] = {
    {"P", 0.2f}, {"I", 0.2f}, {"IMAX", 1.0f}, {"FLTE", 10.0f}};
const VT_ParamDefault BALANCE_DEFAULTS[] = {
    {"P", 1.8f}, {"I", 1.5f}, {"D", 0.03f}, {"IMAX", 1.0f}, {"FLTE", 10.0f}};
const VT_ParamDefault SAIL_DEFAULTS[] = {{"P", 1.0f}, {"I", 0.1f}, {"IMAX", 1.0f}, {"FLTE", 10.0f}};
const VT_ParamDefault ANGLE_DEFAULTS[] = {{"P", 2.0f}};

// Takes the length from the array type, so the count cannot drift from the list. The result is
// narrowed to uint8_t, which holds for lists of up to 255 entries.
template <size_t N> constexpr uint8_t count_of(const VT_ParamDefault (&)[N])
{
    return uint8_t(N);
}

// The four PID groups are built from the same QV_PID table but with different defaults, so each
// needs storage of its own.
HK_Param::GroupInfo steer_rate_table[VT_GROUP_CAPACITY];
HK_Param::GroupInfo speed_table[VT_GROUP_CAPACITY];
HK_Param::GroupInfo balance_table[VT_GROUP_CAPACITY];
HK_Param::GroupInfo sail_table[VT_GROUP_CAPACITY];
HK_Param::GroupInfo angle_table[VT_GROUP_CAPACITY];

// var_info stores the address of this pointer, not its value, so the pointer itself has to live as
// long as the table does.
const HK_Param::GroupInfo *STEER_RATE_GROUP =
    vt_build_group(steer_rate_table, VT_GROUP_CAPACITY, QV_PID::PARAM_TABLE, QV_PID::PARAM_COUNT,
                   STEER_RATE_DEFAULTS, count_of(STEER_RATE_DEFAULTS));
const HK_Param::GroupInfo *SPEED_GROUP =
    vt_build_group(speed_table, VT_GROUP_CAPACITY, QV_PID::PARAM_TABLE, QV_PID::PARAM_COUNT,
                   SPEED_DEFAULTS, count_of(SPEED_DEFAULTS));
const HK_Param::GroupInfo *BALANCE_GROUP =
    vt_build_group(balance_table, VT_GROUP_CAPACITY, QV_PID::PARAM_TABLE, QV_PID::PARAM_COUNT,
                   BALANCE_DEFAULTS, count_of(BALANCE_DEFAULTS));
const HK_Param::GroupInfo *SAIL_GROUP =
    vt_build_group(sail_table, VT_GROUP_CAPACITY, QV_PID::PARAM_TABLE, QV_PID::PARAM_COUNT,
                   SAIL_DEFAULTS, count_of(SAIL_DEFAULTS));
const HK_Param::GroupInfo *ANGLE_GROUP =
    vt_build_group(angle_table, VT_GROUP_CAPACITY, QV_P::PARAM_TABLE, QV_P::PARAM_COUNT,
                   ANGLE_DEFAULTS, count_of(ANGLE_DEFAULTS));

// Keeps a late or bad loop period from upsetting the ramps and integrators: a 5 s pause counts as
// 1 s, a negative period as 0.
float limit_dt(float dt_s)
{
    return HK_CONSTRAIN_FLOAT(dt_s, 0.0f, 1.0f);
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Describes a nested controller: the offset locates the member in the object, and the flag marks
// the address as that of a pointer to the group's table.
#define ATC_GROUP(name, member, table, idx)                                                        \
    {                                                                                              \
        name, offsetof(VT_AttitudeControl, member), {&table},                                      \
            HK_Param::FLAG_NESTED_OFFSET | HK_Param::FLAG_INFO_POINTER, idx, HK_PARAM_GROUP        \
    }
// Describes a single value. The default is written as a float even where the parameter is an
// integer, as for _BRAKE.
#define ATC_SCALAR(name, member, def, idx, type)                                                   \
    {                                                                                              \
        name, offsetof(VT_AttitudeControl, member), {def}, 0, idx, type                            \
    }
// The HK_PARAM_NONE entry closes the table and must stay last. The scalar defaults here are
// repeated in the constructor.
const HK_Param::GroupInfo VT_AttitudeControl::var_info[] = {
    ATC_GROUP("_STR_RAT_", _steer_rate_pid, STEER_RATE_GROUP, 1),
    ATC_GROUP("_SPEED_", _throttle_speed_pid, SPEED_GROUP, 2),
    ATC_SCALAR("_ACCEL_MAX", _throttle_accel_max, 1.0f, 3, HK_PARAM_FLOAT),
    ATC_SCALAR("_BRAKE", _brake_enable, 1.0f, 4, HK_PARAM_INT8),
    ATC_SCALAR("_STOP_SPEED", _stop_speed, 0.1f, 5, HK_PARAM_FLOAT),
    ATC_GROUP("_STR_ANG_", _steer_angle_p, ANGLE_GROUP, 6),
    ATC_SCALAR("_STR_ACC_MAX", _steer_accel_max, 120.0f, 7, HK_PARAM_FLOAT),
    ATC_SCALAR("_STR_RAT_MAX", _steer_rate_max, 120.0f, 8, HK_PARAM_FLOAT),
    ATC_SCALAR("_DECEL_MAX", _throttle_decel_max, 0.0f, 9, HK_PARAM_FLOAT),
    ATC_GROUP("_BAL_", _pitch_to_throttle_pid, BALANCE_GROUP, 10),
    ATC_SCALAR("_BAL_PIT_FF", _pitch_ff, 0.4f, 11, HK_PARAM_FLOAT),
    ATC_GROUP("_SAIL_", _sailboat_heel_pid, SAIL_GROUP, 12),
    ATC_SCALAR("_TURN_MAX_G", _turn_lateral_g_max, 0.6f, 13, HK_PARAM_FLOAT),
    ATC_SCALAR("_BAL_LIM_TC", _pitch_limit_tc, 0.5f, 14, HK_PARAM_FLOAT),
    ATC_SCALAR("_BAL_LIM_THR", _pitch_limit_throttle_thresh, 0.6f, 15, HK_PARAM_FLOAT),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef ATC_GROUP
#undef ATC_SCALAR
#pragma GCC diagnostic pop

VT_AttitudeControl::VT_AttitudeControl()
    : _steer_rate_pid(0.2f, 0.2f, 0.0f, 0.2f, 1.0f, 0.0f, 10.0f, 0.0f, 0.0f),
      _throttle_speed_pid(0.2f, 0.2f, 0.0f, 0.0f, 1.0f, 0.0f, 10.0f, 0.0f, 0.0f),
      _pitch_to_throttle_pid(1.8f, 1.5f, 0.03f, 0.0f, 1.0f, 0.0f, 10.0f, 0.0f, 0.0f),
      _sailboat_heel_pid(1.0f, 0.1f, 0.0f, 0.0f, 1.0f, 0.0f, 10.0f, 0.0f, 0.0f),
      _steer_angle_p(2.0f)
{
    _throttle_accel_max.set(1.0f);
    _brake_enable.set(1);
    _stop_speed.set(0.1f);
    _steer_accel_max.set(120.0f);
    _steer_rate_max.set(120.0f);
    _throttle_decel_max.set(0.0f);
    _pitch_ff.set(0.4f);
    _turn_lateral_g_max.set(0.6f);
    _pitch_limit_tc.set(0.5f);
    _pitch_limit_throttle_thresh.set(0.6f);
    _singleton = this;
}

// ---------------------------------------------------------------------------
// Measurements
// ---------------------------------------------------------------------------

bool VT_AttitudeControl::get_forward_speed(float &speed_m_s) const
{
    // Projects the velocity onto the nose, so reversing comes out negative. With 3 m/s north and 4
    // m/s east, a yaw of 0 gives 3 m/s and a yaw of 90° gives 4 m/s.
    if (_in.have_velocity) {
        speed_m_s = _in.vel_north_m_s * cosf(_in.yaw_rad) + _in.vel_east_m_s * sinf(_in.yaw_rad);
        return true;
    }
    // On failure speed_m_s is left as it was, so callers must check the result before using it.
    if (!_in.gps_fix_3d) {
        return false;
    }
    // A course more than 90° off the nose means the vehicle backs up.
    const float yaw_cd = _in.yaw_rad * (18000.0f / PI_F);
    // Wrapping keeps the difference the short way round: a course of 350° with the nose at 10°
    // gives 34000 centidegrees, which wraps to -2000, and the vehicle counts as driving forward.
    const float diff_cd = wrap_180_cd(_in.gps_ground_course_deg * 100.0f - yaw_cd);
    speed_m_s = std::fabs(diff_cd) > 9000.0f ? -_in.gps_ground_speed_m_s : _in.gps_ground_speed_m_s;
    return true;
}

// Lateral acceleration is speed times turn rate: 2 m/s at 0.5 rad/s gives 1 m/s². Reversing flips
// the sign, and without a speed the output is left untouched.
bool VT_AttitudeControl::get_lat_accel(float &lat_accel_m_s2) const
{
    float speed = 0.0f;
    if (!get_forward_speed(speed)) {
        return false;
    }
    lat_accel_m_s2 = speed * _in.yaw_rate_earth_rad_s;
    return true;
}

// The floor of 0.1 g keeps a zero or negative parameter from taking away all turning.
float VT_AttitudeControl::get_turn_lat_accel_max_g() const
{
    return _turn_lateral_g_max.get() > 0.1f ? _turn_lateral_g_max.get() : 0.1f;
}

// ---------------------------------------------------------------------------
// Steering
// ---------------------------------------------------------------------------

float VT_AttitudeControl::get_turn_rate_from_heading(float heading_rad, float rate_max_rad_s) const
{
    // Wrapped so the turn goes the short way: a heading of 170° from a yaw of -170° is an error of
    // -20°, not 340°.
    const float error = wrap_PI(heading_rad - _in.yaw_rad);
    float rate = _steer_angle_p.get_p(error);
    // A rate limit below SMALL, such as 0, means no limit rather than no turning.
    if (rate_max_rad_s >= SMALL) {
        rate = HK_CONSTRAIN_FLOAT(rate, -rate_max_rad_s, rate_max_rad_s);
    }
    if (_steer_accel_max.get() >= SMALL) {
        // The fastest rate from which the turn can still stop at the
        // heading with the turn-rate change limit.
        const float stop_rate =
            sqrtf(2.0f * std::fabs(error) * _steer_accel_max.get() * DEG_TO_RAD);
        // The bound is sqrt(2 · error · acceleration). At 120°/s² an error of 15° allows 60°/s,
        // and the bound shrinks to 0 as the heading is reached.
        rate = HK_CONSTRAIN_FLOAT(rate, -stop_rate, stop_rate);
    }
    return rate;
}

// Divides acceleration by speed, treating speeds under 1 m/s as 1 m/s with their sign kept, so the
// rate stays finite: 3 m/s² at 0.2 m/s gives 3 rad/s instead of 15. A standing vehicle counts as
// moving forward.
float VT_AttitudeControl::get_turn_rate_from_lat_accel(float lat_accel_m_s2, float speed_m_s)
{
    if (std::fabs(speed_m_s) < 1.0f) {
        speed_m_s = speed_m_s <= -SMALL ? -1.0f : 1.0f;
    }
    return lat_accel_m_s2 / speed_m_s;
}

// Clamps v and records which side was hit; reaching a bound exactly counts as hitting it. The
// flags are only set here, so get_steering_out_rate has to preset them before its first clamp. low
// must not exceed high.
float VT_AttitudeControl::limit_rate(float v, float low, float high)
{
    if (v <= low) {
        _steering_limit_left = true;
        return low;
    }
    if (v >= high) {
        _steering_limit_right = true;
        return high;
    }
    return v;
}

float VT_AttitudeControl::get_steering_out_rate(float desired_rate_rad_s, bool motor_limit_left,
                                                bool motor_limit_right, float dt_s)
{
    dt_s = limit_dt(dt_s);
    _steering_limit_left = motor_limit_left;
    _steering_limit_right = motor_limit_right;

    const uint32_t now = HK_HAL::millis();
    // After a pause the old demand is stale, so the ramp restarts from the measured turn rate and
    // the first output does not jump. The unsigned subtraction stays right when the millisecond
    // counter wraps.
    if (_steer_turn_last_ms == 0 || now - _steer_turn_last_ms > CONTROL_TIMEOUT_MS) {
        _steer_rate_pid.request_filter_reset();
        _steer_rate_pid.reset_I();
        _desired_turn_rate = _in.yaw_rate_earth_rad_s;
    }
    // 0 is reserved for "never run", so a clock reading of 0 is stored as 1. The other timestamps
    // follow the same rule.
    _steer_turn_last_ms = now == 0 ? 1 : now;

    float rate = desired_rate_rad_s;
    if (_steer_accel_max.get() >= SMALL) {
        // The largest step of the demand in one call: 120°/s² over 0.02 s allows 2.4°/s.
        const float change = _steer_accel_max.get() * DEG_TO_RAD * dt_s;
        rate = limit_rate(rate, _desired_turn_rate - change, _desired_turn_rate + change);
    }
    // The demand is stored after limiting, and the clamps below narrow it further. The next call
    // ramps from that final value, not from what the caller asked for.
    _desired_turn_rate = rate;
    if (_steer_rate_max.get() >= SMALL) {
        const float max = _steer_rate_max.get() * DEG_TO_RAD;
        _desired_turn_rate = limit_rate(_desired_turn_rate, -max, max);
    }
    float speed = 0.0f;
    if (get_forward_speed(speed)) {
        // Uses the magnitude of the speed because a negative bound would swap the two ends of the
        // clamp. With 0.6 g at 4 m/s the bound is 5.88 / 4 = 1.47 rad/s, about 84°/s.
        float max = get_turn_rate_from_lat_accel(get_turn_lat_accel_max_g() * GRAVITY_M_S2,
                                                 std::fabs(speed));
        // Leaves at least 1°/s of turn rate however fast the vehicle goes.
        max = max > DEG_TO_RAD ? max : DEG_TO_RAD;
        _desired_turn_rate = limit_rate(_desired_turn_rate, -max, max);
    }

    // Only the motor limits are reported to the PID as saturation; the rate clamps above show up
    // in the steering limit flags alone.
    const float out = _steer_rate_pid.update_all(_desired_turn_rate, _in.yaw_rate_earth_rad_s, dt_s,
                                                 motor_limit_left || motor_limit_right);
    return out + _steer_rate_pid.get_ff();
}

float VT_AttitudeControl::get_steering_out_heading(float heading_rad, float rate_max_rad_s,
                                                   bool motor_limit_left, bool motor_limit_right,
                                                   float dt_s)
{
    // Outer loop: the heading error becomes a turn rate, and the rate controller below then
    // applies its own limits and keeps the state.
    const float rate = get_turn_rate_from_heading(heading_rad, rate_max_rad_s);
    return get_steering_out_rate(rate, motor_limit_left, motor_limit_right, dt_s);
}

float VT_AttitudeControl::get_steering_out_lat_accel(float lat_accel_m_s2, bool motor_limit_left,
                                                     bool motor_limit_right, float dt_s)
{
    float speed = 0.0f;
    // Returning before the rate controller runs leaves its timestamp alone, so a long loss of
    // speed makes it restart cleanly.
    if (!get_forward_speed(speed)) {
        return 0.0f;
    }
    const uint32_t now = HK_HAL::millis();
    _steer_lat_accel_last_ms = now == 0 ? 1 : now;
    _desired_lat_accel = lat_accel_m_s2;
    // The signed speed matters: 1 m/s² to the right at -2 m/s needs -0.5 rad/s, the opposite turn
    // from driving forward.
    const float rate = get_turn_rate_from_lat_accel(lat_accel_m_s2, speed);
    return get_steering_out_rate(rate, motor_limit_left, motor_limit_right, dt_s);
}

float VT_AttitudeControl::get_desired_turn_rate() const
{
    // A demand from a controller that has stopped running reads as 0 instead of its last value.
    if (_steer_turn_last_ms == 0 || HK_HAL::millis() - _steer_turn_last_ms > CONTROL_TIMEOUT_MS) {
        return 0.0f;
    }
    return _desired_turn_rate;
}

float VT_AttitudeControl::get_desired_lat_accel() const
{
    if (_steer_lat_accel_last_ms == 0 ||
        HK_HAL::millis() - _steer_lat_accel_last_ms > CONTROL_TIMEOUT_MS) {
        return 0.0f;
    }
    return _desired_lat_accel;
}

// ---------------------------------------------------------------------------
// Speed
// ---------------------------------------------------------------------------

bool VT_AttitudeControl::speed_control_active() const
{
    // The speed controller counts as active while its last run, or the last stopped call of
    // get_throttle_out_stop, is within the timeout.
    return _speed_last_ms != 0 && HK_HAL::millis() - _speed_last_ms <= CONTROL_TIMEOUT_MS;
}

float VT_AttitudeControl::get_desired_speed() const
{
    return speed_control_active() ? _desired_speed : 0.0f;
}

float VT_AttitudeControl::get_decel_max() const
{
    // A deceleration limit of 0 means that the acceleration limit serves both ways.
    return _throttle_decel_max.get() >= SMALL ? _throttle_decel_max.get()
                                              : _throttle_accel_max.get();
}

float VT_AttitudeControl::get_stopping_distance(float speed_m_s) const
{
    // 0 is also returned when no acceleration limit is set, because the division would fail; it
    // then does not mean that the vehicle can stop at once.
    if (_throttle_accel_max.get() <= 0.0f || std::fabs(speed_m_s) < SMALL) {
        return 0.0f;
    }
    // Constant deceleration gives v² / 2a: 3 m/s at 1 m/s² takes 4.5 m.
    return speed_m_s * speed_m_s / (2.0f * _throttle_accel_max.get());
}

float VT_AttitudeControl::get_desired_speed_accel_limited(float desired_speed_m_s, float dt_s) const
{
    // With no recent demand there is nothing to ramp from, so the request passes unchanged.
    if (!speed_control_active() || _throttle_accel_max.get() < SMALL) {
        return desired_speed_m_s;
    }
    dt_s = limit_dt(dt_s);
    // Compares magnitudes so that reversing is handled alike: going from -2 to -1 m/s is slowing,
    // while going from 1 to -3 m/s uses the acceleration limit.
    const bool slowing = std::fabs(desired_speed_m_s) < std::fabs(_desired_speed);
    const float rate = slowing && _throttle_decel_max.get() >= SMALL ? _throttle_decel_max.get()
                                                                     : _throttle_accel_max.get();
    const float change = rate * dt_s;
    return HK_CONSTRAIN_FLOAT(desired_speed_m_s, _desired_speed - change, _desired_speed + change);
}

float VT_AttitudeControl::get_throttle_out_speed(float desired_speed_m_s, bool motor_limit_low,
                                                 bool motor_limit_high, float cruise_speed_m_s,
                                                 float cruise_throttle, float dt_s)
{
    dt_s = limit_dt(dt_s);
    float speed = 0.0f;
    if (!get_forward_speed(speed)) {
        return 0.0f;
    }
    // Must be tested before the timestamp below is renewed, or a restart would go unnoticed.
    // Starting from the measured speed avoids a jump in the demand.
    if (!speed_control_active()) {
        _throttle_speed_pid.request_filter_reset();
        _throttle_speed_pid.reset_I();
        _desired_speed = speed;
    }
    const uint32_t now = HK_HAL::millis();
    // Stamped before the ramp is worked out, because get_desired_speed_accel_limited skips the
    // limit while the controller is inactive. This way even the first call after a pause is
    // ramped.
    _speed_last_ms = now == 0 ? 1 : now;
    const float desired = get_desired_speed_accel_limited(desired_speed_m_s, dt_s);
    _desired_speed = desired;

    float cruise_ff = 0.0f;
    if (cruise_throttle >= SMALL && cruise_speed_m_s >= SMALL) {
        // Scales the known cruise point linearly: 0.5 throttle at 5 m/s gives 0.2 for a demand of
        // 2 m/s. A reverse demand gives a negative share.
        cruise_ff = cruise_throttle / cruise_speed_m_s * desired;
    }
    // The two _throttle_limit flags still hold the outcome of the previous call; they are cleared
    // only after the PID has used them.
    const bool limit =
        motor_limit_low || motor_limit_high || _throttle_limit_low || _throttle_limit_high;
    const float pid_out = _throttle_speed_pid.update_all(desired, speed, dt_s, limit);
    _throttle_speed_pid_info = _throttle_speed_pid.get_pid_info();
    // Added to the copy so that the reported feed-forward includes the cruise share; the PID's own
    // record is not changed.
    _throttle_speed_pid_info.FF += cruise_ff;

    const float throttle = cruise_ff + pid_out + _throttle_speed_pid.get_ff();
    _throttle_limit_low = false;
    _throttle_limit_high = false;
    if (_brake_enable.get() == 0) {
        // Without braking a throttle against the demand's direction is
        // held at zero (and the integrator treats itself as limited).
        if (desired >= 0.0f && throttle <= 0.0f) {
            // With a demand of exactly 0 this test and the next together catch both signs, so the
            // output is 0 either way.
            _throttle_limit_low = true;
            return 0.0f;
        }
        if (desired <= 0.0f && throttle >= 0.0f) {
            _throttle_limit_high = true;
            return 0.0f;
        }
    }
    return throttle;
}

float VT_AttitudeControl::get_throttle_out_stop(bool motor_limit_low, bool motor_limit_high,
                                                float cruise_speed_m_s, float cruise_throttle,
                                                float dt_s, bool &stopped)
{
    const uint32_t now = HK_HAL::millis();
    // Latches the stop: each stopped call renews the time, so the throttle stays at 0, even if the
    // vehicle is pushed, while calls come less than STOP_TIMEOUT_MS apart.
    const bool stopped_recently = _stop_last_ms != 0 && now - _stop_last_ms < STOP_TIMEOUT_MS;
    const float desired = get_desired_speed_accel_limited(0.0f, dt_s);
    float speed = 0.0f;
    const bool have_speed = get_forward_speed(speed);
    // Both the ramped demand and the measured speed have to be down before the vehicle counts as
    // stopped: at 0.08 m/s with the demand still at 0.5 m/s it keeps ramping. Without a speed
    // measurement it counts as stopped at once.
    if (!have_speed ||
        (std::fabs(desired) < SMALL && std::fabs(speed) <= std::fabs(_stop_speed.get())) ||
        stopped_recently) {
        stopped = true;
        _stop_last_ms = now == 0 ? 1 : now;
        // Keeps the speed controller active with a demand of 0, so that driving off again soon
        // after is ramped up from standstill.
        _speed_last_ms = _stop_last_ms;
        _throttle_speed_pid.request_filter_reset();
        _throttle_speed_pid.reset_I();
        _desired_speed = 0.0f;
        return 0.0f;
    }
    stopped = false;
    _stop_last_ms = 0;
    // The demand is ramped again inside, but it already lies within one step of the last one, so
    // with the same dt_s it does not move twice.
    return get_throttle_out_speed(desired, motor_limit_low, motor_limit_high, cruise_speed_m_s,
                                  cruise_throttle, dt_s);
}

// ---------------------------------------------------------------------------
// Balance bot and sail
// ---------------------------------------------------------------------------

float VT_AttitudeControl::get_throttle_out_from_pitch(float desired_pitch_rad, float pitch_max_rad,
                                                      bool motor_limit, float dt_s)
{
    dt_s = limit_dt(dt_s);
    const uint32_t now = HK_HAL::millis();
    // On a restart the allowed lean opens to the full range, dropping what an earlier run had
    // taken away.
    if (_balance_last_ms == 0 || now - _balance_last_ms > CONTROL_TIMEOUT_MS) {
        _pitch_to_throttle_pid.request_filter_reset();
        _pitch_to_throttle_pid.reset_I();
        _pitch_limit_low = -pitch_max_rad;
        _pitch_limit_high = pitch_max_rad;
    }
    _balance_last_ms = now == 0 ? 1 : now;

    // A time constant under 0.01 s or a threshold of 0 or less turns the lean limiting off; this
    // also keeps the division by the time constant below from failing.
    const bool limiting =
        _pitch_limit_tc.get() >= 0.01f && _pitch_limit_throttle_thresh.get() > 0.0f;
    _pitch_limited = false;
    if (limiting) {
        if (desired_pitch_rad <= _pitch_limit_low) {
            desired_pitch_rad = _pitch_limit_low;
            _pitch_limited = true;
        } else if (desired_pitch_rad >= _pitch_limit_high) {
            desired_pitch_rad = _pitch_limit_high;
            _pitch_limited = true;
        }
    }
    const float pitch = _in.pitch_rad;
    float throttle = _pitch_to_throttle_pid.update_all(desired_pitch_rad, pitch, dt_s, motor_limit);
    // Gravity's torque grows with sin(lean) and tips the body further
    // over; the wheels catch it by driving towards the lean. Nose down
    // (pitch negative) is a forward lean, so the feed-forward drives
    // forward: -sin(pitch).
    throttle += -sinf(pitch) * _pitch_ff.get() + _pitch_to_throttle_pid.get_ff();

    if (limiting) {
        // Near full throttle the lean the wheels could no longer catch is
        // taken away; it comes back at half that rate.
        const float step = dt_s * pitch_max_rad / _pitch_limit_tc.get();
        // The step closes a full lean limit in one time constant: with 0.5 rad, 0.5 s and a period
        // of 0.02 s it is 0.02 rad, so the limit reaches 0 after 25 calls and needs 50 to reopen.
        // The new limits take effect on the next call.
        const float thresh = _pitch_limit_throttle_thresh.get();
        if (throttle <= -thresh) {
            // Strong reverse throttle goes with a nose-up lean, so the positive side is narrowed.
            // Stopping at 0 keeps the low limit from passing the high one.
            _pitch_limit_high = _pitch_limit_high - step > 0.0f ? _pitch_limit_high - step : 0.0f;
        } else {
            _pitch_limit_high = _pitch_limit_high + 0.5f * step < pitch_max_rad
                                    ? _pitch_limit_high + 0.5f * step
                                    : pitch_max_rad;
        }
        if (throttle >= thresh) {
            // The mirror case: strong forward throttle narrows the nose-down side, again no
            // further than level.
            _pitch_limit_low = _pitch_limit_low + step < 0.0f ? _pitch_limit_low + step : 0.0f;
        } else {
            _pitch_limit_low = _pitch_limit_low - 0.5f * step > -pitch_max_rad
                                   ? _pitch_limit_low - 0.5f * step
                                   : -pitch_max_rad;
        }
    }
    return throttle;
}

float VT_AttitudeControl::get_desired_pitch() const
{
    if (_balance_last_ms == 0 || HK_HAL::millis() - _balance_last_ms > CONTROL_TIMEOUT_MS) {
        return 0.0f;
    }
    // Reads the target from the PID's record, so a lean cut by the limits shows as cut, not as
    // requested.
    return _pitch_to_throttle_pid.get_pid_info().target;
}

float VT_AttitudeControl::get_sail_out_from_heel(float desired_heel_rad, float dt_s)
{
    dt_s = limit_dt(dt_s);
    const uint32_t now = HK_HAL::millis();
    // The sail controller has its own timestamp and restarts independently of steering and
    // throttle.
    if (_heel_controller_last_ms == 0 || now - _heel_controller_last_ms > CONTROL_TIMEOUT_MS) {
        _sailboat_heel_pid.request_filter_reset();
        _sailboat_heel_pid.reset_I();
    }
    _heel_controller_last_ms = now == 0 ? 1 : now;
    (void)_sailboat_heel_pid.update_all(desired_heel_rad, std::fabs(_in.roll_rad), dt_s);
    // Heeling less than desired never pulls the sail in: a positive P and
    // a positive integrator count as nothing.
    const float p = _sailboat_heel_pid.get_p() < 0.0f ? _sailboat_heel_pid.get_p() : 0.0f;
    // Clearing a positive integrator keeps it from building up while the boat heels too little;
    // otherwise it would have to unwind before the sail could react to too much heel.
    if (_sailboat_heel_pid.get_i() > 0.0f) {
        _sailboat_heel_pid.reset_I();
    }
    const float i = _sailboat_heel_pid.get_i() < 0.0f ? _sailboat_heel_pid.get_i() : 0.0f;
    return -(p + _sailboat_heel_pid.get_ff() + i + _sailboat_heel_pid.get_d());
}

// Clears the steering, speed and balance integrators but leaves filters, last demands and
// timestamps alone, so the controllers carry on without a restart. The sail integrator is not
// touched.
void VT_AttitudeControl::relax_I()
{
    _steer_rate_pid.reset_I();
    _throttle_speed_pid.reset_I();
    _pitch_to_throttle_pid.reset_I();
}
