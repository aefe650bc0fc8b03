/*
 * Base-class half of a CAN interface, showing traffic to one registered callback and turning
 * loop-back sends into received items.
 */
#include "hal/CANIface.hpp"

#include "hal/HK_HAL_System.hpp"

namespace HK_HAL {

bool CANIface::init(const uint32_t bitrate, const uint32_t, const OperatingMode mode)
{
    return init(bitrate, mode);
}

int16_t CANIface::send(const CANFrame &frame, uint64_t, CanIOFlags flags)
{
    if (!frame_callback) {
        return 1;
    }
    // The callback is skipped here; the queued item keeps the flag, so receive() can tell it from
    // bus traffic.
    if ((flags & Loopback) != 0) {
        CanRxItem item;
        item.timestamp_us = micros64();
        item.flags = Loopback;
        item.frame = frame;
        (void)add_to_rx_queue(item);
        return 1;
    }
    frame_callback(uint8_t(get_iface_num()), frame);
    return 1;
}

int16_t CANIface::receive(CANFrame &out_frame, uint64_t &, CanIOFlags &out_flags)
{
    // out_flags is read as input, so the driver must fill frame and flags before calling this.
    if (frame_callback && (out_flags & Loopback) == 0) {
        frame_callback(uint8_t(get_iface_num()), out_frame);
    }
    return 1;
}

bool CANIface::register_frame_callback(FrameCb cb)
{
    frame_callback = cb;
    return true;
}

} // namespace HK_HAL
