#pragma once
// HK_WindVane_RPM: the apparent wind speed from RPM sensor 0, a cup or
// propeller anemometer whose pulse rate is scaled to m/s by its RPM
// settings (WNDVN_SPEED_TYPE 3). Context: main thread.

#include "sensors/windvane/HK_WindVane_Backend.hpp"

class HK_WindVane_RPM : public HK_WindVane_Backend {
public:
    using HK_WindVane_Backend::HK_WindVane_Backend;
    void update_speed() override;
};
