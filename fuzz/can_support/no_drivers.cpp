// The CAN manager's driver factory for the forwarding harness: no driver
// runs on the bus, so every frame the fuzzer injects meets only the
// manager.

#include "can/HK_CANManager.hpp"

HK_CANDriver *HK_CANManager::create_driver(HK_CAN::Protocol protocol, bool &allocation_failed)
{
    (void)protocol;
    allocation_failed = false;
    return nullptr;
}
