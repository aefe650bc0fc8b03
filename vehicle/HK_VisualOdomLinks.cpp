/*
 * Passes calls between the visual odometry front end and the AHRS. Incoming camera poses and
 * speeds go to _visual_odom, while navigation writes and state queries go to _ahrs. Apart from the
 * heading check, each method is a plain forward: nothing is stored, converted or range-checked
 * here, so units, times and quality arrive as the caller gave them.
 */
#include "vehicle/HK_VisualOdomLinks.hpp"

#include "estimation/ahrs/HK_AHRS.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"

void HK_VisualOdomLinks::write_ext_nav(const Vector3<float> &pos_m, const Quaternion &att,
                                       float pos_err_m, float ang_err_rad, uint32_t time_ms,
                                       uint16_t delay_ms, uint32_t reset_time_ms)
{
    _ahrs.writeExtNavData(pos_m, att, pos_err_m, ang_err_rad, time_ms, delay_ms, reset_time_ms);
}

// Unlike the pose write, this carries no reset time, so a reset can't be signalled through this
// call.
void HK_VisualOdomLinks::write_ext_nav_vel(const Vector3<float> &vel_m_s, float err_m_s,
                                           uint32_t time_ms, uint16_t delay_ms)
{
    _ahrs.writeExtNavVelData(vel_m_s, err_m_s, time_ms, delay_ms);
}

// The movement and rotation are changes over del_time_s, not absolute values. quality is a float
// here but an int8_t in the handlers below, and nothing here converts between them.
void HK_VisualOdomLinks::write_body_odom(float quality, const Vector3<float> &del_pos_m,
                                         const Vector3<float> &del_ang_rad, float del_time_s,
                                         uint32_t time_ms, uint16_t delay_ms,
                                         const Vector3<float> &pos_offset_m)
{
    _ahrs.writeBodyFrameOdom(quality, del_pos_m, del_ang_rad, del_time_s, time_ms, delay_ms,
                             pos_offset_m);
}

// On false yaw_rad is left untouched, so callers must test the result first. The DCM is asked for
// its initial yaw only once the AHRS reports itself initialised.
bool HK_VisualOdomLinks::yaw_for_alignment(float &yaw_rad) const
{
    // A heading taken from the camera itself cannot align the camera.
    if (_ahrs.using_extnav_for_yaw() || !_ahrs.initialised() || !_ahrs.dcm().have_initial_yaw()) {
        return false;
    }
    yaw_rad = _ahrs.yaw;
    return true;
}

// No fallback attitude is supplied when the AHRS returns false.
bool HK_VisualOdomLinks::attitude(Quaternion &att) const
{
    return _ahrs.get_quaternion(att);
}

bool HK_VisualOdomLinks::position_ned_origin(Vector3<float> &pos_m) const
{
    return _ahrs.get_relative_position_NED_origin(pos_m);
}

// Roll, pitch and yaw are adjacent floats, so the compiler won't catch a swapped pair.
void HK_VisualOdomLinks::handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x_m,
                                              float y_m, float z_m, float roll_rad, float pitch_rad,
                                              float yaw_rad, float pos_err_m, float ang_err_rad,
                                              uint8_t reset_counter, int8_t quality)
{
    _visual_odom.handle_pose_estimate(remote_us, local_ms, x_m, y_m, z_m, roll_rad, pitch_rad,
                                      yaw_rad, pos_err_m, ang_err_rad, reset_counter, quality);
}

// The quaternion argument selects the matching front-end overload, with no conversion to Euler
// angles on the way.
void HK_VisualOdomLinks::handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x_m,
                                              float y_m, float z_m,
                                              const QuaternionT<float> &attitude, float pos_err_m,
                                              float ang_err_rad, uint8_t reset_counter,
                                              int8_t quality)
{
    _visual_odom.handle_pose_estimate(remote_us, local_ms, x_m, y_m, z_m, attitude, pos_err_m,
                                      ang_err_rad, reset_counter, quality);
}

void HK_VisualOdomLinks::handle_vision_speed_estimate(uint64_t remote_us, uint32_t local_ms,
                                                      const Vector3<float> &vel_m_s,
                                                      uint8_t reset_counter, int8_t quality)
{
    _visual_odom.handle_vision_speed_estimate(remote_us, local_ms, vel_m_s, reset_counter, quality);
}
