/*
 * Works on the state record that a backend's read() has filled: it integrates charge, estimates
 * internal resistance, grades the battery against its limits and writes the log records.
 * check_failsafe_types() compares present values with the settings and keeps no timers;
 * update_failsafes() adds the delay for voltage, while arming_checks() uses the comparisons
 * directly and so refuses at once. The consumed charge links these parts, since the percentage,
 * the capacity limits and reset_remaining() depend on it.
 */
#include "sensors/battery/HK_BattMonitor_Backend.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/battery/LogStructure_Battery.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>

HK_BattMonitor_Backend::HK_BattMonitor_Backend(HK_BattMonitor &mon,
                                               HK_BattMonitor::BattMonitor_State &mon_state,
                                               HK_BattMonitor_Params &params)
    : _mon(mon), _state(mon_state), _params(params)
{
}

bool HK_BattMonitor_Backend::get_temperature(float &temperature) const
{
    temperature = _state.temperature;
    return has_temperature();
}

void HK_BattMonitor_Backend::update_consumed(HK_BattMonitor::BattMonitor_State &state,
                                             uint32_t dt_us)
{
    // The factor turns ampere-microseconds into mAh (1000 / 3.6e9), so 10 A over 100000 µs adds
    // about 0.278 mAh, and at 12 V about 0.0033 Wh. A zero timestamp means there is no earlier
    // sample to count from. A negative (charging) current lowers the totals. The caller has to
    // advance last_time_micros afterwards.
    if (state.last_time_micros != 0 && dt_us < 2000000) {
        const float mah = float(dt_us) * state.current_amps * 2.778e-7f;
        state.consumed_mah += mah;
        state.consumed_wh += mah * 0.001f * state.voltage;
    }
}

bool HK_BattMonitor_Backend::capacity_remaining_pct(uint8_t &percentage) const
{
    const float capacity = float(_params._pack_capacity.get());
    if (_params._pack_capacity <= 10 || !has_current() || !_state.healthy ||
        std::isnan(_state.consumed_mah)) {
        return false;
    }
    // A 5000 mAh pack with 1250 mAh used gives 75. Net charging can take the figure above 100; the
    // cap at 255 keeps the cast to uint8_t defined, and the cast drops the fraction.
    float pct = (capacity - _state.consumed_mah) * 100.0f / capacity;
    pct = pct < 0.0f ? 0.0f : (pct > 255.0f ? 255.0f : pct);
    percentage = uint8_t(pct);
    return true;
}

bool HK_BattMonitor_Backend::reset_remaining(float percentage)
{
    percentage = percentage < 0.0f ? 0.0f : (percentage > 100.0f ? 100.0f : percentage);
    // Setting a 5000 mAh pack to 80 percent books 1000 mAh as used. The energy is that charge
    // times the present voltage, not a sum over past samples.
    _state.consumed_mah = float(_params._pack_capacity.get()) * (100.0f - percentage) * 0.01f;
    _state.consumed_wh = _state.consumed_mah * 0.001f * _state.voltage;
    // Graded again with the new charge, so the stored level already fits it on return.
    _state.failsafe = update_failsafes();
    return true;
}

// Compares each sample with slowly filtered voltage and current: the voltage drop divided by the
// current rise is one resistance estimate, which is blended into the stored value. Without a
// positive current nothing changes, and the last resting estimate stays in the state.
void HK_BattMonitor_Backend::update_resistance_estimate()
{
    if (!has_current() || _state.current_amps < FLT_EPSILON) {
        return;
    }
    if (_state.current_amps > _current_max_amps) {
        _current_max_amps = _state.current_amps;
    }
    // The estimate divides by this difference, hence the return when it is practically zero.
    const float current_delta = _state.current_amps - _current_filt_amps;
    if (fabsf(current_delta) < FLT_EPSILON) {
        return;
    }
    // Remembers the highest voltage seen and the current that went with it, as the reference for
    // the upper bound below.
    if (_state.voltage > _resistance_voltage_ref) {
        _resistance_voltage_ref = _state.voltage;
        _resistance_current_ref = _state.current_amps;
    }
    const uint32_t now = HK_HAL::millis();
    const float dt = float(now - _resistance_timer_ms) * 0.001f;
    _resistance_timer_ms = now;
    // At a 0.1 s interval this is 0.1 / 0.6, about 0.17. The limit of 0.5 keeps a long gap, such
    // as the one before the first call, from replacing the filtered values outright.
    float filt_alpha = dt / (dt + 0.5f);
    filt_alpha = filt_alpha < 0.0f ? 0.0f : (filt_alpha > 0.5f ? 0.5f : filt_alpha);
    // A larger current step says more about resistance and so gets more weight: a 5 A step with a
    // 20 A maximum gives 0.025.
    float resistance_alpha = 0.1f * fabsf(current_delta / _current_max_amps);
    if (resistance_alpha > 1.0f) {
        resistance_alpha = 1.0f;
    }
    // If the voltage is 0.2 V below its filtered value while the current is 10 A above, the
    // estimate is 0.02 Ω. On the first call both filters are zero, so a positive voltage gives a
    // negative estimate, which the next test drops.
    const float estimate = -(_state.voltage - _voltage_filt) / current_delta;
    if (estimate >= FLT_EPSILON) {
        _state.resistance =
            _state.resistance * (1.0f - resistance_alpha) + estimate * resistance_alpha;
    }
    // The drop from the reference point limits the resistance: from 16.8 V at 2 A to 16.0 V at 22
    // A allows at most 0.8 / 20 = 0.04 Ω.
    if (_resistance_voltage_ref > _state.voltage && _state.current_amps > _resistance_current_ref) {
        const float bound = (_resistance_voltage_ref - _state.voltage) /
                            (_state.current_amps - _resistance_current_ref);
        if (bound < _state.resistance) {
            _state.resistance = bound;
        }
    }
    // The filters move only after the estimate, which needs their values from before this sample.
    _voltage_filt = _voltage_filt * (1.0f - filt_alpha) + _state.voltage * filt_alpha;
    _current_filt_amps =
        _current_filt_amps * (1.0f - filt_alpha) + _state.current_amps * filt_alpha;
    _state.voltage_resting_estimate = _state.voltage + _state.current_amps * _state.resistance;
}

float HK_BattMonitor_Backend::voltage_resting_estimate() const
{
    // Covers the time before the first estimate, when the field is still below the measured
    // voltage.
    return _state.voltage_resting_estimate > _state.voltage ? _state.voltage_resting_estimate
                                                            : _state.voltage;
}

HK_BattMonitor_Backend::FailsafeConditions HK_BattMonitor_Backend::check_failsafe_types() const
{
    const float v =
        _params._failsafe_voltage_source == 1 ? voltage_resting_estimate() : _state.voltage;
    const float remaining = float(_params._pack_capacity.get()) - _state.consumed_mah;
    FailsafeConditions c;
    // A voltage of zero counts as no reading rather than an empty battery, and a limit of zero
    // turns its check off. The capacity checks also need a current sensor, without which consumed
    // charge means nothing.
    c.critical_voltage =
        v > 0.0f && _params._critical_voltage > 0.0f && v < _params._critical_voltage;
    c.critical_capacity = has_current() && _params._critical_capacity > 0.0f &&
                          _params._critical_capacity > remaining;
    c.low_voltage = v > 0.0f && _params._low_voltage > 0.0f && v < _params._low_voltage;
    c.low_capacity =
        has_current() && _params._low_capacity > 0.0f && _params._low_capacity > remaining;
    return c;
}

// Tests critical before low, so the worse level wins when both are due. Capacity limits act at
// once, while a voltage has to stay under its limit for longer than the timeout; one sample above
// it restarts the wait. With a timeout of 0 the voltage limits never raise a level here. A
// critical voltage still waiting falls through, so LOW can be returned in the meantime.
HK_BattMonitor::Failsafe HK_BattMonitor_Backend::update_failsafes()
{
    const FailsafeConditions c = check_failsafe_types();
    const uint32_t now = HK_HAL::millis();
    const int32_t timeout_ms = int32_t(_params._low_voltage_timeout.get()) * 1000;

    if (c.critical_voltage) {
        if (_state.critical_voltage_start_ms == 0) {
            _state.critical_voltage_start_ms = now;
        } else if (timeout_ms > 0 &&
                   now - _state.critical_voltage_start_ms > uint32_t(timeout_ms)) {
            return HK_BattMonitor::Failsafe::CRITICAL;
        }
    } else {
        _state.critical_voltage_start_ms = 0;
    }
    if (c.critical_capacity) {
        return HK_BattMonitor::Failsafe::CRITICAL;
    }
    if (c.low_voltage) {
        if (_state.low_voltage_start_ms == 0) {
            _state.low_voltage_start_ms = now;
        } else if (timeout_ms > 0 && now - _state.low_voltage_start_ms > uint32_t(timeout_ms)) {
            return HK_BattMonitor::Failsafe::LOW;
        }
    } else {
        _state.low_voltage_start_ms = 0;
    }
    if (c.low_capacity) {
        return HK_BattMonitor::Failsafe::LOW;
    }
    return HK_BattMonitor::Failsafe::NONE;
}

// Keeps the first reason in the order of the chain. Low comes before critical, so a battery under
// both limits is reported as low. The last two tests look at the settings alone: a critical limit
// of 14.0 V with a low limit of 13.5 V refuses arming whatever the battery reads.
bool HK_BattMonitor_Backend::arming_checks(char *buffer, size_t buflen) const
{
    const char *why = nullptr;
    const FailsafeConditions c = check_failsafe_types();
    const float remaining = float(_params._pack_capacity.get()) - _state.consumed_mah;
    const float crt_mah = _params._critical_capacity;
    const float low_mah = _params._low_capacity;
    const float crt_v = _params._critical_voltage;
    const float low_v = _params._low_voltage;
    if (!_state.healthy) {
        why = "unhealthy";
    } else if (_params._arming_minimum_voltage >= FLT_EPSILON &&
               _state.voltage < _params._arming_minimum_voltage) {
        why = "below minimum arming voltage";
    } else if (_params._arming_minimum_capacity > 0 &&
               remaining < float(_params._arming_minimum_capacity.get())) {
        why = "below minimum arming capacity";
    } else if (c.low_voltage) {
        why = "low voltage failsafe";
    } else if (c.low_capacity) {
        why = "low capacity failsafe";
    } else if (c.critical_voltage) {
        why = "critical voltage failsafe";
    } else if (c.critical_capacity) {
        why = "critical capacity failsafe";
    } else if (crt_mah >= FLT_EPSILON && low_mah >= FLT_EPSILON && crt_mah >= low_mah) {
        why = "capacity failsafe critical >= low";
    } else if (crt_v >= FLT_EPSILON && low_v >= FLT_EPSILON && crt_v >= low_v) {
        why = "voltage failsafe critical >= low";
    }
    if (why == nullptr) {
        return true;
    }
    // A null or empty buffer loses only the text; the refusal still stands.
    if (buffer != nullptr && buflen > 0) {
        snprintf(buffer, buflen, "%s", why);
    }
    return false;
}

void HK_BattMonitor_Backend::Log_Write_BAT(uint8_t instance, uint64_t time_us) const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    const bool current = has_current();
    float temperature = 0.0f;
    const bool has_temp = get_temperature(temperature);
    uint8_t pct = 0;
    // 255 in the record stands for no percentage, as NaN does for the current fields below.
    if (!capacity_remaining_pct(pct)) {
        pct = 255;
    }
    const float nan = HK_Logger::quiet_nanf();
    const log_BAT rec{HEAD_BYTE1,
                      HEAD_BYTE2,
                      LOG_BAT_MSG,
                      time_us,
                      instance,
                      _state.voltage,
                      _state.voltage_resting_estimate,
                      current ? _state.current_amps : nan,
                      current ? _state.consumed_mah : nan,
                      current ? _state.consumed_wh : nan,
                      int16_t(has_temp ? temperature * 100.0f : 0.0f),
                      _state.resistance,
                      pct,
                      uint8_t(_state.healthy),
                      uint8_t(_state.has_state_of_health_pct ? _state.state_of_health_pct : 0)};
    (void)logger->WriteBlock(&rec, sizeof(rec));
}

void HK_BattMonitor_Backend::Log_Write_BCL(uint8_t instance, uint64_t time_us) const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr || !has_cell_voltages()) {
        return;
    }
    log_BCL rec{HEAD_BYTE1, HEAD_BYTE2, LOG_BCL_MSG, time_us, instance, _state.voltage, {}};
    for (uint8_t i = 0; i < HK_BattMonitor::MAX_CELLS; i++) {
        // The shift by one makes CELL_NONE (0xFFFF) wrap to 0, so a 0 in the log means no cell,
        // and 3700 mV is stored as 3701. Whoever reads the log has to subtract one.
        rec.cell_voltages[i] = uint16_t(_state.cell_voltages[i] + 1);
    }
    (void)logger->WriteBlock(&rec, sizeof(rec));
}
