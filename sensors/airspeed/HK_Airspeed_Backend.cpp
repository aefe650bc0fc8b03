/*
 * Holds what the drivers share: a semaphore each, writes to the instance's parameters, and sample
 * averaging. A bus driver calls SampleSums::add() per sample, and a later take_pressure() or
 * take_temperature() turns the sum into an average and starts a new one. The caller must hold the
 * driver's semaphore around these calls, since they take no lock.
 */
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"

HK_Airspeed_Backend::HK_Airspeed_Backend(HK_Airspeed &frontend, uint8_t instance)
    : _frontend(frontend), _instance(instance),
      _sem(hal.util != nullptr ? hal.util->new_semaphore() : nullptr)
{
}

HK_Airspeed_Backend::~HK_Airspeed_Backend()
{
    delete _sem;
}

void HK_Airspeed_Backend::set_bus_id(uint32_t id)
{
    _frontend.params(_instance).bus_id.set_and_save(int32_t(id));
}

void HK_Airspeed_Backend::set_skip_cal()
{
    _frontend.params(_instance).skip_cal.set(1);
    _frontend.params(_instance).offset.set(0.0f);
}

void HK_Airspeed_Backend::set_use(int8_t use)
{
    _frontend.params(_instance).use.set(use);
}

void HK_Airspeed_Backend::SampleSums::add(float pressure_pa, float temperature_c, uint32_t now_ms)
{
    press_sum += pressure_pa;
    press_count++;
    temp_sum += temperature_c;
    temp_count++;
    last_sample_ms = now_ms;
}

bool HK_Airspeed_Backend::SampleSums::take_pressure(uint32_t now_ms, float &out)
{
    // Zero means no sample yet; the unsigned difference stays right when the millisecond clock
    // wraps.
    if (last_sample_ms == 0 || now_ms - last_sample_ms > MAX_AGE_MS) {
        return false;
    }
    // Samples of 10 and 14 Pa give 12; a second call with none added returns 12 again.
    if (press_count > 0) {
        pressure = press_sum / float(press_count);
        press_sum = 0.0f;
        press_count = 0;
    }
    out = pressure;
    return true;
}

bool HK_Airspeed_Backend::SampleSums::take_temperature(uint32_t now_ms, float &out)
{
    if (last_sample_ms == 0 || now_ms - last_sample_ms > MAX_AGE_MS) {
        return false;
    }
    if (temp_count > 0) {
        temperature = temp_sum / float(temp_count);
        temp_sum = 0.0f;
        temp_count = 0;
    }
    out = temperature;
    return true;
}
