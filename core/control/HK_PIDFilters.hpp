// The error and derivative filters of the PID controllers (QV_PID on one
// axis, QV_PID_2D on a horizontal vector), stepped the same way by both.
//
// Header-only so that each controller's step inlines it; no state of its
// own. T is float or Vector2<float>.
#pragma once

#include <cfloat>

#include "core/math/HK_Math.hpp"

// One filter step: error moves toward raw_error by the low-pass coefficient
// of filt_E_hz; when dt_s is at least FLT_EPSILON the derivative of the
// filtered error moves toward its new value by that of filt_D_hz (a
// shorter step keeps the derivative as it is).
template <typename T>
inline void step_error_filters(T &error, T &derivative, const T &raw_error, float dt_s,
                               float filt_E_hz, float filt_D_hz)
{
    const T error_last = error;
    error += (raw_error - error) * calc_lowpass_alpha_dt(dt_s, filt_E_hz);
    if (dt_s >= FLT_EPSILON) {
        const T new_derivative = (error - error_last) / dt_s;
        derivative += (new_derivative - derivative) * calc_lowpass_alpha_dt(dt_s, filt_D_hz);
    }
}
