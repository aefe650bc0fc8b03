// The DroneCAN node as the sensor and output drivers below it see it: the
// driver index whose handler list their subscribers join, and the
// transport their publishers send through. HK_DroneCAN (can/) implements
// it; a driver keeps the pointer it was given by subscribe_msgs (the node
// lives until power-off).
#pragma once

#include <stdint.h>

#include "platform/dronecan/CanardInterface.hpp"

class HK_DroneCANNodeIface {
public:
    // The CAN manager's index of the node's driver (the bus number in
    // device ids).
    virtual uint8_t get_driver_index() const = 0;
    // The node's transport, for publishers and clients.
    virtual Canard::Interface &get_canard_iface() = 0;

protected:
    ~HK_DroneCANNodeIface() = default;
};
