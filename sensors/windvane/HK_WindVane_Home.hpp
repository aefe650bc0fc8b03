#pragma once
// HK_WindVane_Home: a wind direction without a sensor: the wind is taken
// to come from where the vehicle faced when armed (WNDVN_TYPE 1), moved
// up to 45° either way by an RC input with auxiliary function 97
// (WNDVN_TYPE 2). Context: main thread.

#include "sensors/windvane/HK_WindVane_Backend.hpp"

class HK_WindVane_Home : public HK_WindVane_Backend {
public:
    using HK_WindVane_Backend::HK_WindVane_Backend;
    void update_direction() override;
};
