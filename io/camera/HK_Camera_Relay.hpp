#pragma once
// HK_Camera_Relay: a camera triggered by the relays of the camera function
// (4): RELAY_ON's state for DURATION (in 20 ms ticks of the 50 Hz
// update), the opposite at rest. Main thread.
#include "io/camera/HK_Camera_Backend.hpp"

class HK_Camera_Relay : public HK_Camera_Backend {
public:
    using HK_Camera_Backend::HK_Camera_Backend;

    void update() override;

protected:
    bool trigger_pic() override;

private:
    uint16_t _trigger_counter = 0;
};
