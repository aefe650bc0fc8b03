#pragma once
// HK_CANDriver: a protocol driver that runs on the CAN interface of one
// driver slot of the CAN manager (HK_CANManager). The manager either
// creates it (by CAN_D1_PROTOCOL) or accepts it when a component that
// built it claims the slot, hands it the interface, then starts it.
//
// A driver may host simple drivers of 11-bit (standard id) frames
// (CANSensor): it passes them the standard frames it receives and sends
// their frames for them. The base refuses both.
//
// Context: the manager calls init() and add_interface() at start-up, on the
// main thread; what the driver does afterwards runs on its own thread.

#include "hal/CANFrame.hpp"
#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

class CANSensor;

class HK_CANDriver {
public:
    virtual ~HK_CANDriver() = default;

    // Starts the driver as driver driver_index (0 on this board);
    // enable_filters asks it to program the interface's acceptance filters.
    virtual void init(uint8_t driver_index, bool enable_filters) = 0;
    // Gives the driver its interface (borrowed, living until power-off);
    // false when refused.
    virtual bool add_interface(HK_HAL::CANIface *can_iface) = 0;
    // Accepts a driver of standard-id frames to be served on this bus
    // (borrowed; it must outlive this driver); false, the base's answer,
    // when this protocol cannot host one.
    virtual bool add_11bit_driver(CANSensor *sensor)
    {
        (void)sensor;
        return false;
    }
    // Sends a frame for a hosted 11-bit driver, waiting at most timeout_us;
    // true when queued for the bus. The base sends nothing (false).
    virtual bool write_aux_frame(HK_HAL::CANFrame &out_frame, uint64_t timeout_us)
    {
        (void)out_frame;
        (void)timeout_us;
        return false;
    }
};
