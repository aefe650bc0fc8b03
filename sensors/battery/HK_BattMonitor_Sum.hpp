#pragma once
// HK_BattMonitor_Sum (MONITOR 10): one battery made of others: the mean
// voltage of the healthy instances selected by SUM_MASK (0 = every
// instance after this one; this instance is always skipped) and the sum
// of their currents, integrated into its own consumed charge.
//
// Context: main thread.

#include "sensors/battery/HK_BattMonitor_Backend.hpp"

class HK_BattMonitor_Sum : public HK_BattMonitor_Backend {
public:
    HK_BattMonitor_Sum(HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
                       HK_BattMonitor_Params &params, uint8_t instance);

    void read() override;
    bool has_current() const override { return _has_current; }
    bool has_consumed_energy() const override { return _has_current; }

    static const HK_Param::GroupInfo var_info[];

    HK_Int16 _sum_mask; // SUM_MASK: instance bits, 0 = every later instance

private:
    uint8_t _instance;
    bool _has_current = false;
};
