/*
 * The passthrough in the outputs is connected to the vehicle by callbacks bound to this object.
 * attach() hands them over, and later the passthrough calls back to put its byte handler on a link
 * or to ask whether the vehicle is armed or moving.
 */
#include "vehicle/TrakonEscPassLinks.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "vehicle/Trakon.hpp"

void TrakonEscPassLinks::attach()
{
    HK_BLHeli &blh = _v.outputs.srv.blheli();
    blh.set_installer(
        HK_BLHeli::Installer::bind<TrakonEscPassLinks, &TrakonEscPassLinks::install>(this));
    blh.set_vehicle_hooks(
        EscPassBoardHAL::StateHook::bind<TrakonEscPassLinks, &TrakonEscPassLinks::armed>(this),
        EscPassBoardHAL::StateHook::bind<TrakonEscPassLinks, &TrakonEscPassLinks::moving>(this));
}

bool TrakonEscPassLinks::install(uint8_t, HK_HAL::UARTDriver *uart, HK_BLHeli::ByteHandler handler,
                                 HK_BLHeli::FrameSeen frame_seen)
{
    return _v.gcs_front.install_alternative_protocol_on(uart, handler, frame_seen);
}

bool TrakonEscPassLinks::armed()
{
    // Either source is enough to count as armed, so the answer is false only when both the arming
    // object and the HAL's flag, if there is one, say disarmed.
    return _v.arming.is_armed() || (hal.util != nullptr && hal.util->get_soft_armed());
}

bool TrakonEscPassLinks::moving()
{
    // Strictly above the limit: exactly 0.5 m/s still counts as standing.
    return _v.ground_speed() > MOVING_SPEED_M_S;
}
