#pragma once
// HK_WindVane_Airspeed: the apparent wind speed from the airspeed
// sensor's raw speed (WNDVN_SPEED_TYPE 1). Context: main thread.

#include "sensors/windvane/HK_WindVane_Backend.hpp"

class HK_WindVane_Airspeed : public HK_WindVane_Backend {
public:
    using HK_WindVane_Backend::HK_WindVane_Backend;
    void update_speed() override;
};
