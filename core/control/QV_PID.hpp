// One-axis PID controller with filtered target, error and derivative, an
// integrator with a limit, gain reduction by a slew-rate limiter, a limit
// on P+D, feed-forward and derivative feed-forward.
//
// The vehicle's steering, speed, pitch-to-throttle and sail controllers and
// the wheel-rate controllers own one each, stepping it once per control
// cycle with the target and the measurement. update_all() returns P + I +
// D; the feed-forward terms are reported by get_ff() for the owner to add.
// Each step is recorded in an HK_PIDInfo for the logs.
//
// The gains are a parameter group (PARAM_TABLE): defaults come from the
// constructor except PDMX (0). Single-precision throughout; not locked,
// owned and stepped by one control routine in the main loop.
#pragma once

#include <cstdint>

#include "core/control/HK_ControlParamInfo.hpp"
#include "core/control/HK_PIDInfo.hpp"
#include "core/filter/SlewLimiter.hpp"

class QV_PID {
public:
    // Gains and filter settings as the owner gives them for this instance:
    // P, I, D (output per unit error, per unit error·s, per unit error/s),
    // FF (output per unit target), IMAX (integrator limit, output units),
    // FLTT, FLTE, FLTD (target, error and derivative filter cutoffs in Hz,
    // 0 = none), SMAX (maximum output slew rate for gain reduction, 0 =
    // off), slew_tau_s (time constant of the slew limiter's decay, s; not
    // a parameter) and D_FF (output per unit/s of target change).
    QV_PID(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
           float initial_filt_T_hz, float initial_filt_E_hz, float initial_filt_D_hz,
           float initial_smax, float slew_tau_s = 1.0f, float initial_dff = 0.0f);

    QV_PID(const QV_PID &) = delete;
    QV_PID &operator=(const QV_PID &) = delete;

    // One control step: target and measurement in the controlled unit,
    // dt_s the time since the previous step, `limit` true while the
    // actuator is saturated in the direction in which the integrator would
    // grow, `boost` a factor on P and D (1 when not boosting). Returns
    // P + D + integrator. A NaN or infinite target or measurement returns 0
    // and changes nothing; so does a non-finite dt_s, which also raises
    // "invalid arguments". dt 0 keeps the derivative and target rate and
    // zeroes the integrator.
    float update_all(float target, float measurement, float dt_s, bool limit = false,
                     float boost = 1.0f);

    // The integrator step of update_all(): zero with no I gain or dt;
    // otherwise it grows with error·I·dt within ±IMAX unless `limit` is set
    // and the error would grow it further.
    void update_i(float dt_s, bool limit);

    // Terms of the last step: P, integrator, D, and FF + D_FF.
    float get_p() const { return _pid_info.P; }
    float get_i() const { return _integrator; }
    float get_d() const { return _pid_info.D; }
    float get_ff() const { return _pid_info.FF + _pid_info.DFF; }

    // Integrator to 0; the next step reports it in its I-set flag.
    void reset_I();

    // The next update_all() restarts the filters from the raw error with
    // zero derivative.
    void request_filter_reset() { _flags |= FLAG_RESET_FILTER; }

    // Low-pass coefficients of the target, error and derivative filters
    // for a step of dt_s seconds.
    float get_filt_T_alpha(float dt_s) const;
    float get_filt_E_alpha(float dt_s) const;
    float get_filt_D_alpha(float dt_s) const;

    // Gains and settings (the parameter members).
    float kP() const { return _kp; }
    float kI() const { return _ki; }
    float kD() const { return _kd; }
    float ff() const { return _kff; }
    float imax() const { return _kimax; }
    float pdmax() const { return _kpdmax; }
    float filt_T_hz() const { return _filt_T_hz; }
    float filt_E_hz() const { return _filt_E_hz; }
    float filt_D_hz() const { return _filt_D_hz; }
    float slew_limit() const { return _slew_rate_max; }
    float d_ff() const { return _kdff; }
    void set_kP(float v) { _kp = v; }
    void set_kI(float v) { _ki = v; }
    void set_kD(float v) { _kd = v; }
    void set_ff(float v) { _kff = v; }
    void set_imax(float v) { _kimax = v; }
    void set_pdmax(float v) { _kpdmax = v; }
    void set_filt_T_hz(float v) { _filt_T_hz = v; }
    void set_filt_E_hz(float v) { _filt_E_hz = v; }
    void set_filt_D_hz(float v) { _filt_D_hz = v; }
    void set_slew_limit(float v) { _slew_rate_max = v; }
    void set_d_ff(float v) { _kdff = v; }

    // Scale applied to P+D before the slew limiter measures it (1 after
    // construction).
    int8_t slew_limit_scale() const { return _slew_limit_scale; }
    void set_slew_limit_scale(int8_t scale) { _slew_limit_scale = scale; }

    // Filtered state of the last step.
    float get_error() const { return _error; }
    float get_derivative() const { return _derivative; }
    float get_target() const { return _target; }
    float get_target_rate() const { return _target_rate; }

    const HK_PIDInfo &get_pid_info() const { return _pid_info; }

    // The parameter group: P 0, I 1, D 2, FF 4, IMAX 5, FLTT 9, FLTE 10,
    // FLTD 11, SMAX 12, PDMX 13, D_FF 14 (3, 6, 7 and 8 unassigned).
    static const HK_ControlParamInfo PARAM_TABLE[];
    static const uint8_t PARAM_COUNT;

private:
    static constexpr uint8_t FLAG_RESET_FILTER = 1U << 0;
    static constexpr uint8_t FLAG_I_TERM_SET = 1U << 1;

    // Parameters.
    float _kp;
    float _ki;
    float _kd;
    float _kff;
    float _kimax;
    float _kpdmax;
    float _filt_T_hz;
    float _filt_E_hz;
    float _filt_D_hz;
    float _slew_rate_max;
    float _kdff;
    float _slew_rate_tau_s;

    SlewLimiter _slew_limiter;
    uint8_t _flags;
    float _integrator;
    float _target;
    float _error;
    float _derivative;
    int8_t _slew_limit_scale;
    float _target_rate;
    HK_PIDInfo _pid_info;
};
