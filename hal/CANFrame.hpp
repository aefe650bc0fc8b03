#pragma once
// HK_HAL::CANFrame: one CAN frame as every CAN driver and protocol sees
// it. The id word carries the frame kind in its top bits: bit 31 marks an
// extended (29-bit) id, bit 30 a remote frame, bit 29 an error frame. A
// default frame is all zero. Data beyond the length is always zero, so
// frames compare and hash by their bytes.

#include <cstdint>

namespace HK_HAL {

struct CANFrame {
    static constexpr uint32_t MASK_STD_ID = 0x000007FFU;
    static constexpr uint32_t MASK_EXT_ID = 0x1FFFFFFFU;
    static constexpr uint32_t FLAG_EFF = 1U << 31; // extended frame
    static constexpr uint32_t FLAG_RTR = 1U << 30; // remote frame
    static constexpr uint32_t FLAG_ERR = 1U << 29; // error frame
    static constexpr uint8_t NON_FD_MAX_DATA_LEN = 8;

    uint32_t id = 0;
    uint8_t data[NON_FD_MAX_DATA_LEN] = {};
    uint8_t dlc = 0;   // length code
    uint8_t canfd = 0; // CAN-FD flag

    CANFrame() = default;
    // Stores id and the FD flag; with data and a length of 1 to 8 copies
    // the bytes (the rest zero), otherwise the frame has length 0.
    CANFrame(uint32_t can_id, const uint8_t *can_data, uint8_t data_len, bool canfd_frame = false);

    bool operator==(const CANFrame &rhs) const;
    bool operator!=(const CANFrame &rhs) const { return !(*this == rhs); }

    bool isExtended() const { return (id & FLAG_EFF) != 0; }
    bool isRemoteTransmissionRequest() const { return (id & FLAG_RTR) != 0; }
    bool isErrorFrame() const { return (id & FLAG_ERR) != 0; }

    // Length code for n data bytes (CAN-FD sizes above 8).
    static uint8_t dataLengthToDlc(uint8_t data_length);
    // Data bytes of a length code.
    static uint8_t dlcToDataLength(uint8_t dlc);

    // True when this frame wins bus arbitration over rhs.
    bool priorityHigherThan(const CANFrame &rhs) const;
    bool priorityLowerThan(const CANFrame &rhs) const { return rhs.priorityHigherThan(*this); }
};

} // namespace HK_HAL
