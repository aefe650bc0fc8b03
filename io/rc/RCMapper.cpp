/*
 * Holds the parameter table for four channel numbers, by default 1 to 4, and registers the single
 * object that HK::rcmap() returns, null while none exists.
 */
#include "io/rc/RCMapper.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cstddef>

// The entry of type HK_PARAM_NONE ends the table and must stay last.
const HK_Param::GroupInfo RCMapper::var_info[] = {
    {"ROLL", offsetof(RCMapper, _ch_roll), {1.0f}, 0, 0, HK_PARAM_INT8},
    {"PITCH", offsetof(RCMapper, _ch_pitch), {2.0f}, 0, 1, HK_PARAM_INT8},
    {"THROTTLE", offsetof(RCMapper, _ch_throttle), {3.0f}, 0, 2, HK_PARAM_INT8},
    {"YAW", offsetof(RCMapper, _ch_yaw), {4.0f}, 0, 3, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

RCMapper *RCMapper::_singleton = nullptr;

RCMapper::RCMapper()
{
    if (_singleton != nullptr) {
        HK_HAL::panic("RCMapper must be singleton");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

RCMapper::~RCMapper()
{
    // Only the registered object clears the pointer.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

RCMapper *HK::rcmap()
{
    return RCMapper::get_singleton();
}
