#pragma once
// HK_RangeFinder_TOFSenseP_CAN: the Nooploop TOFSense-P time-of-flight
// sensor on CAN (TYPE 38, CAN protocol 13). The frame id is 0x200 plus
// the sensor id; data 0-2 are the distance in mm (24-bit little-endian),
// data 3 the status (0 valid) and data 4-5 the signal strength
// (little-endian), which SNR_MIN bounds when set. A frame without a
// reading is left for the next sensor.
//
// Context: handle_frame on the CAN hub thread; update on the main thread.

#include "sensors/rangefinder/HK_RangeFinder_Backend_CAN.hpp"

class HK_RangeFinder_TOFSenseP_CAN : public HK_RangeFinder_Backend_CAN {
public:
    using HK_RangeFinder_Backend_CAN::HK_RangeFinder_Backend_CAN;
    static constexpr uint8_t CAN_PROTOCOL = 13;
    static constexpr const char *DRIVER_NAME = "tofsensep";

    bool handle_frame(const HK_HAL::CANFrame &frame) override;
};
