#pragma once
// Little-endian byte writers and readers for tests that build or read
// binary files by hand (the mission, fence and rally files carry their
// fields in wire order, least significant byte first).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace le_bytes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8));
}

inline void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b.push_back(uint8_t((v >> (8 * i)) & 0xFF));
    }
}

inline void putf(Bytes &b, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    put32(b, v);
}

inline uint16_t get16(const Bytes &b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

inline uint32_t get32(const Bytes &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

} // namespace le_bytes
