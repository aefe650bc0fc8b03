// PID controller on a horizontal vector: filtered error and derivative, an
// integrator whose length is limited, and feed-forward on the target.
//
// The horizontal position controller feeds it the velocity target and the
// measured velocity (north, east) and gets an acceleration demand. Unlike
// QV_PID it has no target filter and no slew-rate gain reduction: the
// slew rate is only measured for the logs. While the output is saturated
// (the caller passes the saturated direction) the integrator may turn but
// not grow. Each axis's step is recorded in an HK_PIDInfo.
//
// The gains are a parameter group (PARAM_TABLE); defaults come from the
// constructor. Not locked; owned and stepped by one control routine.
#pragma once

#include <cstdint>

#include "core/control/HK_ControlParamInfo.hpp"
#include "core/control/HK_PIDInfo.hpp"
#include "core/filter/SlewCalculator2D.hpp"
#include "core/math/Vector2.hpp"

class QV_PID_2D {
public:
    // P, I, D, FF as for QV_PID; IMAX limits the integrator's length
    // (output units); FLTE and FLTD are the error and derivative filter
    // cutoffs in Hz (0 = none).
    QV_PID_2D(float initial_p, float initial_i, float initial_d, float initial_ff,
              float initial_imax, float initial_filt_E_hz, float initial_filt_D_hz);

    QV_PID_2D(const QV_PID_2D &) = delete;
    QV_PID_2D &operator=(const QV_PID_2D &) = delete;

    // One control step; `limit` points in the direction in which the
    // output is saturated (zero: not limited). Returns P + I + D + FF. A
    // NaN or infinite component of target or measurement returns (0, 0)
    // and changes nothing; so does a non-finite dt_s, which also raises
    // "invalid arguments".
    Vector2<float> update_all(const Vector2<float> &target, const Vector2<float> &measurement,
                              float dt_s, const Vector2<float> &limit = Vector2<float>());

    // The integrator step of update_all().
    void update_i(float dt_s, const Vector2<float> &limit);

    const Vector2<float> &get_i() const { return _integrator; }
    void reset_I() { _integrator.zero(); }
    // Sets the integrator, then limits its length to IMAX.
    void set_integrator(const Vector2<float> &integrator);
    void request_filter_reset() { _reset_filter = true; }

    float get_filt_E_alpha(float dt_s) const;
    float get_filt_D_alpha(float dt_s) const;

    float kP() const { return _kp; }
    float kI() const { return _ki; }
    float kD() const { return _kd; }
    float ff() const { return _kff; }
    float imax() const { return _kimax; }
    void set_kP(float v) { _kp = v; }
    void set_kI(float v) { _ki = v; }
    void set_kD(float v) { _kd = v; }
    void set_ff(float v) { _kff = v; }
    void set_imax(float v) { _kimax = v; }
    void set_filt_E_hz(float v) { _filt_E_hz = v; }
    void set_filt_D_hz(float v) { _filt_D_hz = v; }

    const Vector2<float> &get_error() const { return _error; }
    const Vector2<float> &get_derivative() const { return _derivative; }
    const HK_PIDInfo &get_pid_info_x() const { return _pid_info_x; }
    const HK_PIDInfo &get_pid_info_y() const { return _pid_info_y; }

    // The parameter group: P 0, I 1, IMAX 2, FLTE 3, D 4, FLTD 5, FF 6.
    static const HK_ControlParamInfo PARAM_TABLE[];
    static const uint8_t PARAM_COUNT;

private:
    float _kp;
    float _ki;
    float _kimax;
    float _filt_E_hz;
    float _kd;
    float _filt_D_hz;
    float _kff;

    Vector2<float> _target;
    Vector2<float> _error;
    Vector2<float> _derivative;
    Vector2<float> _integrator;
    bool _reset_filter;
    HK_PIDInfo _pid_info_x;
    HK_PIDInfo _pid_info_y;
    SlewCalculator2D _slew_calc;
};
