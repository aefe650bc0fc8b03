/*
 * Tracks whether the vehicle is turning on the spot: a large heading error starts the turn, and a
 * small one ends it after a wait. The gap between the two thresholds keeps the state from
 * flickering. get_turn_rate_rads takes the rate from the attitude controller and then runs
 * check_activation, so one call per loop serves both.
 */
#include "vehicle/control/VT_PivotTurn.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"

#include <cmath>
#include <cstddef>

namespace {
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;
constexpr float DELAY_MAX_S = 60.0f;
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo VT_PivotTurn::var_info[] = {
    {"ANGLE", offsetof(VT_PivotTurn, _angle), {60.0f}, 0, 1, HK_PARAM_INT16},
    {"RATE", offsetof(VT_PivotTurn, _rate), {60.0f}, 0, 2, HK_PARAM_INT16},
    {"DELAY", offsetof(VT_PivotTurn, _delay), {0.0f}, 0, 3, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

VT_PivotTurn::VT_PivotTurn(VT_AttitudeControl &atc) : _atc(atc)
{
    _angle.set(60);
    _rate.set(60);
    _delay.set(0.0f);
}

void VT_PivotTurn::enable(bool enable_pivot)
{
    _enabled = enable_pivot;
    if (!enable_pivot) {
        _active = false;
        _delay_start_ms = 0;
    }
}

bool VT_PivotTurn::would_activate(float heading_change_deg) const
{
    // The change is wrapped first: 270° counts as 90° and passes a limit of 60, while 300° counts
    // as exactly 60° and does not.
    return _enabled && _angle.get() > 5 &&
           std::fabs(wrap_180(heading_change_deg)) > float(_angle.get());
}

uint32_t VT_PivotTurn::get_delay_duration_ms() const
{
    // Limited before the cast, since converting a negative float to unsigned is undefined; 2.5 s
    // gives 2500.
    return uint32_t(HK_CONSTRAIN_FLOAT(_delay.get(), 0.0f, DELAY_MAX_S) * 1000.0f);
}

void VT_PivotTurn::check_activation(float desired_heading_deg, bool force_active)
{
    if (!_enabled || _angle.get() <= 5) {
        _active = false;
        _delay_start_ms = 0;
        return;
    }
    const float yaw_deg = _atc.inputs().yaw_rad * RAD_TO_DEG;
    const float error_deg = std::fabs(wrap_180(desired_heading_deg - yaw_deg));
    // A large error or force also cancels a running end wait, so the pivot carries on.
    if (error_deg > float(_angle.get()) || force_active) {
        _active = true;
        _delay_start_ms = 0;
        return;
    }
    const uint32_t now = HK_HAL::millis();
    // The start time is taken once per wait: with ANGLE 60, an error that drifts back to 20°
    // neither stops nor restarts it.
    if (_active && error_deg < END_ERROR_DEG && _delay_start_ms == 0) {
        _delay_start_ms = now == 0 ? 1 : now;
    }
    if (_delay_start_ms != 0 && now - _delay_start_ms >= get_delay_duration_ms()) {
        _active = false;
        _delay_start_ms = 0;
    }
}

float VT_PivotTurn::get_turn_rate_rads(float desired_heading_deg, float dt_s)
{
    (void)dt_s;
    // The rate does not depend on _active, so the call that ends the pivot still returns one.
    const float rate = _atc.get_turn_rate_from_heading(desired_heading_deg * DEG_TO_RAD,
                                                       float(_rate.get()) * DEG_TO_RAD);
    check_activation(desired_heading_deg, false);
    return rate;
}
