// The outputs, RC channels and camera the mission sequencer calls, absent
// in the mission fuzz targets: no singleton exists, so nothing here runs.
#include "io/camera/HK_Camera.hpp"
#include "io/rc/RC_Channels.hpp"
#include "io/relay/HK_ServoRelayEvents.hpp"

RC_Channels *RC_Channels::_singleton = nullptr;
HK_ServoRelayEvents *HK_ServoRelayEvents::_singleton = nullptr;
HK_Camera *HK_Camera::_singleton = nullptr;

void HK_Camera::configure(float, float, float, float, int32_t, int32_t, float) {}
void HK_Camera::control(float, float, float, float, int32_t, int32_t) {}
void HK_Camera::set_trigger_distance(float) {}
bool HK_Camera::take_picture()
{
    return false;
}
HK_Camera::Result HK_Camera::handle_command(uint16_t, float, float, float, float, float, float,
                                            float)
{
    return UNSUPPORTED;
}

bool RC_Channel::run_aux_function(uint16_t, AuxSwitchPos, AuxFuncTriggerSource)
{
    return false;
}
bool HK_ServoRelayEvents::do_set_servo(uint8_t, uint16_t)
{
    return false;
}
bool HK_ServoRelayEvents::do_set_relay(uint8_t, uint8_t)
{
    return false;
}
bool HK_ServoRelayEvents::do_repeat_servo(uint8_t, uint16_t, int16_t, uint16_t)
{
    return false;
}
bool HK_ServoRelayEvents::do_repeat_relay(uint8_t, int16_t, uint32_t)
{
    return false;
}
