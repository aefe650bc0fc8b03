/*
 * Reads a smart battery over the bus in one poll and hands the result to readers through _interim.
 * timer() first needs check_pec_support() to settle whether reads carry a check byte; it then
 * collects voltage, cells and current in locals and copies them between take() and give().
 * Capacities, temperature, serial number and cycle count are read after that, and only on a
 * healthy poll.
 */
#include "sensors/battery/HK_BattMonitor_SMBus_Generic.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cstring>

namespace {
constexpr uint32_t CELL_COUNT_LEARN_US = 15000000;
constexpr uint32_t CELL_TIMEOUT_MS = 5000;
constexpr uint32_t HEALTH_TIMEOUT_US = 5000000;
constexpr uint8_t NAME_MAX = 33;
} // namespace

HK_BattMonitor_SMBus_Generic::HK_BattMonitor_SMBus_Generic(
    HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
    HK_BattMonitor_Params &params, Variant variant)
    : HK_BattMonitor_SMBus(mon, mon_state, params, 1), _variant(variant)
{
}

bool HK_BattMonitor_SMBus_Generic::check_pec_support()
{
    if (_pec_confirmed) {
        return true;
    }
    // Version and name are read without a check byte: it is not known yet.
    _pec_supported = false;
    uint16_t info;
    // A failed read leaves _pec_confirmed false: timer() drops this poll and the next one asks
    // again.
    if (!read_word(BATTMONITOR_SMBUS_SPECIFICATION_INFO, info)) {
        return false;
    }
    // Bits 4 to 7 are the version: 0x0031 gives 3 and goes on to the name, 0x0021 gives 2 and
    // settles it here.
    const uint8_t version = uint8_t((info >> 4) & 0x0F);
    if (version <= 2) {
        _pec_supported = false;
        _pec_confirmed = true;
        return true;
    }
    uint8_t name[NAME_MAX + 1] = {};
    uint8_t len = 0;
    if (read_block(BATTMONITOR_SMBUS_MANUFACTURE_NAME, name, NAME_MAX, len)) {
        name[len] = '\0';
        if (strcmp(reinterpret_cast<const char *>(name), "Hitachi maxell") == 0) {
            _pec_supported = false;
            _pec_confirmed = true;
            return true;
        }
    }
    // Also reached when the name read failed: the version alone then decides, and for good.
    _pec_supported = true;
    _pec_confirmed = true;
    return true;
}

void HK_BattMonitor_SMBus_Generic::timer()
{
    if (!check_pec_support()) {
        return;
    }
    const uint32_t now_us = HK_HAL::micros();
    const uint32_t now_ms = HK_HAL::millis();

    // One poll's values are gathered first and published together, so a
    // reader never pairs this poll's voltage with the last poll's current.
    uint16_t data;
    const bool have_voltage = read_word(BATTMONITOR_SMBUS_VOLTAGE, data);
    const float voltage = float(data) * 0.001f;
    uint32_t last_us = _interim.last_time_micros; // written only on this thread
    if (have_voltage) {
        last_us = now_us;
    }
    // 0 means no reading yet. The unsigned difference survives a wrap of micros(), and a few
    // failed reads keep the battery healthy until the last good one is more than 5 s old.
    const bool healthy_now = last_us != 0 && now_us - last_us <= HEALTH_TIMEOUT_US;

    // Learning the cell count over the first 15 s of health; the timer
    // restarts whenever the battery is unhealthy.
    if (!_cell_count_fixed) {
        if (!healthy_now) {
            _cell_count_timing = false;
        } else if (!_cell_count_timing) {
            _cell_count_timing = true;
            _cell_count_check_start_us = now_us;
        } else if (now_us - _cell_count_check_start_us > CELL_COUNT_LEARN_US) {
            _cell_count_fixed = true;
        }
    }

    const uint8_t cells = cell_count();
    uint16_t values[HK_BattMonitor::MAX_CELLS] = {};
    bool good[HK_BattMonitor::MAX_CELLS] = {};
    for (uint8_t i = 0; i < cells; i++) {
        // Cell registers count down from cell 1. While learning, the count is the highest
        // answering index plus one, so answers at 0, 1 and 3 give 4.
        good[i] = read_word(uint8_t(BATTMONITOR_SMBUS_CELL_VOLTAGE1 - i), values[i]) &&
                  values[i] != 0 && values[i] != 0xFFFF;
        if (good[i] && !_cell_count_fixed && i + 1 > _cell_count) {
            _cell_count = uint8_t(i + 1);
        }
    }

    bool have_current = false;
    float current = 0.0f;
    if (healthy_now && read_word(BATTMONITOR_SMBUS_CURRENT, data)) {
        // Raw milliamperes are signed and negative on discharge; 0xFC18 is -1000 and becomes 1.0
        // A.
        current = -float(int16_t(data)) * 0.001f;
        have_current = true;
    }

    take();
    if (have_voltage) {
        _interim.voltage = voltage;
    }
    for (uint8_t i = 0; i < cells; i++) {
        if (good[i]) {
            _interim.cell_voltages[i] = values[i];
            _cell_read_ms[i] = now_ms;
            _has_cell_voltages = true;
        } else if (now_ms - _cell_read_ms[i] > CELL_TIMEOUT_MS) {
            _interim.cell_voltages[i] = HK_BattMonitor::CELL_NONE;
        }
    }
    _interim.healthy = healthy_now;
    if (have_current) {
        _interim.current_amps = current;
        last_us = HK_HAL::micros();
    }
    _interim.last_time_micros = last_us;
    give();
    if (!healthy_now) {
        return;
    }
    read_full_charge_capacity();
    read_remaining_capacity();
    read_temp();
    read_serial_number();
    read_cycle_count();
}

void HK_BattMonitor_SMBus_Generic::read_temp()
{
    if (_variant != Variant::ROTOYE) {
        HK_BattMonitor_SMBus::read_temp();
        return;
    }
    uint16_t t_int = 0;
    uint16_t t_ext = 0;
    const bool have_int = read_word(BATTMONITOR_SMBUS_TEMP, t_int);
    const bool have_ext = read_word(SMBUS_ROTOYE_TEMP_EXT, t_ext);
    if (!have_int && !have_ext) {
        return;
    }
    // A failed read counts as 0 and loses to the other. The words are tenths of a kelvin: 2981 and
    // 3031 give 3031, or 29.95 degrees C.
    const uint16_t t = (have_int ? t_int : 0) > (have_ext ? t_ext : 0) ? t_int : t_ext;
    take();
    _interim.temperature = float(t) * 0.1f - 273.15f;
    _interim.temperature_time = HK_HAL::millis();
    give();
}
