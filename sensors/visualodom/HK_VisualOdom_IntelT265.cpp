/*
 * Takes poses and velocities from a tracking camera, brings them into the estimator's frame and
 * hands them to the estimator and the log. A pose is scaled, checked, used for a pending
 * alignment, then rotated, shifted and gated. Alignment happens only in the pose path, so
 * velocities use whatever rotation the poses have set up. The frame is held in three parts that
 * have to agree: the mounting rotation, the yaw trim with its two rotations, and the position
 * correction. Whoever changes the trim must also adjust the correction, or the position jumps.
 */
#include "sensors/visualodom/HK_VisualOdom_IntelT265.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"

#include <cfloat>
#include <cmath>

namespace {

constexpr float POS_ERR_MAX_M = 100.0f;
constexpr float ANG_ERR_MAX_RAD = 1.5f;
constexpr float DEG_PER_RAD = 57.295776f;
// Beyond this the camera's attitude disagrees with the estimator's too
// much to arm, degrees.
constexpr float ATTITUDE_DIFF_MAX_DEG = 10.0f;
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_INFO = 6;

// Rounds to the nearest degree instead of cutting off: 1.5 rad is 85.9 degrees and gives 86.
int whole_degrees(float rad)
{
    return int(lroundf(rad * DEG_PER_RAD));
}

} // namespace

bool HK_VisualOdom_IntelT265::is_voxl() const
{
    return _frontend.get_type() == HK_VisualOdom::Type::VOXL;
}

void HK_VisualOdom_IntelT265::handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m,
                                                   float y_m, float z_m, const Quaternion &attitude,
                                                   float pos_err_m, float ang_err_rad,
                                                   uint8_t reset_counter, int8_t quality)
{
    Vector3<float> pos_m = Vector3<float>(x_m, y_m, z_m) * _frontend.get_pos_scale();
    // Checked before the alignment steps, because a NaN taken into the trim would spoil later
    // samples too. A rejected pose leaves pending alignment requests as they are.
    if (!finite_vector(pos_m) || !finite_quaternion(attitude)) {
        return;
    }
    Quaternion att = attitude;

    // Has to run before _voxl_position_last_m and _voxl_reset_counter are overwritten below, since
    // the jump is found and bridged from their old values.
    if (is_voxl()) {
        handle_voxl_camera_reset_jump(pos_m, att, reset_counter);
    }
    // The request is dropped only on success, so each accepted pose tries again until the
    // estimator can supply a yaw.
    if (_align_yaw && align_yaw_to_ahrs(pos_m, att)) {
        _align_yaw = false;
    }
    if ((_align_posxy || _align_posz) &&
        align_position_to_ahrs_now(pos_m, _align_posxy, _align_posz)) {
        _align_posxy = false;
        _align_posz = false;
    }
    pos_m = rotate_and_correct_position(pos_m);
    rotate_attitude(att);
    // Extreme inputs can overflow in the rotation.
    if (!finite_vector(pos_m) || !finite_quaternion(att)) {
        return;
    }
    if (is_voxl()) {
        // Stored after rotation and correction, so that a later reset resumes from a point in the
        // estimator's frame and not the camera's.
        _voxl_position_last_m = pos_m;
        _voxl_reset_counter = reset_counter;
    }

    const float pos_err = limit_error(pos_err_m, _frontend.get_pos_noise(), POS_ERR_MAX_M);
    const float ang_err = limit_error(ang_err_rad, _frontend.get_yaw_noise(), ANG_ERR_MAX_RAD);
    _quality = quality;
    // should_consume_sensor_data() stands first because it also tracks resets; behind the quality
    // test, a low-quality pose would skip it and its reset would go unnoticed. A quality equal to
    // the minimum is accepted.
    const bool consume =
        should_consume_sensor_data(true, reset_counter) && quality >= _frontend.get_quality_min();
    if (consume) {
        // get_reset_timestamp_ms() is called only for consumed poses, so a tracking camera's reset
        // reaches it with the first pose consumed after the ignore time.
        _frontend.neighbours().write_ext_nav(pos_m, att, pos_err, ang_err, time_ms,
                                             _frontend.get_delay_ms(),
                                             get_reset_timestamp_ms(reset_counter));
    }

    float roll_rad, pitch_rad, yaw_rad;
    att.to_euler(roll_rad, pitch_rad, yaw_rad);
    Write_VisualPosition(remote_us, time_ms, pos_m, roll_rad * DEG_PER_RAD, pitch_rad * DEG_PER_RAD,
                         wrap_360(yaw_rad * DEG_PER_RAD), pos_err, ang_err, reset_counter, !consume,
                         quality);
    // Kept for ignored poses as well, with trim and mounting applied, because pre_arm_check()
    // compares it directly with the estimator's attitude.
    _attitude_last = att;
    note_sample();
}

void HK_VisualOdom_IntelT265::handle_vision_speed_estimate(uint64_t remote_us, uint32_t time_ms,
                                                           const Vector3<float> &vel_m_s,
                                                           uint8_t reset_counter, int8_t quality)
{
    const Vector3<float> vel = rotate_velocity(vel_m_s);
    if (!finite_vector(vel)) {
        return; // not a number, or overflowed in the rotation
    }
    _quality = quality;
    // Passing false means a velocity's reset counter is not compared; a velocity can end the
    // ignore time but not start it.
    const bool consume =
        should_consume_sensor_data(false, reset_counter) && quality >= _frontend.get_quality_min();
    if (consume) {
        _frontend.neighbours().write_ext_nav_vel(vel, _frontend.get_vel_noise(), time_ms,
                                                 _frontend.get_delay_ms());
    }
    note_sample();
    Write_VisualVelocity(remote_us, time_ms, vel, reset_counter, !consume, quality);
}

void HK_VisualOdom_IntelT265::align_position_to_ahrs(bool align_xy, bool align_z)
{
    // Requests add up: asking for z while xy is still waiting keeps both.
    _align_posxy = _align_posxy || align_xy;
    _align_posz = _align_posz || align_z;
}

bool HK_VisualOdom_IntelT265::align_yaw_to_ahrs(const Vector3<float> &pos_m, const Quaternion &att)
{
    float yaw_rad;
    if (!_frontend.neighbours().yaw_for_alignment(yaw_rad)) {
        return false;
    }
    align_yaw(pos_m, att, yaw_rad);
    return true;
}

void HK_VisualOdom_IntelT265::align_yaw(const Vector3<float> &pos_m, const Quaternion &att,
                                        float yaw_rad)
{
    // The camera's own mounting is taken out before its heading is read.
    _att_rotation.initialise();
    _use_att_rotation = false;
    // The orientation is read again at each alignment, so a changed setting takes effect only at
    // the next one. With ROTATION_NONE the rotation stays identity and the product below is just
    // att.
    const Rotation orient = _frontend.get_orientation();
    if (orient != ROTATION_NONE) {
        _att_rotation.from_rotation(orient);
        _att_rotation.invert();
        _use_att_rotation = true;
    }
    // This heading excludes the present trim, so the new trim replaces the old one and is not
    // added to it. With the estimator at 90 degrees and the camera at 30, the trim is 60.
    const float sensor_yaw_rad = (att * _att_rotation).get_euler_yaw();
    const float new_trim_rad = wrap_2PI(yaw_rad - sensor_yaw_rad);
    // Must come before _yaw_trim_rad is overwritten, as the shift is new trim minus old. The
    // modulo turns a heading of 359.6, which rounds to 360, into 0.
    HK_HAL::StatusTextSink::send(
        SEVERITY_INFO, "VisOdom: yaw shifted %d to %d deg",
        whole_degrees(new_trim_rad - _yaw_trim_rad),
        int(lroundf(wrap_360((new_trim_rad + sensor_yaw_rad) * DEG_PER_RAD))) % 360);
    _yaw_trim_rad = new_trim_rad;
    _yaw_rotation.from_euler(0.0f, 0.0f, _yaw_trim_rad);

    // The corrected position of this sample stays where it was.
    const Vector3<float> before_m = rotate_and_correct_position(pos_m);
    _posvel_rotation.from_euler(0.0f, 0.0f, _yaw_trim_rad);
    _use_posvel_rotation = fabsf(_yaw_trim_rad) >= FLT_EPSILON;
    const Vector3<float> after_m = rotate_and_correct_position(pos_m);
    apply_correction(_pos_correction_m + (before_m - after_m));
}

void HK_VisualOdom_IntelT265::align_position(const Vector3<float> &pos_m,
                                             const Vector3<float> &new_pos_m, bool align_xy,
                                             bool align_z)
{
    // The result already contains the present correction, so only the remaining gap is added. With
    // a correction of 2, a corrected x of 12 and a target of 15, the new correction is 5.
    const Vector3<float> p = rotate_and_correct_position(pos_m);
    Vector3<float> correction_m = _pos_correction_m;
    if (align_xy) {
        correction_m.x += new_pos_m.x - p.x;
        correction_m.y += new_pos_m.y - p.y;
    }
    if (align_z) {
        correction_m.z += new_pos_m.z - p.z;
    }
    apply_correction(correction_m);
}

void HK_VisualOdom_IntelT265::apply_correction(const Vector3<float> &correction_m)
{
    // A correction that overflowed would hold every later sample back.
    if (finite_vector(correction_m)) {
        // One bad axis rejects the whole vector, and the previous correction stays in force.
        _pos_correction_m = correction_m;
    }
}

bool HK_VisualOdom_IntelT265::align_position_to_ahrs_now(const Vector3<float> &pos_m, bool align_xy,
                                                         bool align_z)
{
    Vector3<float> ned_m;
    // Without an estimator position nothing is changed, and the caller keeps its request for the
    // next pose.
    if (!_frontend.neighbours().position_ned_origin(ned_m)) {
        return false;
    }
    align_position(pos_m, ned_m, align_xy, align_z);
    return true;
}

Vector3<float>
HK_VisualOdom_IntelT265::rotate_and_correct_position(const Vector3<float> &pos_m) const
{
    // Rotation comes first because the correction is expressed in the estimator's frame; adding it
    // earlier would turn the offset along with the position.
    Vector3<float> p = pos_m;
    if (_use_posvel_rotation) {
        p = _posvel_rotation * p;
    }
    return p + _pos_correction_m;
}

void HK_VisualOdom_IntelT265::rotate_attitude(Quaternion &att) const
{
    // The mounting is multiplied on the right, in the camera's own axes, and the yaw trim on the
    // left, about the estimator's vertical. The two sides are not interchangeable.
    if (_use_att_rotation) {
        att *= _att_rotation;
    }
    if (fabsf(_yaw_trim_rad) >= FLT_EPSILON) {
        att = _yaw_rotation * att;
    }
}

Vector3<float> HK_VisualOdom_IntelT265::rotate_velocity(const Vector3<float> &vel_m_s) const
{
    // The position correction is a constant offset and so has no part in a velocity.
    return _use_posvel_rotation ? _posvel_rotation * vel_m_s : vel_m_s;
}

bool HK_VisualOdom_IntelT265::should_consume_sensor_data(bool vision_position_estimate,
                                                         uint8_t reset_counter)
{
    if (is_voxl()) {
        return true;
    }
    // A reset at 5000 ms blocks samples up to and including 6000 ms; at 6001 ms they are used
    // again. A further reset inside that time restarts it, and the unsigned subtraction survives
    // the wrap of the millisecond clock.
    const uint32_t now_ms = HK_HAL::millis();
    if (vision_position_estimate && reset_counter != _pos_reset_counter) {
        _pos_reset_counter = reset_counter;
        // 0 means "not ignoring", so a reset at time 0 starts at 1 ms.
        _pos_reset_ignore_start_ms = now_ms != 0 ? now_ms : 1;
    } else if (_pos_reset_ignore_start_ms != 0 &&
               now_ms - _pos_reset_ignore_start_ms > RESET_IGNORE_MS) {
        _pos_reset_ignore_start_ms = 0;
    }
    return _pos_reset_ignore_start_ms == 0;
}

void HK_VisualOdom_IntelT265::handle_voxl_camera_reset_jump(const Vector3<float> &pos_m,
                                                            const Quaternion &att,
                                                            uint8_t reset_counter)
{
    if (reset_counter == _voxl_reset_counter) {
        return;
    }
    HK_HAL::StatusTextSink::send(SEVERITY_WARNING, "VisOdom: reset");
    (void)align_yaw_to_ahrs(pos_m, att);
    // Runs even if the yaw could not be aligned, in which case the old trim stays. This pose is
    // mapped exactly onto the last corrected one, so movement between the two is not counted.
    align_position(pos_m, _voxl_position_last_m, true, true);
    _voxl_reset_counter = reset_counter;
}

bool HK_VisualOdom_IntelT265::pre_arm_check(char *buf, uint8_t buflen) const
{
    // The first failing check fills buf and ends the test; on success buf is left untouched.
    if (!healthy()) {
        HK_HAL::Util::snprintf(buf, buflen, "not healthy");
        return false;
    }
    Quaternion ahrs_att;
    if (!_frontend.neighbours().attitude(ahrs_att)) {
        HK_HAL::Util::snprintf(buf, buflen, "waiting for AHRS attitude");
        return false;
    }
    const float rp_diff_deg = ahrs_att.roll_pitch_difference(_attitude_last) * DEG_PER_RAD;
    if (rp_diff_deg > ATTITUDE_DIFF_MAX_DEG) {
        HK_HAL::Util::snprintf(buf, buflen, "roll/pitch diff %4.1f deg (>10)", double(rp_diff_deg));
        return false;
    }
    // The yaw error is the z part of the rotation vector between the two attitudes, not a
    // difference of Euler yaws, so there is no jump at the 0/360 boundary. Exactly 10 degrees
    // still passes.
    Vector3<float> diff_rad;
    ahrs_att.angular_difference(_attitude_last).to_axis_angle(diff_rad);
    const float yaw_diff_deg = fabsf(diff_rad.z) * DEG_PER_RAD;
    if (yaw_diff_deg > ATTITUDE_DIFF_MAX_DEG) {
        HK_HAL::Util::snprintf(buf, buflen, "yaw diff %4.1f deg (>10)", double(yaw_diff_deg));
        return false;
    }
    return true;
}
