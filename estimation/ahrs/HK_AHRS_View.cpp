/*
 * Turns the AHRS matrix and gyro into a second frame on each update, then derives the angles and
 * trigonometry from the turned matrix.
 */
#include "estimation/ahrs/HK_AHRS_View.hpp"

#include "core/math/HK_Math.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"

HK_AHRS_View::HK_AHRS_View(const HK_AHRS &ahrs, const Matrix3<float> &rotation,
                           float pitch_trim_deg, float y_angle_deg)
    : _ahrs(ahrs), _rot_view(rotation), _rot_view_T(rotation.transposed()),
      _pitch_trim_deg(pitch_trim_deg), _y_angle_deg(y_angle_deg)
{
}

void HK_AHRS_View::update()
{
    _rot_body_to_ned = _ahrs.get_rotation_body_to_ned();
    _gyro = _ahrs.get_gyro();
    if (!is_zero(_y_angle_deg + _pitch_trim_deg)) {
        // The transpose takes view axes back to the body before the body-to-NED step; the gyro
        // goes the other way, from body to view.
        _rot_body_to_ned = _rot_body_to_ned * _rot_view_T;
        _gyro = _rot_view * _gyro;
    }
    _rot_body_to_ned.to_euler(&roll, &pitch, &yaw);
    HK_AHRS::centidegrees(roll, pitch, yaw, roll_cd, pitch_cd, yaw_cd);
    HK_AHRS::calc_trig(_rot_body_to_ned, _cos_roll, _cos_pitch, _cos_yaw, _sin_roll, _sin_pitch,
                       _sin_yaw);
}
