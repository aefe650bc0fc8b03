/*
 * Converts between MAVlite messages and SPort packets, one stream byte at a time. On the way in,
 * decode() settles whether the packet belongs to the current message, then feeds its five stream
 * bytes to take(), a state machine that fills msg and checks the sum. On the way out, encode()
 * lays the whole stream out first and then cuts it into packets. Both directions add up with
 * fold() in the same order, so a change to one must be made to the other.
 */
#include "gcs/frsky/HK_Frsky_MAVliteCodec.hpp"

namespace {
constexpr uint8_t SEQ_MASK = 0x3F;

// Adds b and brings the carry back into the low byte, so the running sum always fits 8 bits: 0xF0
// + 0x20 = 0x110 becomes 0x11.
uint8_t fold(uint16_t sum, uint8_t b)
{
    sum = uint16_t(sum + b);
    return uint8_t((sum & 0xFF) + (sum >> 8));
}
} // namespace

void HK_Frsky_MAVliteCodec::add(uint8_t b)
{
    _checksum = fold(_checksum, b);
}

// The message is built up in msg itself across calls, and take() reads msg.len back from it, so
// the caller must pass the same object, untouched, until the message ends.
bool HK_Frsky_MAVliteCodec::decode(const Packet &packet, HK_Frsky_MAVlite_Message &msg)
{
    const uint8_t seq_byte = uint8_t(packet.appid);
    const uint8_t seq = seq_byte & SEQ_MASK;
    // Sequence 0 restarts from any state, so a sender can begin again in the middle of a message.
    if (seq == 0) {
        msg.clear();
        _checksum = 0;
        _pos = 0;
        _state = State::LEN;
    } else if (_state == State::IDLE || seq != _expected_seq) {
        _state = State::IDLE;
        return false;
    }
    _expected_seq = uint8_t(seq + 1);
    // The sequence byte goes in before the packet's stream bytes, and unmasked, so its two top
    // bits count in the sum too.
    add(seq_byte);
    const uint8_t bytes[5] = {uint8_t(packet.appid >> 8), uint8_t(packet.data),
                              uint8_t(packet.data >> 8), uint8_t(packet.data >> 16),
                              uint8_t(packet.data >> 24)};
    for (uint8_t b : bytes) {
        // A refused length or a failed checksum leaves the machine idle in mid-packet; the
        // remaining bytes are skipped.
        if (_state == State::IDLE) {
            return false;
        }
        if (take(b, msg)) {
            return true;
        }
    }
    return false;
}

bool HK_Frsky_MAVliteCodec::take(uint8_t b, HK_Frsky_MAVlite_Message &msg)
{
    switch (_state) {
    case State::IDLE:
        return false;
    case State::LEN:
        if (b > HK_Frsky_MAVlite_Message::MAX_PAYLOAD) {
            _state = State::IDLE;
            return false;
        }
        msg.len = b;
        add(b);
        _state = State::MSGID;
        return false;
    case State::MSGID:
        msg.msgid = b;
        add(b);
        // An empty payload must skip PAYLOAD, which stores a byte before it compares the position
        // with the length.
        _state = msg.len > 0 ? State::PAYLOAD : State::CHECKSUM;
        return false;
    case State::PAYLOAD:
        // In bounds because LEN admitted at most MAX_PAYLOAD and _pos is below msg.len here.
        msg.payload[_pos++] = b;
        add(b);
        if (_pos >= msg.len) {
            _state = State::CHECKSUM;
        }
        return false;
    case State::CHECKSUM:
        // Idle whether or not the sum matches, so padding after the checksum is ignored and the
        // next message needs a sequence 0.
        _state = State::IDLE;
        return b == uint8_t(_checksum);
    }
    return false;
}

uint8_t HK_Frsky_MAVliteCodec::packets_needed(const HK_Frsky_MAVlite_Message &msg)
{
    const uint8_t len = msg.len > HK_Frsky_MAVlite_Message::MAX_PAYLOAD
                            ? HK_Frsky_MAVlite_Message::MAX_PAYLOAD
                            : msg.len;
    // Length, id and checksum make the 3; the 4 rounds the division up. A len of 2 gives 9 / 5 = 1
    // packet, 3 gives 2, and 31 gives 7.
    return uint8_t((len + 3 + 4) / 5);
}

uint8_t HK_Frsky_MAVliteCodec::encode(const HK_Frsky_MAVlite_Message &msg, Packet *out,
                                      uint8_t room)
{
    const uint8_t len = msg.len > HK_Frsky_MAVlite_Message::MAX_PAYLOAD
                            ? HK_Frsky_MAVlite_Message::MAX_PAYLOAD
                            : msg.len;
    const uint8_t count = packets_needed(msg);
    if (room < count) {
        return 0;
    }
    // Zeroed so that the unused places of the last packet go out as 0.
    uint8_t stream[MAX_PACKETS * 5] = {};
    stream[0] = len;
    stream[1] = msg.msgid;
    for (uint8_t i = 0; i < len; i++) {
        stream[2 + i] = msg.payload[i];
    }
    // The checksum covers each packet's sequence byte as the packet starts.
    uint16_t sum = 0;
    const uint8_t total = uint8_t(len + 3);
    for (uint8_t i = 0; i < total - 1; i++) {
        if (i % 5 == 0) {
            sum = fold(sum, uint8_t(i / 5));
        }
        sum = fold(sum, stream[i]);
    }
    // When the checksum is itself the first byte of a packet, the loop stopped before adding that
    // packet's sequence byte. With len 3 the checksum is stream byte 5, so sequence 1 is added
    // here, as decode() will do.
    if ((total - 1) % 5 == 0) {
        sum = fold(sum, uint8_t((total - 1) / 5));
    }
    stream[total - 1] = uint8_t(sum);
    for (uint8_t k = 0; k < count; k++) {
        const uint8_t *s = &stream[k * 5];
        out[k].sensor = 0;
        out[k].frame = DOWNLINK_FRAME;
        out[k].appid = uint16_t(k | s[0] << 8);
        out[k].data =
            uint32_t(s[1]) | uint32_t(s[2]) << 8 | uint32_t(s[3]) << 16 | uint32_t(s[4]) << 24;
    }
    return count;
}
