#include "hal/CANFrame.hpp"

#include <cstring>

namespace HK_HAL {

CANFrame::CANFrame(uint32_t can_id, const uint8_t *can_data, uint8_t data_len, bool canfd_frame)
    : id(can_id), canfd(canfd_frame ? 1 : 0)
{
    if (can_data == nullptr || data_len == 0 || data_len > NON_FD_MAX_DATA_LEN) {
        return;
    }
    memcpy(data, can_data, data_len);
    dlc = data_len;
}

bool CANFrame::operator==(const CANFrame &rhs) const
{
    return id == rhs.id && dlc == rhs.dlc && canfd == rhs.canfd &&
           memcmp(data, rhs.data, sizeof(data)) == 0;
}

uint8_t CANFrame::dataLengthToDlc(uint8_t data_length)
{
    // Largest data length of each length code above 8.
    static const struct {
        uint8_t max_len;
        uint8_t dlc;
    } FD_SIZES[] = {{12, 9}, {16, 10}, {20, 11}, {24, 12}, {32, 13}, {48, 14}};
    if (data_length <= 8) {
        return data_length;
    }
    for (const auto &s : FD_SIZES) {
        if (data_length <= s.max_len) {
            return s.dlc;
        }
    }
    return 15;
}

uint8_t CANFrame::dlcToDataLength(uint8_t dlc)
{
    // Data length of codes 9 to 15.
    static const uint8_t FD_LENGTHS[] = {12, 16, 20, 24, 32, 48, 64};
    if (dlc <= 8) {
        return dlc;
    }
    if (dlc > 15) {
        return 64;
    }
    return FD_LENGTHS[dlc - 9];
}

bool CANFrame::priorityHigherThan(const CANFrame &rhs) const
{
    const uint32_t clean_id = id & MASK_EXT_ID;
    const uint32_t rhs_clean_id = rhs.id & MASK_EXT_ID;

    // Same format: the lower id wins; for equal ids a data frame beats a
    // remote frame.
    if (isExtended() == rhs.isExtended()) {
        if (clean_id != rhs_clean_id) {
            return clean_id < rhs_clean_id;
        }
        return !isRemoteTransmissionRequest() && rhs.isRemoteTransmissionRequest();
    }

    // Mixed formats: compare the 11-bit base ids; on a tie the standard
    // frame wins.
    if (isExtended()) {
        const uint32_t base = clean_id >> 18;
        return base < (rhs_clean_id & MASK_STD_ID);
    }
    const uint32_t rhs_base = rhs_clean_id >> 18;
    return (clean_id & MASK_STD_ID) <= rhs_base;
}

} // namespace HK_HAL
