/*
 * Passes the distance of each frame with an accepted id to accumulate in metres; bytes 0x01 0x2C
 * give 300 cm, or 3 m.
 */
#include "sensors/rangefinder/HK_RangeFinder_USD1_CAN.hpp"

bool HK_RangeFinder_USD1_CAN::handle_frame(const HK_HAL::CANFrame &frame)
{
    if (!is_correct_id(frame.id & HK_HAL::CANFrame::MASK_STD_ID)) {
        return false;
    }
    const uint16_t cm = uint16_t(uint16_t(frame.data[0]) << 8 | frame.data[1]);
    accumulate(float(cm) * 0.01f);
    return true;
}
