/*
 * Cuts a MAVlite request into 5-byte packets with the scripted fault applied, and joins downlink
 * packets back into messages. mavlite_uplink builds on mavlite_packets, and the sender and the
 * joiner use the same mavlite_checksum, so its packet numbering must suit both. The joiner keeps
 * one open message at a time and stores it once its checksum agrees.
 */
#include "sim/devices/rc/MavliteStream.hpp"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr size_t STREAM_BYTES_PER_PACKET = 5;
constexpr size_t MAX_PAYLOAD = 31;

void add_carry(unsigned &sum, unsigned b)
{
    // The carry goes back into bit 0, so the sum stays within 8 bits: 0xF0 + 0x20 = 0x110 becomes
    // 0x11.
    sum += b;
    sum = (sum & 0xFFu) + (sum >> 8);
}

} // namespace

uint8_t mavlite_checksum(const std::vector<uint8_t> &stream)
{
    unsigned sum = 0;
    for (size_t i = 0; i < stream.size(); i++) {
        // A packet's number is added once, at its first byte. With a 3-byte payload the stream is
        // 5 bytes long, so the checksum falls in packet 1 and the test after the loop adds that 1.
        if (i % STREAM_BYTES_PER_PACKET == 0) {
            add_carry(sum, unsigned(i / STREAM_BYTES_PER_PACKET));
        }
        add_carry(sum, stream[i]);
    }
    // The checksum opening a packet of its own: that packet's number too.
    if (stream.size() % STREAM_BYTES_PER_PACKET == 0) {
        add_carry(sum, unsigned(stream.size() / STREAM_BYTES_PER_PACKET));
    }
    return uint8_t(sum);
}

std::vector<MavlitePacket> mavlite_packets(uint8_t msgid, const std::vector<uint8_t> &payload,
                                           int length_override, bool bad_sum)
{
    const uint8_t length =
        length_override >= 0 ? uint8_t(length_override) : uint8_t(payload.size());
    std::vector<uint8_t> stream = {length, msgid};
    stream.insert(stream.end(), payload.begin(), payload.end());
    stream.push_back(uint8_t(mavlite_checksum(stream) ^ (bad_sum ? 0x01 : 0x00)));
    // Zero padding fills the last packet after the checksum and is not summed: 3 payload bytes
    // make 6 stream bytes, padded to 10, so two packets.
    stream.resize((stream.size() + STREAM_BYTES_PER_PACKET - 1) / STREAM_BYTES_PER_PACKET *
                      STREAM_BYTES_PER_PACKET,
                  0);
    std::vector<MavlitePacket> out;
    for (size_t k = 0; k * STREAM_BYTES_PER_PACKET < stream.size(); k++) {
        const uint8_t *b = &stream[k * STREAM_BYTES_PER_PACKET];
        out.push_back({uint16_t(k | unsigned(b[0]) << 8), uint32_t(b[1]) | uint32_t(b[2]) << 8 |
                                                              uint32_t(b[3]) << 16 |
                                                              uint32_t(b[4]) << 24});
    }
    return out;
}

std::vector<MavliteUplink> mavlite_uplink(const RcScript::Step &step)
{
    using Fault = RcScript::Step::UplinkFault;
    const Fault fault = step.uplink_fault;
    const std::vector<MavlitePacket> packets =
        mavlite_packets(step.msgid, step.payload, fault == Fault::LENGTH ? step.fault_length : -1,
                        fault == Fault::SUM);
    const uint64_t at_us = uint64_t(step.at_s * 1e6 + 0.5);
    // GAP and REPEAT strike the second packet, or the first of a single-packet message; GAP then
    // leaves nothing to send.
    const size_t second = packets.size() > 1 ? 1 : 0;
    std::vector<MavliteUplink> out;
    for (size_t i = 0; i < packets.size(); i++) {
        MavliteUplink u{at_us, packets[i].appid, packets[i].data, false, false};
        if (i == 0) {
            u.bad_crc = fault == Fault::CRC;
            u.lose_byte = fault == Fault::LOST_BYTE;
        }
        if (i == second && fault == Fault::GAP) {
            continue;
        }
        out.push_back(u);
        if (i == second && fault == Fault::REPEAT) {
            out.push_back(u);
        }
    }
    return out;
}

void MavliteJoiner::take(uint64_t at_us, uint16_t appid, uint32_t data)
{
    if (_skip_repeats && _have_last && appid == _last_appid && data == _last_data) {
        return;
    }
    _have_last = true;
    _last_appid = appid;
    _last_data = data;
    const uint8_t seq = appid & 0x3F;
    if (seq == 0) {
        if (_open) {
            _dropped++; // a new message before the last one ended
        }
        _stream.clear();
        _open = true;
    } else if (!_open || seq != _next_seq) {
        // An open message counts as dropped once. Its remaining packets arrive with _open false
        // and are passed over uncounted until a sequence number 0 starts afresh.
        if (_open) {
            _dropped++;
        }
        _open = false;
        return;
    }
    _next_seq = uint8_t(seq + 1);
    const uint8_t bytes[STREAM_BYTES_PER_PACKET] = {uint8_t(appid >> 8), uint8_t(data),
                                                    uint8_t(data >> 8), uint8_t(data >> 16),
                                                    uint8_t(data >> 24)};
    _stream.insert(_stream.end(), bytes, bytes + STREAM_BYTES_PER_PACKET);
    const size_t len = _stream[0];
    if (len > MAX_PAYLOAD) {
        _dropped++;
        _open = false;
        return;
    }
    // Length, id, payload and checksum must all be in: a length of 2 is complete after one packet,
    // a length of 3 needs a second. Padding behind the checksum is ignored.
    if (_stream.size() < len + 3) {
        return;
    }
    _open = false;
    const std::vector<uint8_t> body(_stream.begin(), _stream.begin() + long(len + 2));
    if (_stream[len + 2] != mavlite_checksum(body)) {
        _dropped++;
        return;
    }
    _messages.push_back(
        {at_us, _stream[1],
         std::vector<uint8_t>(_stream.begin() + 2, _stream.begin() + long(len + 2))});
}

std::string mavlite_log_fields(const MavliteJoiner::Message &m)
{
    std::string out;
    char hex[4];
    for (uint8_t b : m.payload) {
        snprintf(hex, sizeof(hex), "%02X", b);
        out += hex;
    }
    out += ',';
    // The value comes first and the name after it: 00 00 80 3F 41 42 43 logs as
    // 0000803F414243,ABC=1 on a little-endian host. Other ids, or payloads too short, leave the
    // second field empty.
    if (m.msgid == 22 && m.payload.size() >= 4) {
        float v;
        memcpy(&v, m.payload.data(), 4);
        char num[32];
        snprintf(num, sizeof(num), "%g", double(v));
        out += std::string(m.payload.begin() + 4, m.payload.end()) + "=" + num;
    } else if (m.msgid == 77 && m.payload.size() >= 3) {
        out +=
            std::to_string(m.payload[0] | m.payload[1] << 8) + ":" + std::to_string(m.payload[2]);
    }
    return out;
}

} // namespace sim
