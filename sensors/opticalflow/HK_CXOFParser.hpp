#pragma once
// HK_CXOFParser: the framer of the CXOF flow module's serial stream. A
// frame is 9 bytes: 0xFE, one byte not examined, X motion and Y motion
// (int16, little-endian, counts), one byte not examined, surface quality
// (raw, 64..78 in use), 0xAA. The parser waits for 0xFE, collects eight
// more bytes and accepts the frame when the last is 0xAA; either way it
// then waits for the next 0xFE.
//
// Context: any single thread (no locks, no floating point).

#include <cstdint>

class HK_CXOFParser {
public:
    static constexpr uint8_t HEADER = 0xFE;
    static constexpr uint8_t FOOTER = 0xAA;
    static constexpr uint8_t FRAME_LEN = 9;

    struct Frame {
        int16_t x;
        int16_t y;
        uint8_t quality;
    };

    // Takes one byte; true when it completed an accepted frame, which
    // frame() then holds until the next accepted one.
    bool feed(uint8_t c);
    const Frame &frame() const { return _frame; }
    // Frames whose last byte was not 0xAA.
    uint32_t rejected() const { return _rejected; }

private:
    uint8_t _buf[FRAME_LEN] = {};
    uint8_t _count = 0;
    Frame _frame = {};
    uint32_t _rejected = 0;
};
