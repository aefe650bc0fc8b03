/*
 * Follows a moving target in the north-east plane and turns it into a desired speed, turn rate and
 * lateral acceleration for the attitude controller. init copies the estimate into the targets, and
 * the input methods or set_pos_vel_accel_target then move them. update, run after them in each
 * loop, adds a position correction to the target velocity, lets avoidance change the sum, runs the
 * velocity loop for an acceleration and rotates the results into the body frame. In each vector x
 * is north and y is east, in metres. Limits have to be set before shaped targets can move toward a
 * request.
 */
#include "vehicle/control/VT_PosControl.hpp"

#include "core/control/KinematicShaping.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/avoidance/QV_Avoid.hpp"
#include "vehicle/control/VT_ParamGroups.hpp"

#include <cmath>
#include <cstddef>

VT_PosControl *VT_PosControl::_singleton = nullptr;

namespace {

constexpr float SMALL = 1.1920929e-7f;
constexpr float GRAVITY_M_S2 = 9.80665f;

const VT_ParamDefault POS_DEFAULTS[] = {{"P", 0.2f}};
const VT_ParamDefault VEL_DEFAULTS[] = {
    {"P", 1.0f}, {"IMAX", 1.0f}, {"FLTE", 5.0f}, {"FLTD", 5.0f}};
HK_Param::GroupInfo pos_table[VT_GROUP_CAPACITY];
HK_Param::GroupInfo vel_table[VT_GROUP_CAPACITY];
const HK_Param::GroupInfo *POS_GROUP = vt_build_group(
    pos_table, VT_GROUP_CAPACITY, QV_P_2D::PARAM_TABLE, QV_P_2D::PARAM_COUNT, POS_DEFAULTS, 1);
// The last argument is the length of the defaults list; a row added to VEL_DEFAULTS is ignored
// until it is raised.
const HK_Param::GroupInfo *VEL_GROUP = vt_build_group(
    vel_table, VT_GROUP_CAPACITY, QV_PID_2D::PARAM_TABLE, QV_PID_2D::PARAM_COUNT, VEL_DEFAULTS, 4);

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The group entries hold the address of POS_GROUP and VEL_GROUP, not their values, which
// FLAG_INFO_POINTER marks; the pointers are filled during static start-up.
const HK_Param::GroupInfo VT_PosControl::var_info[] = {
    {"_POS_",
     offsetof(VT_PosControl, _p_pos),
     {&POS_GROUP},
     HK_Param::FLAG_NESTED_OFFSET | HK_Param::FLAG_INFO_POINTER,
     1,
     HK_PARAM_GROUP},
    {"_VEL_",
     offsetof(VT_PosControl, _pid_vel),
     {&VEL_GROUP},
     HK_Param::FLAG_NESTED_OFFSET | HK_Param::FLAG_INFO_POINTER,
     2,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

// The gains repeat POS_DEFAULTS and VEL_DEFAULTS, so change both places together.
VT_PosControl::VT_PosControl(VT_AttitudeControl &atc)
    : _p_pos(0.2f), _pid_vel(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 5.0f, 5.0f), _atc(atc)
{
    _singleton = this;
}

// pos is written even when the result is false, so callers must check the result before using it.
bool VT_PosControl::current_position(Vector2<float> &pos) const
{
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    pos = Vector2<float>(in.pos_north_m, in.pos_east_m);
    return in.have_position;
}

bool VT_PosControl::current_velocity(Vector2<float> &vel) const
{
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    vel = Vector2<float>(in.vel_north_m_s, in.vel_east_m_s);
    return in.have_velocity;
}

// Fails before changing any state when position or velocity is missing. Starting from the measured
// motion, not from zero, avoids a step in the demand when the vehicle is already moving.
bool VT_PosControl::init()
{
    Vector2<float> pos;
    Vector2<float> vel;
    if (!current_position(pos) || !current_velocity(vel)) {
        return false;
    }
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    _pos_target = pos;
    _vel_target = vel;
    _vel_cmd.zero();
    _accel_target = Vector2<float>(in.accel_north_m_s2, in.accel_east_m_s2);
    _accel_cmd.zero();
    _pos_target_valid = true;
    _vel_target_valid = true;
    _accel_target_valid = true;
    _reversed = false;
    // Marks earlier position resets as handled; the targets just taken already use the new
    // estimate.
    _ekf_reset_ms = in.pos_reset_ms;
    return true;
}

void VT_PosControl::set_limits(float speed_max, float accel_max, float lat_accel_max,
                               float jerk_max)
{
    // The test also turns NaN into 0.
    _speed_max = speed_max > 0.0f ? speed_max : 0.0f;
    _accel_max = accel_max > 0.0f ? accel_max : 0.0f;
    _lat_accel_max = lat_accel_max > 0.0f ? lat_accel_max : 0.0f;
    _jerk_max = jerk_max > 0.0f ? jerk_max : 0.0f;
    // The position correction may point in any direction relative to the body, so it gets the
    // smaller limit: 2 forward and 1 lateral give 1.
    _p_pos.set_limits(_speed_max, _accel_max < _lat_accel_max ? _accel_max : _lat_accel_max,
                      _jerk_max);
}

void VT_PosControl::set_turn_params(float turn_radius_m, bool pivot_possible)
{
    // A radius of 0 makes the minimum turning speed in update 0, as a vehicle that can pivot needs
    // no forward motion to turn.
    _turn_radius = pivot_possible ? 0.0f : turn_radius_m;
}

void VT_PosControl::input_pos_vel_accel_target(const Vector2<float> &pos, const Vector2<float> &vel,
                                               const Vector2<float> &accel, float dt_s)
{
    // The stored target is first moved on by dt_s, then shaped toward the request from where it
    // now is. The request itself is never stored, so a distant position does not cause a jump.
    update_pos_vel_accel_xy(_pos_target, _vel_target, _accel_target, dt_s, Vector2<float>(),
                            Vector2<float>(), Vector2<float>());
    const float accel_max = _accel_max < _lat_accel_max ? _accel_max : _lat_accel_max;
    // The shaper refuses a zero jerk; a controller without limits set
    // holds its targets instead.
    if (_jerk_max >= SMALL && accel_max >= SMALL) {
        shape_pos_vel_accel_xy(pos, vel, accel, _pos_target, _vel_target, _accel_target, _speed_max,
                               accel_max, _jerk_max, dt_s, false);
    }
    _pos_target_valid = true;
    _vel_target_valid = true;
    _accel_target_valid = true;
}

void VT_PosControl::input_pos_target(const Vector2<float> &pos, float dt_s)
{
    input_pos_vel_accel_target(pos, Vector2<float>(), Vector2<float>(), dt_s);
}

// Takes the target as it is, without shaping or limits, so the caller must supply a smooth and
// consistent path.
void VT_PosControl::set_pos_vel_accel_target(const Vector2<float> &pos, const Vector2<float> &vel,
                                             const Vector2<float> &accel)
{
    _pos_target = pos;
    _vel_target = vel;
    _accel_target = accel;
    _pos_target_valid = true;
    _vel_target_valid = true;
    _accel_target_valid = true;
}

bool VT_PosControl::is_active() const
{
    // Zero means update has not run yet. The unsigned difference stays right when the millisecond
    // counter wraps.
    return _last_update_ms != 0 && HK_HAL::millis() - _last_update_ms < ACTIVE_TIMEOUT_MS;
}

Vector2<float> VT_PosControl::get_desired_velocity() const
{
    return _vel_target_valid ? _vel_target : Vector2<float>();
}

Vector2<float> VT_PosControl::get_pos_error() const
{
    // A zero result can also mean that the controller is inactive or has no position, not only
    // that it is on target.
    Vector2<float> pos;
    if (!is_active() || !current_position(pos)) {
        return Vector2<float>();
    }
    return _pos_target - pos;
}

void VT_PosControl::handle_ekf_xy_reset()
{
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    if (in.pos_reset_ms == _ekf_reset_ms) {
        return;
    }
    Vector2<float> pos;
    if (!current_position(pos)) {
        // Uses the error left by the last position update, so it must run before the next one.
        // With the target at 10, the vehicle at 8 and the estimate jumping to 15, the target
        // becomes 17 and the error stays 2.
        return;
    }
    // Keep the target where it was relative to the vehicle, not where it
    // was on the old estimate.
    _pos_target = pos + _p_pos.get_error();
    Vector2<float> vel;
    if (current_velocity(vel)) {
        _vel_target = vel + _pid_vel.get_error();
        // The reset counts as handled only once velocity was read too; otherwise the next call
        // tries again.
        _ekf_reset_ms = in.pos_reset_ms;
    }
}

void VT_PosControl::update(float dt_s)
{
    Vector2<float> pos;
    Vector2<float> vel;
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    if (!in.soft_armed || !current_position(pos) || !current_velocity(vel)) {
        // Without arming or an estimate the speed demand slews toward zero. _last_update_ms is
        // left alone, so the controller goes inactive after the timeout.
        _desired_speed = _atc.get_desired_speed_accel_limited(0.0f, dt_s);
        _desired_turn_rate = 0.0f;
        _desired_lat_accel = 0.0f;
        return;
    }
    handle_ekf_xy_reset();
    // Must be tested before _last_update_ms is stamped below, or a restart would never be seen and
    // an old integrator would act on the new run.
    if (!is_active()) {
        _pid_vel.reset_I();
        _pid_vel.request_filter_reset();
    }
    const uint32_t now = HK_HAL::millis();
    _last_update_ms = now == 0 ? 1 : now;

    _vel_cmd.zero();
    if (_pos_target_valid) {
        _vel_cmd = _p_pos.update_all(_pos_target.x, _pos_target.y, pos);
    }
    bool stopping = false;
    if (_vel_target_valid) {
        _vel_cmd += _vel_target;
        // Only the target velocity decides this, not the position error: a fixed target point gets
        // no minimum speed and no lateral demand.
        stopping = std::fabs(_vel_target.x) < SMALL && std::fabs(_vel_target.y) < SMALL;
    }
    // Limits the sum, so target velocity and position correction together stay within _speed_max.
    _vel_cmd.limit_length(_speed_max);
    // Simple avoidance may lower the command short of a fence, or turn it
    // into a back-away.
    bool backing_up = false;
    if (QV_Avoid *avoid = HK::qv_avoid()) {
        // Avoidance works in centimetres, so the command is scaled by 100 on the way in and by
        // 0.01 on the way back.
        const float accel_cmss =
            (_lat_accel_max < _accel_max ? _lat_accel_max : _accel_max) * 100.0f;
        Vector3<float> vel_cms(_vel_cmd.x * 100.0f, _vel_cmd.y * 100.0f, 0.0f);
        avoid->adjust_velocity(vel_cms, backing_up, _p_pos.kP(), accel_cmss, _p_pos.kP(),
                               accel_cmss, dt_s);
        _vel_cmd = Vector2<float>(vel_cms.x * 0.01f, vel_cms.y * 0.01f);
    }

    // The steering limit, as a direction of the velocity loop in the
    // earth frame: the body's left (-y) or right (+y), mirrored backing up.
    const float cy = cosf(in.yaw_rad);
    const float sy = sinf(in.yaw_rad);
    Vector2<float> limit;
    // (-sy, cy) is the body's right in earth axes. Facing north with the left limit set, side is
    // -1 and limit is (0, -1), due west.
    if (_atc.steering_limit_left()) {
        const float side = _reversed ? 1.0f : -1.0f;
        limit = Vector2<float>(-sy * side, cy * side);
    } else if (_atc.steering_limit_right()) {
        const float side = _reversed ? -1.0f : 1.0f;
        limit = Vector2<float>(-sy * side, cy * side);
    }
    _accel_cmd = _pid_vel.update_all(_vel_cmd, vel, dt_s, limit);
    if (_accel_target_valid) {
        _accel_cmd += _accel_target;
    }
    // Only the along-track part of the integrator is kept: a sideways one
    // would hold a turn after the error is gone.
    const Vector2<float> forward(cy, sy);
    const Vector2<float> &integrator = _pid_vel.get_i();
    // Projects the integrator on the heading: facing north, (2, 1) becomes (2, 0). _accel_cmd is
    // already formed, so this takes effect from the next loop.
    _pid_vel.set_integrator(forward * (integrator.x * forward.x + integrator.y * forward.y));

    const float accel_fwd = _accel_cmd.x * cy + _accel_cmd.y * sy;
    (void)accel_fwd;
    // Rotates into the body frame, positive right: facing east, an acceleration of 1 to the north
    // gives -1.
    const float accel_lat = -_accel_cmd.x * sy + _accel_cmd.y * cy;

    float min_turn_speed = 0.0f;
    // Speed at which a circle of _turn_radius needs half the allowed lateral acceleration, from v²
    // = a × r. With 0.6 g and 1 m, r is about 2.94 and the speed about 1.7 m/s.
    const float r = 0.5f * _atc.get_turn_lat_accel_max_g() * GRAVITY_M_S2 * _turn_radius;
    if (r > 0.0f) {
        min_turn_speed = sqrtf(r);
    }
    // Only the part of the command along the heading becomes speed. Facing north with 2 m/s
    // commanded east this is 0, and the floor below gives the vehicle enough speed to steer round.
    float speed = _vel_cmd.x * cy + _vel_cmd.y * sy;
    if (!stopping) {
        const float cmd_len = _vel_cmd.length();
        // The floor never exceeds the command's own length, so a slow command stays slow.
        const float m = cmd_len < min_turn_speed ? cmd_len : min_turn_speed;
        // Reversed driving and backing away cancel out: with both or neither the vehicle goes
        // forward, with just one it goes backward.
        if (_reversed == backing_up) {
            speed = speed > m ? speed : m;
        } else {
            speed = speed < -m ? speed : -m;
        }
    }
    // The speed is limited first because the turn rate is worked out from the limited value: 1
    // m/s² at 2 m/s gives 0.5 rad/s.
    _desired_speed = _atc.get_desired_speed_accel_limited(speed, dt_s);
    _desired_lat_accel = stopping ? 0.0f : accel_lat;
    _desired_turn_rate =
        VT_AttitudeControl::get_turn_rate_from_lat_accel(_desired_lat_accel, _desired_speed);
}

// Writes one record for north and one for east. Validity is not checked, so position and velocity
// are logged as they stand in the inputs, beside the commands of the last full update.
void VT_PosControl::write_log(HK_Logger &logger) const
{
    Vector2<float> pos;
    Vector2<float> vel;
    (void)current_position(pos);
    (void)current_velocity(vel);
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    // The records take centimetre units.
    logger.Write_PSCN(_pos_target.x * 100.0f, pos.x * 100.0f, _vel_cmd.x * 100.0f,
                      _vel_target.x * 100.0f, vel.x * 100.0f, _accel_cmd.x * 100.0f,
                      _accel_target.x * 100.0f, in.accel_north_m_s2 * 100.0f);
    logger.Write_PSCE(_pos_target.y * 100.0f, pos.y * 100.0f, _vel_cmd.y * 100.0f,
                      _vel_target.y * 100.0f, vel.y * 100.0f, _accel_cmd.y * 100.0f,
                      _accel_target.y * 100.0f, in.accel_east_m_s2 * 100.0f);
}
