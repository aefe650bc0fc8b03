#pragma once
// HK_BattMonitor_SMBus_NeoDesign (MONITOR 15): batteries that report
// their cell count (0x5C, at most 10) and each cell at 0x30 + i, with
// packet error checks. The voltage is the sum of the cells when all of
// them answered, else the pack voltage.
//
// Context: see HK_BattMonitor_SMBus.

#include "sensors/battery/HK_BattMonitor_SMBus.hpp"

class HK_BattMonitor_SMBus_NeoDesign : public HK_BattMonitor_SMBus {
public:
    HK_BattMonitor_SMBus_NeoDesign(HK_BattMonitor &mon,
                                   HK_BattMonitor::BattMonitor_State &mon_state,
                                   HK_BattMonitor_Params &params);

    // The bus poll (bus thread); public so that a test can drive it.
    void timer() override;

private:
    static constexpr uint8_t REG_CELL_COUNT = 0x5C;
    static constexpr uint8_t REG_CELL_VOLTAGE = 0x30;
    static constexpr uint8_t MAX_CELLS = 10;

    uint8_t _cell_count = 0;
};
