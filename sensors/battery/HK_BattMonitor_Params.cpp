/*
 * Ties the name of each battery setting to a member of HK_BattMonitor_Params by byte offset, with
 * its default and value type. The constructor passes the table to HK_Param to give a new object
 * its defaults.
 */
#include "sensors/battery/HK_BattMonitor_Params.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define BP_OFS(m) offsetof(HK_BattMonitor_Params, m)
// The type in a row must agree with the member it points at, since an offset carries no type:
// LOW_MAH is a float, ARM_MAH an INT32. The row with the empty name closes the table.
const HK_Param::GroupInfo HK_BattMonitor_Params::var_info[] = {
    {"MONITOR", BP_OFS(_type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"CAPACITY", BP_OFS(_pack_capacity), {3300.0f}, 0, 7, HK_PARAM_INT32},
    {"SERIAL_NUM", BP_OFS(_serial_number), {-1.0f}, 0, 9, HK_PARAM_INT32},
    {"LOW_TIMER", BP_OFS(_low_voltage_timeout), {10.0f}, 0, 10, HK_PARAM_INT8},
    {"FS_VOLTSRC", BP_OFS(_failsafe_voltage_source), {0.0f}, 0, 11, HK_PARAM_INT8},
    {"LOW_VOLT", BP_OFS(_low_voltage), {0.0f}, 0, 12, HK_PARAM_FLOAT},
    {"LOW_MAH", BP_OFS(_low_capacity), {0.0f}, 0, 13, HK_PARAM_FLOAT},
    {"CRT_VOLT", BP_OFS(_critical_voltage), {0.0f}, 0, 14, HK_PARAM_FLOAT},
    {"CRT_MAH", BP_OFS(_critical_capacity), {0.0f}, 0, 15, HK_PARAM_FLOAT},
    {"FS_LOW_ACT", BP_OFS(_failsafe_low_action), {0.0f}, 0, 16, HK_PARAM_INT8},
    {"FS_CRT_ACT", BP_OFS(_failsafe_critical_action), {0.0f}, 0, 17, HK_PARAM_INT8},
    {"ARM_VOLT", BP_OFS(_arming_minimum_voltage), {0.0f}, 0, 18, HK_PARAM_FLOAT},
    {"ARM_MAH", BP_OFS(_arming_minimum_capacity), {0.0f}, 0, 19, HK_PARAM_INT32},
    {"OPTIONS", BP_OFS(_options), {0.0f}, 0, 21, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef BP_OFS
#pragma GCC diagnostic pop

HK_BattMonitor_Params::HK_BattMonitor_Params()
{
    HK_Param::setup_object_defaults(this, var_info);
}
