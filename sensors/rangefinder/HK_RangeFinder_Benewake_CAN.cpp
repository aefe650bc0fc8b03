/*
 * Decodes one CAN frame into a distance for accumulate(), choosing the layout by whether the id is
 * extended. The return value tells whether the frame was used up here.
 */
#include "sensors/rangefinder/HK_RangeFinder_Benewake_CAN.hpp"

bool HK_RangeFinder_Benewake_CAN::handle_frame(const HK_HAL::CANFrame &frame)
{
    if (frame.isExtended()) {
        // H30 radar.
        if (!is_correct_id(frame.id & HK_HAL::CANFrame::MASK_EXT_ID)) {
            return false;
        }
        // High byte first: 0x01 0x2C is 300 cm.
        const uint16_t cm = uint16_t(uint16_t(frame.data[0]) << 8 | frame.data[1]);
        if (cm == 0) {
            return false; // no target
        }
        accumulate(float(cm) * 0.01f);
        return true;
    }
    if (!is_correct_id(frame.id & HK_HAL::CANFrame::MASK_STD_ID)) {
        return false;
    }
    // Low byte first here: 0x2C 0x01 is 300 cm.
    const uint16_t cm = uint16_t(frame.data[0] | uint16_t(frame.data[1]) << 8);
    const uint16_t signal = uint16_t(frame.data[2] | uint16_t(frame.data[3]) << 8);
    if (snr_min.get() != 0 && int32_t(signal) < snr_min.get()) {
        // Nothing is accumulated, so a run of weak frames ends in no data.
        return true; // this sensor's, too weak to use
    }
    accumulate(float(cm) * 0.01f);
    return true;
}
