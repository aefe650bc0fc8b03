#pragma once
// HK_RangeFinder_USD1_CAN: the Ainstein US-D1 radar on CAN (TYPE 33,
// CAN protocol 7). Each standard frame whose 11-bit id passes the RECV_ID
// test carries the distance in cm, big-endian, in data bytes 0-1.
//
// Context: handle_frame on the CAN hub thread; update on the main thread.

#include "sensors/rangefinder/HK_RangeFinder_Backend_CAN.hpp"

class HK_RangeFinder_USD1_CAN : public HK_RangeFinder_Backend_CAN {
public:
    using HK_RangeFinder_Backend_CAN::HK_RangeFinder_Backend_CAN;
    static constexpr uint8_t CAN_PROTOCOL = 7;
    static constexpr const char *DRIVER_NAME = "usd1";

    bool handle_frame(const HK_HAL::CANFrame &frame) override;
};
