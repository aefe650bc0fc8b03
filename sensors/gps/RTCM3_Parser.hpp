#pragma once
// RTCM3_Parser: cuts RTCM 3 frames out of a byte stream. A frame is the
// preamble 0xD3, six reserved bits and a 10-bit payload length, the
// payload, and a 24-bit CRC-24Q over everything before it (most
// significant byte first). The u-blox driver of a moving-baseline base
// feeds it the receiver's output; the front end forwards each complete
// frame to the partner receiver.
//
// Frames longer than the buffer (payload above 714 bytes) never complete.
// Context: one caller (main thread); no locks, no allocation.

#include <cstdint>

class RTCM3_Parser {
public:
    static constexpr uint8_t RTCMV3_PREAMBLE = 0xD3;
    // Preamble, two length bytes and the CRC around the payload.
    static constexpr uint16_t FRAME_OVERHEAD = 6;
    static constexpr uint16_t MAX_HELD = 720;

    // Forgets everything held.
    void reset();
    // Feeds one byte; true when a complete frame with a good CRC is now
    // held (it stays until the next read or clear_packet).
    bool read(uint8_t byte);
    // Length of the complete frame held (0 when none), and its bytes.
    uint16_t get_len(const uint8_t *&bytes) const;
    // Drops the complete frame, keeping the bytes that followed it.
    void clear_packet();

    // Counters for tests and status: frames completed, CRC failures.
    uint32_t frames() const { return _frames; }
    uint32_t crc_errors() const { return _crc_errors; }

private:
    void resync();
    uint8_t _pkt[MAX_HELD + 1] = {};
    uint16_t _pkt_len = 0;
    uint16_t _pkt_bytes = 0;
    uint16_t _found_len = 0;
    uint32_t _frames = 0;
    uint32_t _crc_errors = 0;
};
