// The CAN manager's driver factory, on its own so that a build without
// the drivers (the fuzzing harness of the manager's forwarding) links a
// factory that makes none.

#include "can/HK_CANManager.hpp"
#include "can/HK_DroneCAN.hpp"
#include "can/HK_PiccoloCAN.hpp"

#include <new>

HK_CANDriver *HK_CANManager::create_driver(HK_CAN::Protocol protocol, bool &allocation_failed)
{
    allocation_failed = false;
    if (protocol == HK_CAN::PiccoloCAN) {
        HK_PiccoloCAN *pc = new (std::nothrow) HK_PiccoloCAN();
        if (pc == nullptr) {
            allocation_failed = true;
            return nullptr;
        }
        _piccolo = pc;
        _piccolo_var_info = HK_PiccoloCAN::var_info;
        HK_Param::load_object_from_eeprom(pc, HK_PiccoloCAN::var_info);
        HK_Param::invalidate_count();
        return pc;
    }
    if (protocol != HK_CAN::DroneCAN) {
        return nullptr;
    }
    HK_DroneCAN *node = new (std::nothrow) HK_DroneCAN(0);
    if (node == nullptr) {
        allocation_failed = true;
        return nullptr;
    }
    _dronecan = node;
    _dronecan_var_info = HK_DroneCAN::var_info;
    HK_Param::load_object_from_eeprom(node, HK_DroneCAN::var_info);
    HK_Param::invalidate_count();
    return node;
}
