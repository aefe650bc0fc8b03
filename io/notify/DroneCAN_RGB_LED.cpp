/*
 * Reduces each colour to the light command's width, so 255 becomes 31 for red and 63 for green.
 */
#include "io/notify/DroneCAN_RGB_LED.hpp"

#include "io/notify/NotifyCanLink.hpp"

constexpr RGBLed::Levels DroneCAN_RGB_LED::LEVELS;

bool DroneCAN_RGB_LED::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    NotifyCanLink *link = NotifyCanLink::get();
    return link != nullptr && link->send_light(uint8_t(r >> 3), uint8_t(g >> 2), uint8_t(b >> 3));
}
