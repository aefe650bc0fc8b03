#pragma once
// HK_BattMonitor_Synthetic_Current (MONITOR 25): measured voltage (as the
// analog monitor) and a current estimated from the throttle output:
// I = throttle^2 x (V / MAX_VOLT) x 1e-4 x AMP_PERVLT + AMP_OFFSET, with
// throttle the scaled throttle output (-100..100), so AMP_PERVLT is the
// current at full throttle on a full battery.
//
// Context: main thread.

#include "sensors/battery/HK_BattMonitor_Analog.hpp"

class HK_BattMonitor_Synthetic_Current : public HK_BattMonitor_Analog {
public:
    HK_BattMonitor_Synthetic_Current(HK_BattMonitor &mon,
                                     HK_BattMonitor::BattMonitor_State &mon_state,
                                     HK_BattMonitor_Params &params);

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }

    static const HK_Param::GroupInfo var_info[];

    HK_Float _max_voltage; // MAX_VOLT: full-battery voltage, V, default 12.6
};
