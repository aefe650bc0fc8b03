/*
 * Forwards external poses and velocities to the estimator without aligning them to its frame. Both
 * handlers take the same path: drop non-finite input, remember the quality, pass the sample on if
 * the quality suffices, and log it either way. A camera reset holds nothing back here; its counter
 * only goes into the reset timestamp and the log.
 */
#include "sensors/visualodom/HK_VisualOdom_MAV.hpp"

#include "core/math/HK_Math.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"

namespace {

constexpr float POS_ERR_MAX_M = 100.0f;
constexpr float ANG_ERR_MAX_RAD = 1.5f;
constexpr float DEG_PER_RAD = 57.295776f;

} // namespace

void HK_VisualOdom_MAV::handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m,
                                             float y_m, float z_m, const Quaternion &attitude,
                                             float pos_err_m, float ang_err_rad,
                                             uint8_t reset_counter, int8_t quality)
{
    const Vector3<float> pos_m = Vector3<float>(x_m, y_m, z_m) * _frontend.get_pos_scale();
    // Tested after scaling, so a product that overflowed is caught as well. A rejected pose
    // changes nothing: no quality, no log record, no note_sample().
    if (!finite_vector(pos_m) || !finite_quaternion(attitude)) {
        return;
    }
    const float pos_err = limit_error(pos_err_m, _frontend.get_pos_noise(), POS_ERR_MAX_M);
    const float ang_err = limit_error(ang_err_rad, _frontend.get_yaw_noise(), ANG_ERR_MAX_RAD);

    _quality = quality;
    // The minimum itself passes: with a minimum of 0, quality 0 is used and -1 is only logged.
    const bool consume = quality >= _frontend.get_quality_min();
    if (consume) {
        _frontend.neighbours().write_ext_nav(pos_m, attitude, pos_err, ang_err, time_ms,
                                             _frontend.get_delay_ms(),
                                             get_reset_timestamp_ms(reset_counter));
    }

    float roll_rad, pitch_rad, yaw_rad;
    attitude.to_euler(roll_rad, pitch_rad, yaw_rad);
    // Yaw is logged as -180 to 180 here, while the tracking-camera backend logs 0 to 360, so -90
    // here matches 270 there.
    Write_VisualPosition(remote_us, time_ms, pos_m, roll_rad * DEG_PER_RAD, pitch_rad * DEG_PER_RAD,
                         wrap_180(yaw_rad * DEG_PER_RAD), pos_err, ang_err, reset_counter, !consume,
                         quality);
    note_sample();
}

void HK_VisualOdom_MAV::handle_vision_speed_estimate(uint64_t remote_us, uint32_t time_ms,
                                                     const Vector3<float> &vel_m_s,
                                                     uint8_t reset_counter, int8_t quality)
{
    if (!finite_vector(vel_m_s)) {
        return;
    }
    _quality = quality;
    const bool consume = quality >= _frontend.get_quality_min();
    if (consume) {
        _frontend.neighbours().write_ext_nav_vel(vel_m_s, _frontend.get_vel_noise(), time_ms,
                                                 _frontend.get_delay_ms());
    }
    note_sample();
    Write_VisualVelocity(remote_us, time_ms, vel_m_s, reset_counter, !consume, quality);
}
