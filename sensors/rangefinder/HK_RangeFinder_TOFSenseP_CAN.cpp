/*
 * Turns a TOFSense-P frame into metres for accumulate, refusing frames with a foreign id, a
 * non-zero status or too weak a signal.
 */
#include "sensors/rangefinder/HK_RangeFinder_TOFSenseP_CAN.hpp"

namespace {
constexpr uint32_t ID_BASE = 0x200; // frame id = ID_BASE + sensor id
}

bool HK_RangeFinder_TOFSenseP_CAN::handle_frame(const HK_HAL::CANFrame &frame)
{
    const uint32_t id = frame.isExtended() ? frame.id & HK_HAL::CANFrame::MASK_EXT_ID
                                           : frame.id & HK_HAL::CANFrame::MASK_STD_ID;
    // The lower bound comes first, as id - ID_BASE would wrap for smaller ids; frame id 0x203 is
    // tested as sensor 3.
    if (id < ID_BASE || !is_correct_id(id - ID_BASE)) {
        return false;
    }
    const uint32_t mm =
        uint32_t(frame.data[0]) | uint32_t(frame.data[1]) << 8 | uint32_t(frame.data[2]) << 16;
    const uint8_t status = frame.data[3];
    const uint16_t strength = uint16_t(frame.data[4] | uint16_t(frame.data[5]) << 8);
    if (status != 0 || (snr_min.get() != 0 && int32_t(strength) < snr_min.get())) {
        return false;
    }
    accumulate(float(mm) * 0.001f);
    return true;
}
