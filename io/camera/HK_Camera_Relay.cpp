/*
 * Holds the camera relays in the triggering state while a tick counter runs, refuses another
 * picture meanwhile, and rewrites the rest state on idle updates.
 */
#include "io/camera/HK_Camera_Relay.hpp"

bool HK_Camera_Relay::trigger_pic()
{
    if (_trigger_counter > 0) {
        return false;
    }
    _services.set_camera_relays(_params.relay_on.get() != 0);
    _trigger_counter = duration_ticks();
    return true;
}

void HK_Camera_Relay::update()
{
    if (_trigger_counter > 0) {
        _trigger_counter--;
    } else {
        _services.set_camera_relays(_params.relay_on.get() == 0);
    }
    HK_Camera_Backend::update();
}
