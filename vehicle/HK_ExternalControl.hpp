#pragma once
// HK_ExternalControl: the entry point for an outside controller (a
// companion computer) to drive the vehicle by velocity and yaw rate, or
// to a global position. The base refuses both; the vehicle's subclass
// (HK_ExternalControl_Trakon) answers the first. One object, a member of
// the vehicle, reachable as the singleton. Main thread only.

#include "core/common/Location.hpp"
#include "core/math/Vector3.hpp"

class HK_ExternalControl {
public:
    HK_ExternalControl() { _singleton = this; }
    virtual ~HK_ExternalControl() = default;
    HK_ExternalControl(const HK_ExternalControl &) = delete;
    HK_ExternalControl &operator=(const HK_ExternalControl &) = delete;

    static HK_ExternalControl *get_singleton() { return _singleton; }

    // velocity_NED m/s, yaw_rate rad/s; false when refused.
    virtual bool set_linear_velocity_and_yaw_rate(const Vector3<float> &velocity_NED,
                                                  float yaw_rate_rad_s)
    {
        (void)velocity_NED;
        (void)yaw_rate_rad_s;
        return false;
    }
    virtual bool set_global_position(const Location &loc)
    {
        (void)loc;
        return false;
    }

private:
    static HK_ExternalControl *_singleton;
};
