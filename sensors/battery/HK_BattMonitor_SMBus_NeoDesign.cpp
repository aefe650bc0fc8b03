/*
 * Polls a battery that tells its own cell count. timer() asks for the count until it gets a
 * nonzero answer, which it then keeps. From then on it reads cells, voltage and current into
 * locals, publishes them under one lock, and reads capacities and temperature only when healthy.
 */
#include "sensors/battery/HK_BattMonitor_SMBus_NeoDesign.hpp"

#include "hal/HK_HAL_System.hpp"

namespace {
constexpr uint32_t HEALTH_TIMEOUT_US = 5000000;
} // namespace

HK_BattMonitor_SMBus_NeoDesign::HK_BattMonitor_SMBus_NeoDesign(
    HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
    HK_BattMonitor_Params &params)
    : HK_BattMonitor_SMBus(mon, mon_state, params, 0)
{
    _pec_supported = true;
}

void HK_BattMonitor_SMBus_NeoDesign::timer()
{
    uint16_t data;
    if (_cell_count == 0) {
        if (!read_word(REG_CELL_COUNT, data)) {
            return;
        }
        // Clamped before narrowing: 300 becomes 10, where narrowing first would give 44. A count
        // of 0 is asked for again on the next poll.
        _cell_count = uint8_t(data > MAX_CELLS ? MAX_CELLS : data);
        if (_cell_count == 0) {
            return;
        }
    }
    const uint32_t now = HK_HAL::micros();
    uint16_t cells[MAX_CELLS];
    bool all = true;
    uint32_t sum_mv = 0;
    for (uint8_t i = 0; i < _cell_count; i++) {
        if (read_word(uint8_t(REG_CELL_VOLTAGE + i), cells[i])) {
            sum_mv += cells[i];
        } else {
            all = false;
            // Published at once as missing, with no grace time.
            cells[i] = HK_BattMonitor::CELL_NONE;
        }
    }
    bool have_voltage = all;
    // With a cell missing this sum is too low; it is then replaced by the pack voltage or, if that
    // read fails too, not published.
    float voltage = float(sum_mv) * 0.001f;
    if (!all && read_word(BATTMONITOR_SMBUS_VOLTAGE, data)) {
        voltage = float(data) * 0.001f;
        have_voltage = true;
    }
    uint32_t last_us = _interim.last_time_micros; // written only on this thread
    if (have_voltage) {
        last_us = now;
    }
    const bool healthy_now = last_us != 0 && now - last_us <= HEALTH_TIMEOUT_US;
    bool have_current = false;
    float current = 0.0f;
    if (healthy_now && read_word(BATTMONITOR_SMBUS_CURRENT, data)) {
        current = -float(int16_t(data)) * 0.001f;
        have_current = true;
    }
    // Published together (see the generic driver).
    take();
    for (uint8_t i = 0; i < _cell_count; i++) {
        _interim.cell_voltages[i] = cells[i];
    }
    _has_cell_voltages = true;
    if (have_voltage) {
        _interim.voltage = voltage;
    }
    if (have_current) {
        _interim.current_amps = current;
        last_us = HK_HAL::micros();
    }
    _interim.last_time_micros = last_us;
    _interim.healthy = healthy_now;
    give();
    if (!healthy_now) {
        return;
    }
    read_full_charge_capacity();
    read_remaining_capacity();
    read_temp();
}
