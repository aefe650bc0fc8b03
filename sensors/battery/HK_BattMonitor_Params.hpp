#pragma once
// HK_BattMonitor_Params: the settings of one battery instance (group "_"
// for the first, "2_" .. "9_" for the others, under BATT). Levels of 0 are
// off. Changes take effect at the next read (10 Hz), except MONITOR,
// which is read at start-up.

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

class HK_BattMonitor_Params {
public:
    HK_BattMonitor_Params();
    HK_BattMonitor_Params(const HK_BattMonitor_Params &) = delete;
    HK_BattMonitor_Params &operator=(const HK_BattMonitor_Params &) = delete;

    static const HK_Param::GroupInfo var_info[];

    // OPTIONS bits.
    static constexpr int32_t OPTION_IGNORE_CAN_SOC = 1 << 0;
    static constexpr int32_t OPTION_MPPT_USE_INPUT = 1 << 1;
    static constexpr int32_t OPTION_MPPT_OFF_AT_DISARM = 1 << 2;
    static constexpr int32_t OPTION_MPPT_ON_AT_ARM = 1 << 3;
    static constexpr int32_t OPTION_MPPT_OFF_AT_START = 1 << 4;
    static constexpr int32_t OPTION_MPPT_ON_AT_START = 1 << 5;
    static constexpr int32_t OPTION_GCS_RESTING_VOLTAGE = 1 << 6;
    static constexpr int32_t OPTION_AUX_ANY_NODE = 1 << 7;

    HK_Int8 _type;                     // MONITOR: backend type, 0 none
    HK_Int32 _pack_capacity;           // CAPACITY: mAh, default 3300
    HK_Int32 _serial_number;           // SERIAL_NUM: -1 any
    HK_Int8 _low_voltage_timeout;      // LOW_TIMER: s, default 10; <= 0 voltage never triggers
    HK_Int8 _failsafe_voltage_source;  // FS_VOLTSRC: 0 measured, 1 resting estimate
    HK_Float _low_voltage;             // LOW_VOLT: V
    HK_Float _low_capacity;            // LOW_MAH: mAh
    HK_Float _critical_voltage;        // CRT_VOLT: V
    HK_Float _critical_capacity;       // CRT_MAH: mAh
    HK_Int8 _failsafe_low_action;      // FS_LOW_ACT: vehicle action number
    HK_Int8 _failsafe_critical_action; // FS_CRT_ACT
    HK_Float _arming_minimum_voltage;  // ARM_VOLT: V
    HK_Int32 _arming_minimum_capacity; // ARM_MAH: mAh
    HK_Int32 _options;                 // OPTIONS: bits above
};
