/*
 * Carries driver readings into the front end's sensor slots and judges them there.
 * _copy_to_frontend() leaves values and time stamps in a slot, and update_healthy_flag() later
 * derives health from those stamps. pressure_ok() works earlier, on single samples, against a
 * running mean kept per driver.
 */
#include "sensors/baro/HK_Baro_Backend.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>

HK_Baro_Backend::HK_Baro_Backend(HK_Baro &baro)
    : _frontend(baro), _sem(hal.util != nullptr ? hal.util->new_semaphore() : nullptr)
{
}

HK_Baro_Backend::~HK_Baro_Backend()
{
    delete _sem;
}

void HK_Baro_Backend::backend_update(uint8_t instance)
{
    // Update first, so that health is judged on stamps this call may just have renewed.
    update();
    update_healthy_flag(instance);
}

void HK_Baro_Backend::update_healthy_flag(uint8_t instance)
{
    if (instance >= _frontend._num_sensors) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    const uint32_t now_ms = HK_HAL::millis();
    HK_Baro::sensor &s = _frontend._sensors[instance];
    // Unsigned subtraction survives the wrap of the millisecond counter: now 5 and last 0xFFFFFFFB
    // give 10 ms.
    s.healthy = (now_ms - s.last_update_ms < HK_Baro::HEALTH_UPDATE_TIMEOUT_MS) &&
                (now_ms - s.last_change_ms < HK_Baro::HEALTH_CHANGE_TIMEOUT_MS) &&
                !(s.pressure == 0.0f);
    if (s.temperature < -200.0f || s.temperature > 200.0f) {
        s.healthy = false;
    }
}

uint8_t HK_Baro_Backend::register_bus_sensor(HK_HAL::Device &dev, uint8_t devtype)
{
    const uint8_t instance = _frontend.register_sensor();
    dev.set_device_type(devtype);
    // Read after the type is set, so that the recorded id carries it.
    _frontend.set_bus_id(instance, dev.get_bus_id());
    return instance;
}

void HK_Baro_Backend::_copy_to_frontend(uint8_t instance, float pressure_pa, float temperature_c)
{
    if (instance >= _frontend._num_sensors) {
        return;
    }
    HK_Baro::sensor &s = _frontend._sensors[instance];
    const uint32_t now_ms = HK_HAL::millis();
    // Written as negated equality so that a NaN counts as a change.
    if (!(pressure_pa == s.pressure) || !(temperature_c == s.temperature)) {
        s.last_change_ms = now_ms;
    }
    s.pressure = pressure_pa;
    s.temperature = temperature_c;
    s.last_update_ms = now_ms;
}

bool HK_Baro_Backend::pressure_ok(float pressure_pa)
{
    if (std::isnan(pressure_pa) || std::isinf(pressure_pa)) {
        return false;
    }
    const uint8_t range = _frontend.get_filter_range();
    if (range == 0) {
        return true;
    }
    // A mean of zero means no sample yet: the first one seeds it and passes unchecked.
    if (_mean_pressure == 0.0f) {
        _mean_pressure = pressure_pa;
        return true;
    }
    bool ok = true;
    // With mean 100000 and sample 110000, d is about 0.0476 and d x 200 about 9.5: rejected at
    // range 5, accepted at range 10.
    const float d = fabsf(_mean_pressure - pressure_pa) / (_mean_pressure + pressure_pa);
    float k = 0.1f;
    if (d * 200.0f > float(range)) {
        ok = false;
        k = 0.1f / (d * 10.0f);
        _error_count++;
    }
    _mean_pressure = _mean_pressure * (1.0f - k) + pressure_pa * k;
    return ok;
}
