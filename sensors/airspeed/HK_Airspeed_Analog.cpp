/*
 * Turns the averaged voltage of one analog channel into a pressure on each front-end read, with no
 * sampling of its own.
 */
#include "sensors/airspeed/HK_Airspeed_Analog.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"

HK_Airspeed_Analog::HK_Airspeed_Analog(HK_Airspeed &frontend, uint8_t instance)
    : HK_Airspeed_Backend(frontend, instance)
{
    if (hal.analogin != nullptr) {
        _source = hal.analogin->channel(get_pin());
    }
}

bool HK_Airspeed_Analog::init()
{
    return _source != nullptr;
}

bool HK_Airspeed_Analog::get_differential_pressure(float &pressure_pa)
{
    // PIN is applied on each read, so a changed value takes effect without a restart.
    if (_source == nullptr || !_source->set_pin(uint8_t(get_pin()))) {
        return false;
    }
    pressure_pa = _source->voltage_average_ratiometric() * PA_PER_VOLT / get_psi_range();
    return true;
}
