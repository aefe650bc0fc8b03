#pragma once
// HK_Frsky_SPortParser: reassembles SPort packets from the bytes a FrSky
// bus carries: 0x7E starts a packet, then the sensor id and 8 bytes (frame,
// application id and data, little-endian, and a checksum), with 0x7E and
// 0x7D inside sent as 0x7D and the byte XOR 0x20. A packet whose 8-bit sum
// with end-around carry over the 8 bytes is not 0xFF, or which repeats the
// last accepted packet byte for byte, is dropped.
//
// One thread (the caller's); no allocation; any byte sequence is safe.

#include <cstdint>

class HK_Frsky_SPortParser {
public:
    // An SPort packet: sensor id, frame, application id, data.
    struct Packet {
        uint8_t sensor;
        uint8_t frame;
        uint16_t appid;
        uint32_t data;
    };

    // Takes one received byte. True when it completed a valid, new packet,
    // which is then in packet.
    bool process_byte(Packet &packet, uint8_t byte);

private:
    enum class State : uint8_t { IDLE, START, IN_FRAME, XOR };
    static constexpr uint8_t START_STOP = 0x7E;
    static constexpr uint8_t BYTE_STUFF = 0x7D;
    static constexpr uint8_t STUFF_MASK = 0x20;
    static constexpr uint8_t PACKET_BYTES = 9;

    bool store(Packet &packet, uint8_t byte);

    State _state = State::IDLE;
    uint8_t _pos = 0;
    uint8_t _buf[19] = {};
    uint8_t _last[8] = {};
    bool _have_last = false;
};
