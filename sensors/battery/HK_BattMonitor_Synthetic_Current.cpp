/*
 * Estimates battery current from throttle and measured voltage: read() takes the voltage through
 * the analog base, computes the current, and integrates it into the consumed charge over the time
 * since the last call.
 */
#include "sensors/battery/HK_BattMonitor_Synthetic_Current.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_BattMonitor_Synthetic_Current::var_info[] = {
    {"MAX_VOLT",
     offsetof(HK_BattMonitor_Synthetic_Current, _max_voltage),
     {12.6f},
     0,
     50,
     HK_PARAM_FLOAT},
    {"", 0, {HK_BattMonitor_Analog::var_info}, HK_Param::FLAG_NESTED_OFFSET, 51, HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_BattMonitor_Synthetic_Current::HK_BattMonitor_Synthetic_Current(
    HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
    HK_BattMonitor_Params &params)
    : HK_BattMonitor_Analog(mon, mon_state, params)
{
    HK_Param::setup_object_defaults(this, var_info);
    // Instances count from 0, so this gives the second battery its own default pins.
    if (mon_state.instance == 1) {
        _volt_pin.set(12);
        _curr_pin.set(11);
    }
    _state.var_info = var_info;
}

void HK_BattMonitor_Synthetic_Current::read()
{
    read_voltage();
    if (_curr_pin_analog_source == nullptr ||
        !_curr_pin_analog_source->set_pin(uint8_t(_curr_pin.get()))) {
        _state.healthy = false;
    }
    const uint32_t now = HK_HAL::micros();
    const uint32_t dt_us = now - _state.last_time_micros;
    float throttle = 0.0f;
    if (!_mon.neighbours().throttle_scaled(throttle)) {
        throttle = 0.0f;
    }
    // A MAX_VOLT of 0 or less would divide by zero or turn the sign; 1 V is used instead.
    const float max_v = _max_voltage > 0.0f ? _max_voltage.get() : 1.0f;
    // At throttle 50, a full battery and AMP_PERVLT 100 this is 2500 x 1 x 1e-4 x 100 = 25 A plus
    // the offset; reverse throttle counts alike because it is squared.
    _state.current_amps =
        throttle * throttle * (_state.voltage / max_v) * 1e-4f * _curr_amp_per_volt +
        _curr_amp_offset;
    update_consumed(_state, dt_us);
    _state.last_time_micros = now;
}
