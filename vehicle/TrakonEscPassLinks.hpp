#pragma once
// TrakonEscPassLinks: what the ESC configuration passthrough needs from
// the vehicle: its byte handler installed on the link of SERVO_BLH_PORT
// (and told of MAVLink frames parsed there), and the vehicle's armed and
// moving state. Moving is an estimated ground speed above
// MOVING_SPEED_M_S; without an estimate the vehicle counts as standing.
//
// A member of the vehicle (borrowed reference). attach() runs at start-up
// after the links exist and before the outputs' init. Main thread.

#include "io/srv/HK_BLHeli.hpp"

class Trakon;

class TrakonEscPassLinks {
public:
    static constexpr float MOVING_SPEED_M_S = 0.5f;

    explicit TrakonEscPassLinks(Trakon &vehicle) : _v(vehicle) {}

    // Gives the outputs' passthrough the installer and the state hooks.
    void attach();

    bool install(uint8_t port_id, HK_HAL::UARTDriver *uart, HK_BLHeli::ByteHandler handler,
                 HK_BLHeli::FrameSeen frame_seen);
    bool armed();
    bool moving();

private:
    Trakon &_v;
};
