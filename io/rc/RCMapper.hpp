#pragma once
// RCMapper (HK::rcmap()): which input channels carry steering (roll),
// pitch, throttle and the lateral input (yaw). Channel numbers count from
// 1. Parameters (prefix "RCMAP_"): ROLL 1, PITCH 2, THROTTLE 3, YAW 4.
// A second instance stops the system with "RCMapper must be singleton".

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class RCMapper {
public:
    RCMapper();
    ~RCMapper();
    RCMapper(const RCMapper &) = delete;
    RCMapper &operator=(const RCMapper &) = delete;

    uint8_t roll() const { return uint8_t(_ch_roll.get()); }
    uint8_t pitch() const { return uint8_t(_ch_pitch.get()); }
    uint8_t yaw() const { return uint8_t(_ch_yaw.get()); }
    uint8_t throttle() const { return uint8_t(_ch_throttle.get()); }

    static RCMapper *get_singleton() { return _singleton; }
    static const HK_Param::GroupInfo var_info[];

private:
    // Fields in the order roll, pitch, yaw, throttle; the table lists
    // roll, pitch, throttle, yaw.
    HK_Int8 _ch_roll;
    HK_Int8 _ch_pitch;
    HK_Int8 _ch_yaw;
    HK_Int8 _ch_throttle;
    static RCMapper *_singleton;
};

namespace HK {
RCMapper *rcmap();
}
