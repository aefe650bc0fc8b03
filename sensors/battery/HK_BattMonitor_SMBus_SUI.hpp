#pragma once
// HK_BattMonitor_SMBus_SUI (MONITOR 13 with 3 cells, 14 with 6 cells):
// batteries that report up to four cells in one block (0x28) and the
// current as a bare 4-byte value (0x2A), without packet error checks.
// The 50 ms poll alternates between the cells and the rest; for six cells
// the two cells the block lacks share the difference between the pack
// voltage and the four reported ones.
//
// Context: see HK_BattMonitor_SMBus.

#include "sensors/battery/HK_BattMonitor_SMBus.hpp"

class HK_BattMonitor_SMBus_SUI : public HK_BattMonitor_SMBus {
public:
    HK_BattMonitor_SMBus_SUI(HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
                             HK_BattMonitor_Params &params, uint8_t cell_count);

    void init() override;
    // The bus poll (bus thread); public so that a test can drive it.
    void timer() override;

private:
    void read_cell_voltages();
    void update_health();

    static constexpr uint8_t REG_CELL_VOLTAGE = 0x28;
    static constexpr uint8_t REG_CURRENT = 0x2A;

    uint8_t _cell_count;
    bool _phase_cells = true;
    uint32_t _last_cell_update_us = 0;
};
