/*
 * Turns a position error into a velocity demand through sqrt_controller(), after shortening the
 * error to the limit derived by set_limits(). Before the first set_limits() call neither limit
 * applies. The limits are worked out from the gain at that moment, so the call must be repeated
 * after set_kP().
 */
#include "core/control/QV_P_2D.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "core/control/KinematicShaping.hpp"

const HK_ControlParamInfo QV_P_2D::PARAM_TABLE[] = {
    {0, "P", HK_ControlParamInfo::Type::FLOAT, offsetof(QV_P_2D, _kp), true, 0.0f, 0},
};
const uint8_t QV_P_2D::PARAM_COUNT = sizeof(PARAM_TABLE) / sizeof(PARAM_TABLE[0]);

static_assert(std::is_standard_layout<QV_P_2D>::value,
              "parameter offsets need a standard-layout controller");

Vector2<float> QV_P_2D::update_all(float &target_x, float &target_y,
                                   const Vector2<float> &measurement)
{
    _error = Vector2<float>(target_x, target_y) - measurement;
    if (_error_max >= FLT_EPSILON && _error.limit_length(_error_max)) {
        // With an error limit of 2 m, a target 10 m north of the vehicle is moved to 2 m north of
        // it.
        target_x = measurement.x + _error.x;
        target_y = measurement.y + _error.y;
    }
    return sqrt_controller(_error, _kp, _D1_max, 0.0f);
}

void QV_P_2D::set_limits(float output_max, float D_max, float D2_max)
{
    _error_max = 0.0f;
    _D1_max = D_max >= FLT_EPSILON ? D_max : 0.0f;
    if (D2_max >= FLT_EPSILON && _kp >= FLT_EPSILON) {
        // With P 2, D_max 5 and D2_max 6 this gives min(5, 3) = 3. It must come before the error
        // limit, which is computed from it.
        _D1_max = fminf(_D1_max, D2_max / _kp);
    }
    if (output_max >= FLT_EPSILON && _kp >= FLT_EPSILON) {
        _error_max = inv_sqrt_controller(output_max, _kp, _D1_max);
    }
}
