#pragma once
// HK_RangeFinder_CANHub: how a CAN rangefinder reaches the CAN bus. The
// bus drivers sit above the sensors, so the vehicle installs an
// implementation (the CAN layer's, which puts each backend on the shared
// frame list of its protocol) with RangeFinder::set_can_hub() before the
// front end's init; tests install a fake. Each received frame is offered
// to the attached backends' handle_frame(), the most recently attached
// first, until one consumes it.
//
// Context: attach() at start-up on the main thread; frames are delivered
// on the CAN hub's thread.

#include <cstdint>

class HK_RangeFinder_Backend_CAN;

class HK_RangeFinder_CANHub {
public:
    virtual ~HK_RangeFinder_CANHub() = default;

    // Delivers the frames of CAN protocol (7 US-D1, 11 Benewake, 13
    // TOFSense-P, 14 NRA24) to backend (borrowed, lives as long as the
    // system) under driver_name (a string literal, kept). False when the
    // hub could not be made (out of memory).
    virtual bool attach(HK_RangeFinder_Backend_CAN &backend, uint8_t protocol,
                        const char *driver_name) = 0;
};
