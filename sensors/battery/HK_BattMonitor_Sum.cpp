/*
 * Builds a battery from the other monitors: read() walks the instances, averages the voltages of
 * the healthy chosen ones, adds the currents they can give, and integrates the sum over the time
 * since the last healthy read.
 */
#include "sensors/battery/HK_BattMonitor_Sum.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_BattMonitor_Sum::var_info[] = {
    {"SUM_MASK", offsetof(HK_BattMonitor_Sum, _sum_mask), {0.0f}, 0, 20, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_BattMonitor_Sum::HK_BattMonitor_Sum(HK_BattMonitor &mon,
                                       HK_BattMonitor::BattMonitor_State &mon_state,
                                       HK_BattMonitor_Params &params, uint8_t instance)
    : HK_BattMonitor_Backend(mon, mon_state, params), _instance(instance)
{
    HK_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
}

void HK_BattMonitor_Sum::read()
{
    float voltage_sum = 0.0f;
    float current_sum = 0.0f;
    uint8_t voltage_count = 0;
    uint8_t current_count = 0;
    // Unsigned, so that bit 15 of the signed parameter acts as a plain instance bit.
    const uint16_t mask = uint16_t(_sum_mask.get());
    for (uint8_t i = 0; i < HK_BattMonitor::MAX_INSTANCES; i++) {
        if (i == _instance) {
            continue;
        }
        // For instance 2, a mask of 0 takes 3 and up; a mask of 0x0003 takes 0 and 1, though they
        // come before it.
        if (mask != 0 ? (mask & (1U << i)) == 0 : i < _instance) {
            continue;
        }
        if (!_mon.healthy(i)) {
            continue;
        }
        voltage_sum += _mon.voltage(i);
        voltage_count++;
        float amps;
        if (_mon.current_amps(amps, i)) {
            current_sum += amps;
            current_count++;
        }
    }
    const uint32_t now = HK_HAL::micros();
    const uint32_t dt_us = now - _state.last_time_micros;
    // With no healthy source the last voltage stays while healthy turns false.
    if (voltage_count > 0) {
        _state.voltage = voltage_sum / float(voltage_count);
    }
    _has_current = current_count > 0;
    if (_has_current) {
        _state.current_amps = current_sum;
    }
    update_consumed(_state, dt_us);
    _state.healthy = voltage_count > 0;
    if (_state.healthy) {
        _state.last_time_micros = now;
    }
}
