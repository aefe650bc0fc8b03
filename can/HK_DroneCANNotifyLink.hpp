#pragma once
// HK_DroneCANNotifyLink: the notification's LED colour and beeps as
// broadcasts of the vehicle's first DroneCAN node: LightsCommand (one
// command, light 0, 5-6-5 colour) and BeepCommand (frequency, duration).
// The node installs it once it runs and removes it when it goes.
//
// Context: main thread.
#include "io/notify/NotifyCanLink.hpp"

class HK_DroneCAN;

class HK_DroneCANNotifyLink : public NotifyCanLink {
public:
    bool send_light(uint8_t red5, uint8_t green6, uint8_t blue5) override;
    bool send_beep(float frequency_hz, float duration_s) override;

    // The one link sends through node (borrowed); remove(node) takes it
    // away again when node is the one installed.
    static void install(HK_DroneCAN &node);
    static void remove(const HK_DroneCAN &node);

private:
    HK_DroneCAN *_node = nullptr;
};
