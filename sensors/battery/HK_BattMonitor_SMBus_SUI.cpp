/*
 * Spreads the reads of a battery over two alternating polls. One timer() call takes the cell block
 * and works out the pack voltage, the next takes current, capacities, temperature and serial
 * number. Each half keeps its own time of last success, and update_health() ends every poll by
 * checking both.
 */
#include "sensors/battery/HK_BattMonitor_SMBus_SUI.hpp"

#include "hal/HK_HAL_System.hpp"

namespace {
constexpr uint32_t HEALTH_TIMEOUT_US = 5000000;
constexpr uint8_t BLOCK_CELLS = 4;
} // namespace

HK_BattMonitor_SMBus_SUI::HK_BattMonitor_SMBus_SUI(HK_BattMonitor &mon,
                                                   HK_BattMonitor::BattMonitor_State &mon_state,
                                                   HK_BattMonitor_Params &params,
                                                   uint8_t cell_count)
    : HK_BattMonitor_SMBus(mon, mon_state, params, 0), _cell_count(cell_count)
{
    _pec_supported = false;
    _period_us = 50000;
}

void HK_BattMonitor_SMBus_SUI::init()
{
    HK_BattMonitor_SMBus::init();
    if (_dev) {
        _dev->set_retries(2);
    }
}

void HK_BattMonitor_SMBus_SUI::timer()
{
    if (_phase_cells) {
        read_cell_voltages();
    } else {
        uint8_t raw[4];
        if (read_bare(REG_CURRENT, raw, sizeof(raw))) {
            // Little-endian and signed; built as unsigned so that the top byte is not shifted into
            // a sign bit. The bytes 18 FC FF FF are -1000 mA and become 1.0 A.
            const int32_t ma = int32_t(uint32_t(raw[0]) | (uint32_t(raw[1]) << 8) |
                                       (uint32_t(raw[2]) << 16) | (uint32_t(raw[3]) << 24));
            take();
            _interim.current_amps = -float(ma) * 0.001f;
            _interim.last_time_micros = HK_HAL::micros();
            give();
        }
        read_full_charge_capacity();
        read_temp();
        read_serial_number();
        read_remaining_capacity();
    }
    // Switched even when a read failed, so one half that does not answer cannot hold up the other.
    _phase_cells = !_phase_cells;
    update_health();
}

void HK_BattMonitor_SMBus_SUI::read_cell_voltages()
{
    uint8_t block[2 * BLOCK_CELLS];
    uint8_t len = 0;
    // A short block is dropped whole: the old cells stay and their update time ages toward
    // unhealthy.
    if (!read_block(REG_CELL_VOLTAGE, block, sizeof(block), len) || len != sizeof(block)) {
        return;
    }
    const uint8_t n = _cell_count < BLOCK_CELLS ? _cell_count : BLOCK_CELLS;
    uint16_t cells[HK_BattMonitor::MAX_CELLS];
    float total_mv = 0.0f;
    for (uint8_t i = 0; i < n; i++) {
        cells[i] = uint16_t(block[2 * i] | (uint16_t(block[2 * i + 1]) << 8));
        total_mv += float(cells[i]);
    }
    if (_cell_count > BLOCK_CELLS) {
        // The pack voltage gives the two cells the block does not hold.
        const float sum_mv = total_mv;
        uint16_t pack_mv = 0;
        float extra_mv;
        if (read_word(BATTMONITOR_SMBUS_VOLTAGE, pack_mv)) {
            // Never below the sum, so the two extra cells cannot go negative. Four cells of 4000
            // mV and a pack of 24100 mV give 4050 mV each.
            const float v = float(pack_mv) > sum_mv ? float(pack_mv) : sum_mv;
            extra_mv = (v - sum_mv) * 0.5f;
            total_mv = v;
        } else {
            // Without a pack voltage the two cells take the mean of the four: 16000 gives 4000
            // each and 24000 in total.
            extra_mv = sum_mv / 4.0f;
            total_mv = sum_mv + 2.0f * extra_mv;
        }
        cells[4] = uint16_t(extra_mv);
        cells[5] = uint16_t(extra_mv);
    }
    const uint8_t stored = _cell_count > BLOCK_CELLS ? 6 : n;
    take();
    for (uint8_t i = 0; i < stored; i++) {
        _interim.cell_voltages[i] = cells[i];
    }
    _interim.voltage = total_mv * 0.001f;
    _has_cell_voltages = true;
    give();
    _last_cell_update_us = HK_HAL::micros();
}

void HK_BattMonitor_SMBus_SUI::update_health()
{
    const uint32_t now = HK_HAL::micros();
    take();
    // Cells and current must both have succeeded within 5 s; a time of 0 means not once yet.
    _interim.healthy =
        _last_cell_update_us != 0 && now - _last_cell_update_us <= HEALTH_TIMEOUT_US &&
        _interim.last_time_micros != 0 && now - _interim.last_time_micros <= HEALTH_TIMEOUT_US;
    give();
}
