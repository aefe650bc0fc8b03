#pragma once
// HK_AHRS_View: a secondary view of the AHRS attitude, rotated by a fixed
// rotation and pitch trim given at construction (for a sensor mounted at
// an angle to the vehicle). No view is made in this build; the AHRS
// updates one when it is given.
//
// Context: main thread, from the AHRS update.

#include "core/math/Matrix3.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class HK_AHRS;

class HK_AHRS_View {
public:
    // rotation: the view's rotation from the vehicle body; pitch_trim_deg
    // and y_angle_deg: its two pitch terms (both borrowed from the caller's
    // configuration at construction).
    HK_AHRS_View(const HK_AHRS &ahrs, const Matrix3<float> &rotation, float pitch_trim_deg,
                 float y_angle_deg);

    // Copies the AHRS matrix and gyro, rotates them when the pitch terms
    // do not cancel, and refreshes the angles and their caches.
    void update();

    float roll = 0.0f, pitch = 0.0f, yaw = 0.0f; // rad
    int32_t roll_cd = 0, pitch_cd = 0, yaw_cd = 0;
    const Matrix3<float> &get_rotation_body_to_ned() const { return _rot_body_to_ned; }
    const Vector3<float> &get_gyro() const { return _gyro; }
    float cos_roll() const { return _cos_roll; }
    float sin_yaw() const { return _sin_yaw; }

private:
    const HK_AHRS &_ahrs;
    Matrix3<float> _rot_view;
    Matrix3<float> _rot_view_T;
    float _pitch_trim_deg;
    float _y_angle_deg;
    Matrix3<float> _rot_body_to_ned = Matrix3<float>::identity();
    Vector3<float> _gyro;
    float _cos_roll = 1.0f, _cos_pitch = 1.0f, _cos_yaw = 1.0f;
    float _sin_roll = 0.0f, _sin_pitch = 0.0f, _sin_yaw = 0.0f;
};
