#pragma once
// NotifyCanLink: the notification's way onto the DroneCAN bus, which io/
// cannot see: an LED colour (light 0, 5-6-5 bits) and a beep, broadcast
// by the vehicle's first DroneCAN node. The CAN side implements it and
// installs it when its node starts; until then (or without a node) there
// is none and the sends are refused.
//
// Context: main thread (install at start-up, before the devices send).
#include <cstdint>

class NotifyCanLink {
public:
    // One light command: light 0 in 5-6-5 bits (red 0..31, green 0..63,
    // blue 0..31). False when it could not be queued.
    virtual bool send_light(uint8_t red5, uint8_t green6, uint8_t blue5) = 0;
    // One beep of frequency_hz for duration_s. False when not queued.
    virtual bool send_beep(float frequency_hz, float duration_s) = 0;

    // The installed link (null: none); install(nullptr) removes it.
    static void install(NotifyCanLink *link) { _link = link; }
    static NotifyCanLink *get() { return _link; }

protected:
    ~NotifyCanLink() = default;

private:
    static NotifyCanLink *_link;
};
