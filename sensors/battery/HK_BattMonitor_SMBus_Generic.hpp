#pragma once
// HK_BattMonitor_SMBus_Generic: smart batteries that follow the
// smart-battery data set (MONITOR 7), and two variants that share its
// poll: Maxell (16; capacities in 2 mAh units, no packet error check by
// its name "Hitachi maxell") and Rotoye (19; a second temperature at
// 0x48, the larger one counts). The first poll decides on packet error
// checking (data-set version 2 or lower in register 0x1A, or a Maxell
// name: none); the cell count is learned over the first 15 s of health
// and then fixed.
//
// Context: see HK_BattMonitor_SMBus.

#include "sensors/battery/HK_BattMonitor_SMBus.hpp"

class HK_BattMonitor_SMBus_Generic : public HK_BattMonitor_SMBus {
public:
    enum class Variant : uint8_t { GENERIC, MAXELL, ROTOYE };

    HK_BattMonitor_SMBus_Generic(HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
                                 HK_BattMonitor_Params &params, Variant variant);

    uint8_t get_capacity_scaler() const override { return _variant == Variant::MAXELL ? 2 : 1; }

    // The cell count in use (12 while learning).
    uint8_t cell_count() const
    {
        return _cell_count_fixed ? _cell_count : HK_BattMonitor::MAX_CELLS;
    }
    bool cell_count_fixed() const { return _cell_count_fixed; }

    // The bus poll (bus thread); public so that a test can drive it.
    void timer() override;

protected:
    void read_temp() override;

private:
    // Decides on packet error checking once; false until decided.
    bool check_pec_support();

    static constexpr uint8_t SMBUS_ROTOYE_TEMP_EXT = 0x48;

    Variant _variant;
    bool _pec_confirmed = false;
    uint8_t _cell_count = 0;
    bool _cell_count_fixed = false;
    uint32_t _cell_count_check_start_us = 0;
    bool _cell_count_timing = false;
    uint32_t _cell_read_ms[HK_BattMonitor::MAX_CELLS] = {};
};
