/*
 * Steps a PID controller on two axes at once, holding the integrator as a vector so that its
 * limits act on length and keep direction. A step filters the error, moves the integrator,
 * measures the slew rate and then sums P, I, D and feed-forward. The slew measurement reads P and
 * D from the two axis records before they are overwritten, so it lags by one step and must stay
 * ahead of fill_record().
 */
#include "core/control/QV_PID_2D.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "core/control/HK_PIDFilters.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_Math.hpp"

using Type = HK_ControlParamInfo::Type;

const HK_ControlParamInfo QV_PID_2D::PARAM_TABLE[] = {
    // index name    type         offset                            ctor  default flags
    {0, "P", Type::FLOAT, offsetof(QV_PID_2D, _kp), true, 0.0f, 0},
    {1, "I", Type::FLOAT, offsetof(QV_PID_2D, _ki), true, 0.0f, 0},
    {2, "IMAX", Type::FLOAT, offsetof(QV_PID_2D, _kimax), true, 0.0f, 0},
    {3, "FLTE", Type::FLOAT, offsetof(QV_PID_2D, _filt_E_hz), true, 0.0f, 0},
    {4, "D", Type::FLOAT, offsetof(QV_PID_2D, _kd), true, 0.0f, 0},
    {5, "FLTD", Type::FLOAT, offsetof(QV_PID_2D, _filt_D_hz), true, 0.0f, 0},
    {6, "FF", Type::FLOAT, offsetof(QV_PID_2D, _kff), true, 0.0f, 0},
};
const uint8_t QV_PID_2D::PARAM_COUNT = sizeof(PARAM_TABLE) / sizeof(PARAM_TABLE[0]);

static_assert(std::is_standard_layout<QV_PID_2D>::value,
              "parameter offsets need a standard-layout controller");

QV_PID_2D::QV_PID_2D(float initial_p, float initial_i, float initial_d, float initial_ff,
                     float initial_imax, float initial_filt_E_hz, float initial_filt_D_hz)
    : _kp(initial_p), _ki(initial_i), _kimax(initial_imax), _filt_E_hz(initial_filt_E_hz),
      _kd(initial_d), _filt_D_hz(initial_filt_D_hz), _kff(initial_ff), _reset_filter(true),
      _pid_info_x(), _pid_info_y()
{
}

namespace {

bool is_finite(const Vector2<float> &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y);
}

// The fields of one axis's record that the 2-D controller fills.
void fill_record(HK_PIDInfo &info, float target, float actual, float error, float P, float I,
                 float D, float FF)
{
    info.target = target;
    info.actual = actual;
    info.error = error;
    info.P = P;
    info.I = I;
    info.D = D;
    info.FF = FF;
}

} // namespace

Vector2<float> QV_PID_2D::update_all(const Vector2<float> &target,
                                     const Vector2<float> &measurement, float dt_s,
                                     const Vector2<float> &limit)
{
    // A rejected step also leaves _reset_filter set, so the restart waits for usable inputs.
    if (!is_finite(target) || !is_finite(measurement)) {
        return Vector2<float>();
    }
    if (!std::isfinite(dt_s)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return Vector2<float>();
    }

    _target = target;
    // The restart covers only the error and derivative; the integrator carries over, so its share
    // of the output is not lost.
    if (_reset_filter) {
        _reset_filter = false;
        _error = _target - measurement;
        _derivative.zero();
    } else {
        step_error_filters(_error, _derivative, _target - measurement, dt_s, _filt_E_hz,
                           _filt_D_hz);
    }

    update_i(dt_s, limit);

    // The slew rate of the previous step's P+D, for the logs only.
    _slew_calc.update(Vector2<float>(_pid_info_x.P + _pid_info_x.D, _pid_info_y.P + _pid_info_y.D),
                      dt_s);
    const float slew_rate = _slew_calc.get_slew_rate();
    _pid_info_x.slew_rate = slew_rate;
    _pid_info_y.slew_rate = slew_rate;

    const Vector2<float> P = _error * _kp;
    const Vector2<float> D = _derivative * _kd;
    const Vector2<float> FF = _target * _kff;
    fill_record(_pid_info_x, _target.x, measurement.x, _error.x, P.x, _integrator.x, D.x, FF.x);
    fill_record(_pid_info_y, _target.y, measurement.y, _error.y, P.y, _integrator.y, D.y, FF.y);

    return P + _integrator + D + FF;
}

void QV_PID_2D::update_i(float dt_s, const Vector2<float> &limit)
{
    _pid_info_x.limit = false;
    _pid_info_y.limit = false;

    const Vector2<float> delta = _error * (_ki * dt_s);
    // The length has to be taken before the step is added, because it is the ceiling while
    // saturated.
    const float old_length = _integrator.length();
    _integrator += delta;
    // While the output is saturated the integrator may turn but not grow.
    if (is_positive(delta * limit) && _integrator.limit_length(old_length)) {
        // The flags mark a step that was really shortened, not merely a saturated output. From (3,
        // 4), a step of (1, 0) with limit (1, 0) gives (4, 4), cut back from length 5.66 to 5,
        // about (3.54, 3.54).
        _pid_info_x.limit = true;
        _pid_info_y.limit = true;
    }
    // This runs on unsaturated steps too, so a lowered IMAX pulls the integrator in on the next
    // step; with IMAX 10, (9, 9) becomes about (7.07, 7.07).
    _integrator.limit_length(fabsf(_kimax));
}

void QV_PID_2D::set_integrator(const Vector2<float> &integrator)
{
    _integrator = integrator;
    _integrator.limit_length(fabsf(_kimax));
}

float QV_PID_2D::get_filt_E_alpha(float dt_s) const
{
    return calc_lowpass_alpha_dt(dt_s, _filt_E_hz);
}

float QV_PID_2D::get_filt_D_alpha(float dt_s) const
{
    return calc_lowpass_alpha_dt(dt_s, _filt_D_hz);
}
