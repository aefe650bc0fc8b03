#pragma once
// HK_RangeFinder_Benewake_CAN: Benewake lidars and the H30 radar on CAN
// (TYPE 34, CAN protocol 11). Standard frames (the lidars): distance cm
// little-endian in data 0-1, signal strength little-endian in 2-3; with
// SNR_MIN set a weaker signal is no reading (the frame is still this
// sensor's). Extended frames (the H30): distance cm big-endian in data
// 0-1; 0 is no reading and the frame is left for the next sensor.
//
// Context: handle_frame on the CAN hub thread; update on the main thread.

#include "sensors/rangefinder/HK_RangeFinder_Backend_CAN.hpp"

class HK_RangeFinder_Benewake_CAN : public HK_RangeFinder_Backend_CAN {
public:
    using HK_RangeFinder_Backend_CAN::HK_RangeFinder_Backend_CAN;
    static constexpr uint8_t CAN_PROTOCOL = 11;
    static constexpr const char *DRIVER_NAME = "benewake";

    bool handle_frame(const HK_HAL::CANFrame &frame) override;
};
