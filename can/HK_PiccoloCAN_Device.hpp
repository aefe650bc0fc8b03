#pragma once
// HK_PiccoloCAN_Device: one ESC or servo on the Piccolo CAN bus as the
// PiccoloCAN driver keeps it: the time of its last packet, from which it
// counts as present, and the packets it decodes.
//
// Context: the driver's thread decodes packets; the main thread reads the
// records under the driver's lock.

#include "hal/CANFrame.hpp"

#include <cstdint>

class HK_PiccoloCAN_Device {
public:
    virtual ~HK_PiccoloCAN_Device() = default;

    // Decodes frame, received at now_us, when it is one of this device's
    // packets of at least its minimum length; true when it was.
    virtual bool handle_can_frame(const HK_HAL::CANFrame &frame, uint64_t now_us) = 0;
    // The device reports itself enabled (the base: never).
    virtual bool is_enabled() const { return false; }
    // A packet arrived less than timeout_ms before now_us. A device never
    // heard is not connected.
    bool is_connected(uint32_t timeout_ms, uint64_t now_us) const
    {
        return _last_rx_us != 0 && now_us < _last_rx_us + uint64_t(timeout_ms) * 1000U;
    }

protected:
    uint64_t _last_rx_us = 0; // 0: never
};
