/*
 * Turns the light and beep requests of the notification code into broadcasts through one static
 * link object, which holds a borrowed pointer to the installed node.
 */
#include "can/HK_DroneCANNotifyLink.hpp"

#include "can/HK_DroneCAN.hpp"

namespace {
// Constant-initialised: nothing runs before main.
HK_DroneCANNotifyLink the_link;
} // namespace

void HK_DroneCANNotifyLink::install(HK_DroneCAN &node)
{
    // Set the node before the link is registered, so that a caller never reaches a link without
    // one.
    the_link._node = &node;
    NotifyCanLink::install(&the_link);
}

void HK_DroneCANNotifyLink::remove(const HK_DroneCAN &node)
{
    // The removal of a node that is not installed leaves the link in place.
    if (the_link._node == &node) {
        NotifyCanLink::install(nullptr);
        the_link._node = nullptr;
    }
}

bool HK_DroneCANNotifyLink::send_light(uint8_t red5, uint8_t green6, uint8_t blue5)
{
    // Without a node nothing is sent and the caller gets false.
    if (_node == nullptr) {
        return false;
    }
    HK_DSDL::uavcan::equipment::indication::LightsCommand msg = {};
    msg.commands.len = 1;
    msg.commands.data[0].light_id = 0;
    msg.commands.data[0].color.red = red5;
    msg.commands.data[0].color.green = green6;
    msg.commands.data[0].color.blue = blue5;
    return _node->rgb_led.broadcast(msg);
}

bool HK_DroneCANNotifyLink::send_beep(float frequency_hz, float duration_s)
{
    if (_node == nullptr) {
        return false;
    }
    HK_DSDL::uavcan::equipment::indication::BeepCommand msg = {};
    msg.frequency = frequency_hz;
    msg.duration = duration_s;
    return _node->buzzer.broadcast(msg);
}
