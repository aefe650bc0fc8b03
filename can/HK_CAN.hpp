#pragma once
// HK_CAN: the protocol numbers a CAN driver slot can run (CAN_D1_PROTOCOL,
// CAN_D1_PROTOCOL2). The last four are CAN rangefinders, which ride on the
// bus through CANSensor or MultiCAN rather than being created by the
// manager.

#include <cstdint>

namespace HK_CAN {

enum Protocol : uint8_t {
    None = 0,
    DroneCAN = 1,
    PiccoloCAN = 4,
    USD1 = 7,
    Benewake = 11,
    TOFSenseP = 13,
    NRA24 = 14,
};

} // namespace HK_CAN
