#pragma once
// HK_UPFLOWParser: the framer of the UPFLOW flow module's serial stream.
// A frame is 14 bytes: 0xFE, 0x0A, ten payload bytes, the XOR of the ten
// payload bytes, 0x55. Payload: X and Y flow (int16, little-endian, 1e-4
// rad), integration time (uint32, µs), surface quality, one byte unused.
//
// Payload bytes collect in a scratch frame; only a frame whose checksum
// and end byte are both good is copied to the delivered one, so a
// partial or failing frame never changes what frame() holds.
//
// Context: any single thread (no locks, no floating point).

#include <cstdint>

class HK_UPFLOWParser {
public:
    static constexpr uint8_t HEADER = 0xFE;
    static constexpr uint8_t LENGTH = 0x0A;
    static constexpr uint8_t FOOTER = 0x55;
    static constexpr uint8_t PAYLOAD_LEN = 10;

    struct Frame {
        int16_t flow_x;
        int16_t flow_y;
        uint32_t integration_timespan_us;
        uint8_t quality;
    };

    // Takes one byte; true when it completed a good frame, which frame()
    // then holds until the next good one.
    bool feed(uint8_t c);
    const Frame &frame() const { return _frame; }
    // Frames with a wrong checksum or end byte.
    uint32_t rejected() const { return _rejected; }

private:
    enum class Step : uint8_t { HEADER, LENGTH, PAYLOAD, CHECKSUM, FOOTER };
    Step _step = Step::HEADER;
    uint8_t _scratch[PAYLOAD_LEN] = {};
    uint8_t _count = 0;
    uint8_t _xor = 0;
    Frame _frame = {};
    uint32_t _rejected = 0;
};
