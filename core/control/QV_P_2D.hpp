// Proportional position controller on a horizontal vector, shaped by the
// square-root controller.
//
// The horizontal position controller feeds it the position target and the
// measured position (north, east, m) and gets a velocity demand. With
// limits set, the position error is held short enough that the demand
// never exceeds the output maximum; when it is held, the target itself is
// pulled back towards the vehicle, so the caller's target never runs away.
//
// The gain is a parameter group of one entry (PARAM_TABLE); its default
// comes from the constructor. Not locked; owned by one control routine.
#pragma once

#include <cstdint>

#include "core/control/HK_ControlParamInfo.hpp"
#include "core/math/Vector2.hpp"

class QV_P_2D {
public:
    explicit QV_P_2D(float initial_p) : _kp(initial_p) {}

    QV_P_2D(const QV_P_2D &) = delete;
    QV_P_2D &operator=(const QV_P_2D &) = delete;

    // Returns the velocity demand for the error target - measurement: the
    // square-root controller with gain P and the derivative limit (no
    // overshoot limit). When the error is longer than the error limit it
    // is shortened and the target moved to measurement + error (both
    // references are in and out).
    Vector2<float> update_all(float &target_x, float &target_y, const Vector2<float> &measurement);

    // Limits on the output (m/s), its first (m/s^2) and second (m/s^3)
    // derivative; each zero or negative means none. Sets the derivative
    // limit min(D_max, D2_max/P) (a zero one stays zero) and the error
    // limit that keeps the output within output_max.
    void set_limits(float output_max, float D_max, float D2_max);

    const Vector2<float> &get_error() const { return _error; }
    float error_max() const { return _error_max; }
    float derivative_max() const { return _D1_max; }

    float kP() const { return _kp; }
    void set_kP(float v) { _kp = v; }

    // The parameter group: P at index 0.
    static const HK_ControlParamInfo PARAM_TABLE[];
    static const uint8_t PARAM_COUNT;

private:
    float _kp;
    Vector2<float> _error;
    float _error_max = 0.0f;
    float _D1_max = 0.0f;
};
