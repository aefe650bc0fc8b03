#pragma once
// HK_Frsky_MAVliteCodec: MAVlite messages to and from SPort packets. A
// message travels as the byte stream length, message id, payload,
// checksum (the 8-bit sum with end-around carry, not complemented, of every
// packet's sequence byte, the length, the id and the payload). Each packet
// carries its sequence number in the application id's low byte (0 starts a
// message) and 5 stream bytes: the application id's high byte, then the
// data's 4 bytes little-endian.
//
// Decoder: a sequence 0 starts a message; any other sequence must be the
// next one, else the message is abandoned until the next 0; a length above
// 31 drops the message at once (the payload holds 31); a complete message
// needs its checksum. Encoder: cuts a message into packets 0, 1, 2, ...
//
// One decoder per uplink; single thread (the caller's); no allocation.

#include "gcs/frsky/HK_Frsky_Backend.hpp"
#include "gcs/frsky/HK_Frsky_MAVlite_Message.hpp"

class HK_Frsky_MAVliteCodec {
public:
    using Packet = HK_Frsky_Backend::sport_packet_t;
    static constexpr uint8_t DOWNLINK_FRAME = 0x32;
    // Packets of the longest message: (31 + 3) stream bytes, 5 a packet.
    static constexpr uint8_t MAX_PACKETS = 7;

    // Takes one uplink packet; true when it completed a message (then in
    // msg, until the next call).
    bool decode(const Packet &packet, HK_Frsky_MAVlite_Message &msg);

    // The packets of msg (frame 0x32, sensor 0) into out; their number.
    // 0 when room (free places in out) is fewer than the packets needed.
    static uint8_t encode(const HK_Frsky_MAVlite_Message &msg, Packet *out, uint8_t room);
    // Packets msg needs: ceil((len + 3) / 5).
    static uint8_t packets_needed(const HK_Frsky_MAVlite_Message &msg);

private:
    enum class State : uint8_t { IDLE, LEN, MSGID, PAYLOAD, CHECKSUM };
    bool take(uint8_t b, HK_Frsky_MAVlite_Message &msg);
    void add(uint8_t b);

    State _state = State::IDLE;
    uint8_t _expected_seq = 0;
    uint8_t _pos = 0;
    uint16_t _checksum = 0;
};
