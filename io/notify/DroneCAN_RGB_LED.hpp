#pragma once
// DroneCAN_RGB_LED: the notification colour as light commands on the
// DroneCAN bus (light 0; red and blue 5 bits, green 6). Without a node
// (no NotifyCanLink, or the command not queued) the colour is refused and
// sent again at the next change.
//
// Context: main thread.
#include "io/notify/RGBLed.hpp"

class DroneCAN_RGB_LED : public RGBLed {
public:
    static constexpr Levels LEVELS = {0, 255, 204, 102};

    explicit DroneCAN_RGB_LED(HK_Notify &notify) : RGBLed(notify, LEVELS) {}
    bool init() override { return true; }

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;
};
