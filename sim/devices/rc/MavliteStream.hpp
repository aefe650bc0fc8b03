// MavliteStream: the transmitter's side of MAVlite, shared by the
// simulated receivers that carry it (SPort, FPort, FPort2). A message is a
// stream of its length, id, payload and checksum, cut into packets of 5
// stream bytes after a sequence number (bits 0-5 of the application id's
// low byte, 0 first); the checksum is the 8-bit sum with end-around carry,
// not complemented, of every packet's sequence number and of the length,
// the id and the payload. Written from the message format, apart from the
// firmware's codec, so that a fault in either shows as a mismatch.
//
// packets() cuts a request; Joiner puts the downlink packets (frame 0x32)
// back together: a sequence gap or a bad checksum drops the message, and
// with skip_repeats a packet equal to the one before it is taken as its
// repeat (a link that sends each packet twice).
#pragma once

#include "sim/devices/rc/RcScript.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct MavlitePacket {
    uint16_t appid; // low byte: sequence number; high byte: the first stream byte
    uint32_t data;  // the next four stream bytes, little-endian
};

// The packets of one message. length_override >= 0 puts that value in the
// length byte instead of the payload's size, and bad_sum spoils the
// checksum (malformed requests).
std::vector<MavlitePacket> mavlite_packets(uint8_t msgid, const std::vector<uint8_t> &payload,
                                           int length_override = -1, bool bad_sum = false);

// One packet a transmitter sends up, with the link-level fault it carries.
struct MavliteUplink {
    uint64_t at_us; // not before
    uint16_t appid;
    uint32_t data;
    bool bad_crc;   // the frame's checksum is wrong
    bool lose_byte; // a byte of the frame is left out
};
// A script's MAVlite request as the packets to send, its fault applied: a
// spoiled checksum or a lost byte in the first packet, the second packet
// twice or left out (the first when there is only one).
std::vector<MavliteUplink> mavlite_uplink(const RcScript::Step &step);

// The checksum over a stream's bytes before the checksum (length, id,
// payload), with the sequence number of each packet they start.
uint8_t mavlite_checksum(const std::vector<uint8_t> &stream);

class MavliteJoiner {
public:
    struct Message {
        uint64_t at_us; // the last packet
        uint8_t msgid;
        std::vector<uint8_t> payload;
    };

    explicit MavliteJoiner(bool skip_repeats) : _skip_repeats(skip_repeats) {}
    void take(uint64_t at_us, uint16_t appid, uint32_t data);
    const std::vector<Message> &messages() const { return _messages; }
    // Packets that ended a message with a bad checksum or broke one off.
    uint32_t dropped() const { return _dropped; }

private:
    bool _skip_repeats;
    bool _have_last = false;
    uint16_t _last_appid = 0;
    uint32_t _last_data = 0;
    bool _open = false;
    uint8_t _next_seq = 0;
    std::vector<uint8_t> _stream;
    std::vector<Message> _messages;
    uint32_t _dropped = 0;
};

// A message as two telemetry-log fields: the payload in hex, a comma, then
// a parameter value's name=value (message 22) or a command answer's
// command:result (77).
std::string mavlite_log_fields(const MavliteJoiner::Message &m);

} // namespace sim
