// The outputs and RC channels the mission sequencer calls, absent in the
// mission fuzz targets: no singleton exists, so nothing here runs.
#include "io/rc/RC_Channels.hpp"
#include "io/relay/HK_ServoRelayEvents.hpp"

RC_Channels *RC_Channels::_singleton = nullptr;
HK_ServoRelayEvents *HK_ServoRelayEvents::_singleton = nullptr;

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
