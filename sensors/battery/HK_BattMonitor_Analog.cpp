/*
 * Turns the averaged voltages of two analog pins into pack voltage, current and consumed charge.
 * The constructor sets the defaults before it asks the board for the pin sources; read() then
 * takes the voltage first, because the energy sum multiplies by it. Each pin is set again as it is
 * read, so a changed pin setting is picked up on the next pass.
 */
#include "sensors/battery/HK_BattMonitor_Analog.hpp"

#include "hal/AnalogIn.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define BA_OFS(m) offsetof(HK_BattMonitor_Analog, m)
const HK_Param::GroupInfo HK_BattMonitor_Analog::var_info[] = {
    {"VOLT_PIN", BA_OFS(_volt_pin), {10.0f}, 0, 1, HK_PARAM_INT8},
    {"CURR_PIN", BA_OFS(_curr_pin), {15.0f}, 0, 2, HK_PARAM_INT8},
    {"VOLT_MULT", BA_OFS(_volt_multiplier), {1.0f}, 0, 3, HK_PARAM_FLOAT},
    {"AMP_PERVLT", BA_OFS(_curr_amp_per_volt), {1.0f}, 0, 4, HK_PARAM_FLOAT},
    {"AMP_OFFSET", BA_OFS(_curr_amp_offset), {0.0f}, 0, 5, HK_PARAM_FLOAT},
    {"VLT_OFFSET", BA_OFS(_volt_offset), {0.0f}, 0, 6, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef BA_OFS
#pragma GCC diagnostic pop

HK_BattMonitor_Analog::HK_BattMonitor_Analog(HK_BattMonitor &mon,
                                             HK_BattMonitor::BattMonitor_State &mon_state,
                                             HK_BattMonitor_Params &params)
    : HK_BattMonitor_Backend(mon, mon_state, params)
{
    HK_Param::setup_object_defaults(this, var_info);
    // Must follow setup_object_defaults(), which would put pins 10 and 15 back.
    if (mon_state.instance == 1) {
        _volt_pin.set(12);
        _curr_pin.set(11);
    }
    _state.var_info = var_info;
    HK_HAL::AnalogIn *in = hal.analogin;
    if (in != nullptr) {
        _volt_pin_analog_source = in->channel(_volt_pin);
        _curr_pin_analog_source = in->channel(_curr_pin);
    }
}

bool HK_BattMonitor_Analog::has_current() const
{
    return _params._type == int8_t(HK_BattMonitor::Type::ANALOG_VOLTAGE_AND_CURRENT);
}

void HK_BattMonitor_Analog::read_voltage()
{
    if (_volt_pin_analog_source == nullptr) {
        _state.healthy = false;
        return;
    }
    _state.healthy = _volt_pin_analog_source->set_pin(uint8_t(_volt_pin.get()));
    // With 1.25 V sensed, an offset of 0.25 V and a multiplier of 10 this gives 10 V. It is
    // written even when the pin was refused; only healthy tells the difference.
    _state.voltage = (_volt_pin_analog_source->voltage_average() - _volt_offset) * _volt_multiplier;
}

void HK_BattMonitor_Analog::read()
{
    read_voltage();
    if (!has_current()) {
        return;
    }
    const uint32_t now = HK_HAL::micros();
    // Unsigned subtraction keeps the interval right when the 32-bit microsecond count wraps.
    const uint32_t dt_us = now - _state.last_time_micros;
    if (_curr_pin_analog_source == nullptr ||
        !_curr_pin_analog_source->set_pin(uint8_t(_curr_pin.get()))) {
        // last_time_micros stays as it was, so the next good sample counts the whole gap at its
        // own current, or nothing once the gap reaches 2 s.
        _state.healthy = false;
        return;
    }
    _state.current_amps =
        (_curr_pin_analog_source->voltage_average() - _curr_amp_offset) * _curr_amp_per_volt;
    update_consumed(_state, dt_us);
    _state.last_time_micros = now;
}
