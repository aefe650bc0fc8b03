/*
 * Runs one PID step per call: the target is low-passed, its error against the raw measurement is
 * filtered along with the derivative, the integrator moves, and P and D are scaled by the slew
 * limiter and then by the P+D cap. The step record is also working state, since its P and D feed
 * the slew limiter on the next step. Two flag bits carry requests from reset_I() and
 * request_filter_reset() to the next accepted step, which reports and clears them.
 */
#include "core/control/QV_PID.hpp"

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "core/control/HK_ControlSupport.hpp"
#include "core/control/HK_PIDFilters.hpp"

using Type = HK_ControlParamInfo::Type;

const HK_ControlParamInfo QV_PID::PARAM_TABLE[] = {
    // index name    type         offset                         ctor  default flags
    {0, "P", Type::FLOAT, offsetof(QV_PID, _kp), true, 0.0f, 0},
    {1, "I", Type::FLOAT, offsetof(QV_PID, _ki), true, 0.0f, 0},
    {2, "D", Type::FLOAT, offsetof(QV_PID, _kd), true, 0.0f, 0},
    {4, "FF", Type::FLOAT, offsetof(QV_PID, _kff), true, 0.0f, 0},
    {5, "IMAX", Type::FLOAT, offsetof(QV_PID, _kimax), true, 0.0f, 0},
    {9, "FLTT", Type::FLOAT, offsetof(QV_PID, _filt_T_hz), true, 0.0f, 0},
    {10, "FLTE", Type::FLOAT, offsetof(QV_PID, _filt_E_hz), true, 0.0f, 0},
    {11, "FLTD", Type::FLOAT, offsetof(QV_PID, _filt_D_hz), true, 0.0f, 0},
    {12, "SMAX", Type::FLOAT, offsetof(QV_PID, _slew_rate_max), true, 0.0f, 0},
    {13, "PDMX", Type::FLOAT, offsetof(QV_PID, _kpdmax), false, 0.0f, 0},
    {14, "D_FF", Type::FLOAT, offsetof(QV_PID, _kdff), true, 0.0f, 0},
};
const uint8_t QV_PID::PARAM_COUNT = sizeof(PARAM_TABLE) / sizeof(PARAM_TABLE[0]);

static_assert(std::is_standard_layout<QV_PID>::value,
              "parameter offsets need a standard-layout controller");

// _slew_limiter is built from the two slew members, so they must stay declared ahead of it in the
// class: initialisation follows declaration order.
QV_PID::QV_PID(float initial_p, float initial_i, float initial_d, float initial_ff,
               float initial_imax, float initial_filt_T_hz, float initial_filt_E_hz,
               float initial_filt_D_hz, float initial_smax, float slew_tau_s, float initial_dff)
    : _kp(initial_p), _ki(initial_i), _kd(initial_d), _kff(initial_ff), _kimax(initial_imax),
      _kpdmax(0.0f), _filt_T_hz(initial_filt_T_hz), _filt_E_hz(initial_filt_E_hz),
      _filt_D_hz(initial_filt_D_hz), _slew_rate_max(initial_smax), _kdff(initial_dff),
      _slew_rate_tau_s(slew_tau_s), _slew_limiter(_slew_rate_max, _slew_rate_tau_s),
      _flags(FLAG_RESET_FILTER), _integrator(0.0f), _target(0.0f), _error(0.0f), _derivative(0.0f),
      _slew_limit_scale(1), _target_rate(0.0f), _pid_info()
{
}

float QV_PID::update_all(float target, float measurement, float dt_s, bool limit, float boost)
{
    // Returning before the flags are read keeps a pending filter reset for the first step with
    // usable inputs.
    if (!std::isfinite(target) || !std::isfinite(measurement)) {
        return 0.0f;
    }
    // A non-finite time step would poison every filter state for good.
    if (!std::isfinite(dt_s)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return 0.0f;
    }

    _pid_info.reset = (_flags & FLAG_RESET_FILTER) != 0;
    if ((_flags & FLAG_RESET_FILTER) != 0) {
        _flags &= uint8_t(~FLAG_RESET_FILTER);
        _target = target;
        _error = _target - measurement;
        _derivative = 0.0f;
        _target_rate = 0.0f;
    } else {
        // With a coefficient of 0.25, a target stepping from 10 to 14 gives 11, and over 0.1 s a
        // target rate of 10 per second.
        const float target_last = _target;
        _target += get_filt_T_alpha(dt_s) * (target - _target);
        step_error_filters(_error, _derivative, _target - measurement, dt_s, _filt_E_hz,
                           _filt_D_hz);
        if (dt_s >= FLT_EPSILON) {
            _target_rate = (_target - target_last) / dt_s;
        }
    }

    update_i(dt_s, limit);

    // The limiter watches the P+D output of the previous step.
    const float slew_sample = (_pid_info.P + _pid_info.D) * float(_slew_limit_scale);
    // P and D were recorded after boost, gain reduction and the P+D cap, so the limiter sees the
    // terms as they were output.
    const float mod = _slew_limiter.modifier(slew_sample, dt_s);
    _pid_info.slew_rate = _slew_limiter.get_slew_rate();
    _pid_info.Dmod = mod;

    float P_out = boost * _error * _kp * mod;
    float D_out = boost * _derivative * _kd * mod;
    _pid_info.PD_limit = false;

    const float pd_sum = fabsf(P_out + D_out);
    // For P 6, D 2 and a cap of 4 the scale is 0.5, giving 3 and 1 with their ratio kept. With P 6
    // and D -5 the sum is 1 and nothing is cut.
    if (_kpdmax >= FLT_EPSILON && pd_sum > _kpdmax) {
        const float scale = _kpdmax / pd_sum;
        P_out *= scale;
        D_out *= scale;
        _pid_info.PD_limit = true;
    }

    _pid_info.target = _target;
    _pid_info.FF = _target * _kff;
    _pid_info.DFF = _target_rate * _kdff;
    _pid_info.P = P_out;
    _pid_info.D = D_out;
    _pid_info.actual = measurement;
    _pid_info.error = _error;

    return P_out + D_out + _integrator;
}

void QV_PID::update_i(float dt_s, bool limit)
{
    if (fabsf(_ki) < FLT_EPSILON || dt_s < FLT_EPSILON) {
        _integrator = 0.0f;
    } else {
        // Under a limit the integrator may only shrink towards zero.
        const bool shrinking = (is_positive(_integrator) && is_negative(_error)) ||
                               (is_negative(_integrator) && is_positive(_error));
        // With the integrator at 0.5, I 0.1 and dt 0.1 s, an error of -2 takes it to 0.48 even
        // under a limit, while +2 leaves it at 0.5.
        if (!limit || shrinking) {
            const float imax = fabsf(_kimax);
            _integrator = HK_CONSTRAIN_FLOAT(_integrator + _error * _ki * dt_s, -imax, imax);
        }
    }
    _pid_info.I = _integrator;
    _pid_info.limit = limit;
    _pid_info.I_term_set = (_flags & FLAG_I_TERM_SET) != 0;
    _flags &= uint8_t(~FLAG_I_TERM_SET);
}

void QV_PID::reset_I()
{
    _integrator = 0.0f;
    _flags |= FLAG_I_TERM_SET;
}

float QV_PID::get_filt_T_alpha(float dt_s) const
{
    return calc_lowpass_alpha_dt(dt_s, _filt_T_hz);
}

float QV_PID::get_filt_E_alpha(float dt_s) const
{
    return calc_lowpass_alpha_dt(dt_s, _filt_E_hz);
}

float QV_PID::get_filt_D_alpha(float dt_s) const
{
    return calc_lowpass_alpha_dt(dt_s, _filt_D_hz);
}
