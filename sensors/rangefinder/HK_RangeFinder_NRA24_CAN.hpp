#pragma once
// HK_RangeFinder_NRA24_CAN: the Nanoradar NRA24 on CAN (TYPE 39, CAN
// protocol 14). Bits 4-7 of the frame id are the sensor id, bits 0-3 the
// message: 0xA sensor status (noted: the radar is alive), 0xC target
// (distance cm big-endian in data 2-3, SNR = data 7 - 128, which SNR_MIN
// bounds when set). Without a target for 200 ms the status is no data
// while status messages still come, else not connected.
//
// Context: handle_frame on the CAN hub thread; update on the main thread.

#include "sensors/rangefinder/HK_RangeFinder_Backend_CAN.hpp"

class HK_RangeFinder_NRA24_CAN : public HK_RangeFinder_Backend_CAN {
public:
    using HK_RangeFinder_Backend_CAN::HK_RangeFinder_Backend_CAN;
    static constexpr uint8_t CAN_PROTOCOL = 14;
    static constexpr const char *DRIVER_NAME = "nra24";

    bool handle_frame(const HK_HAL::CANFrame &frame) override;
    void update() override;

private:
    uint32_t _last_status_ms = 0;
    bool _have_status = false;
};
