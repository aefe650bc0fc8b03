/*
 * Folds the ESC telemetry into one battery reading. Each read() rebuilds the totals by walking the
 * ESC slots, so only _mah_offset carries over from one call to the next. reset_remaining() sets
 * that offset, which read() then adds to the ESCs' own counts.
 */
#include "sensors/battery/HK_BattMonitor_ESC.hpp"

void HK_BattMonitor_ESC::read()
{
    const HK_BattNeighbours &esc = _mon.neighbours();
    uint8_t voltage_escs = 0;
    uint8_t temperature_escs = 0;
    float voltage_sum = 0.0f;
    float current_sum = 0.0f;
    float consumed_mah = _mah_offset;
    float temperature_sum_cdeg = 0.0f;
    uint32_t newest_ms = 0;
    for (uint8_t i = 0; i < NUM_ESCS; i++) {
        float value;
        int16_t cdeg;
        if (esc.esc_voltage(i, value)) {
            voltage_sum += value;
            voltage_escs++;
        }
        if (esc.esc_current(i, value)) {
            current_sum += value;
        }
        if (esc.esc_consumption_mah(i, value)) {
            consumed_mah += value;
        }
        if (esc.esc_temperature_cdeg(i, cdeg)) {
            temperature_sum_cdeg += float(cdeg);
            temperature_escs++;
        }
        const uint32_t t = esc.esc_last_update_ms(i);
        if (t > newest_ms) {
            newest_ms = t;
        }
    }
    if (voltage_escs > 0) {
        // Divides by the ESCs that answered, so a silent one does not pull the mean down: 24.0 V
        // and 24.4 V give 24.2 V.
        _state.voltage = voltage_sum / float(voltage_escs);
        _state.healthy = true;
    } else {
        _state.voltage = 0.0f;
        _state.healthy = false;
    }
    _state.current_amps = current_sum;
    _have_current = current_sum > 0.0f;
    _state.consumed_mah = consumed_mah;
    _have_temperature = temperature_escs > 0;
    _state.temperature =
        _have_temperature ? temperature_sum_cdeg * 0.01f / float(temperature_escs) : 0.0f;
    _state.temperature_time = newest_ms;
    _state.last_time_micros = newest_ms * 1000U;
}

bool HK_BattMonitor_ESC::reset_remaining(float percentage)
{
    // With the offset cleared, read() yields the bare telemetry total. If that is 1200 mAh and the
    // backend's reset sets 500, the offset becomes -700, and a later total of 1250 reads as 550.
    _mah_offset = 0.0f;
    read();
    const float telemetry_mah = _state.consumed_mah;
    HK_BattMonitor_Backend::reset_remaining(percentage);
    _mah_offset = _state.consumed_mah - telemetry_mah;
    return true;
}
