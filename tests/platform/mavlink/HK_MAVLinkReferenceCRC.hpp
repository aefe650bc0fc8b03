// The frame checksum as the tests compute it: CRC-16/MCRF4XX bit by bit
// (reflected polynomial 0x8408, initial value 0xFFFF), written apart from the
// runtime's byte-wise form so the two check each other.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline uint16_t reference_crc16(const uint8_t *data, size_t len, uint16_t crc = 0xFFFF)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
        }
    }
    return crc;
}
