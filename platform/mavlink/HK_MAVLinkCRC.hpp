// HK_MAVLinkCRC: the frame checksum, CRC-16/MCRF4XX (reflected polynomial
// 0x1021, initial value 0xFFFF, no final XOR), computed a byte at a time
// without a table so that it costs no flash for one.
//
// The framing code runs it over the header after the magic byte, the payload
// and the message's CRC extra byte; the generator computes the CRC extras with
// the same function over the message's name, field types and field names.
#pragma once

#include <stddef.h>
#include <stdint.h>

class HK_MAVLinkCRC {
public:
    static constexpr uint16_t INIT = 0xFFFF;

    // Returns `crc` advanced by one byte.
    static inline uint16_t accumulate(uint8_t byte, uint16_t crc)
    {
        uint8_t tmp = byte ^ static_cast<uint8_t>(crc & 0xFF);
        tmp ^= static_cast<uint8_t>(tmp << 4);
        return static_cast<uint16_t>((crc >> 8) ^ (static_cast<uint16_t>(tmp) << 8) ^
                                     (static_cast<uint16_t>(tmp) << 3) ^ (tmp >> 4));
    }

    // Returns `crc` advanced over `len` bytes at `data` (null allowed when len is 0).
    static inline uint16_t accumulate(const uint8_t *data, size_t len, uint16_t crc)
    {
        for (size_t i = 0; i < len; i++) {
            crc = accumulate(data[i], crc);
        }
        return crc;
    }
};
