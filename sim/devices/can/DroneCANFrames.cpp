/*
 * Turns transfers into CAN frames and back. On the way out, an identifier from one of the id
 * functions goes to frames_of(), which puts a short payload into one frame and cuts a longer one
 * up behind a CRC. On the way in, Reassembler::feed() reads each frame through parse_header() and
 * keeps unfinished transfers in a map until the end frame comes and the CRC agrees. Both sides
 * need the same type signature, as the CRC starts with it.
 */
#include "sim/devices/can/DroneCANFrames.hpp"

namespace sim {
namespace dronecan {

namespace {

constexpr uint8_t TAIL_START = 0x80;
constexpr uint8_t TAIL_END = 0x40;
constexpr uint8_t TAIL_TOGGLE = 0x20;
constexpr uint8_t TID_MASK = 0x1F;
constexpr uint32_t SERVICE_BIT = 1U << 7;

} // namespace

uint32_t message_id(uint8_t priority, uint16_t type, uint8_t source)
{
    // The masks keep an oversized priority or source out of the neighbouring fields. Priority 24,
    // type 341 and source 10 give 0x1801550A.
    return uint32_t(priority & 0x1F) << 24 | uint32_t(type) << 8 | (source & 0x7FU);
}

uint32_t anonymous_id(uint8_t priority, uint16_t discriminator, uint16_t type)
{
    return uint32_t(priority & 0x1F) << 24 | uint32_t(discriminator & 0x3FFFU) << 10 |
           uint32_t(type & 0x3U) << 8;
}

uint32_t service_id(uint8_t priority, uint8_t type, bool request, uint8_t destination,
                    uint8_t source)
{
    return uint32_t(priority & 0x1F) << 24 | uint32_t(type) << 16 | (request ? 1U << 15 : 0U) |
           uint32_t(destination & 0x7FU) << 8 | SERVICE_BIT | (source & 0x7FU);
}

uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; i++) {
        // Each byte enters at the top, high bit first, and the polynomial is folded in whenever a
        // set bit is shifted out. Zero bytes of data return crc unchanged.
        crc = uint16_t(crc ^ uint16_t(data[i]) << 8);
        for (int b = 0; b < 8; b++) {
            crc = (crc & 0x8000U) != 0 ? uint16_t(crc << 1 ^ 0x1021U) : uint16_t(crc << 1);
        }
    }
    return crc;
}

uint16_t transfer_crc(uint64_t signature, const std::vector<uint8_t> &payload)
{
    uint8_t sig[8];
    for (int i = 0; i < 8; i++) {
        sig[i] = uint8_t(signature >> (8 * i));
    }
    // The signature's CRC seeds the payload's, which equals one run over both joined.
    return crc16(payload.data(), payload.size(), crc16(sig, sizeof(sig)));
}

std::vector<VirtualCanBus::Frame> frames_of(uint32_t id, uint8_t transfer_id, uint64_t signature,
                                            const std::vector<uint8_t> &payload)
{
    std::vector<VirtualCanBus::Frame> out;
    const uint8_t tid = transfer_id & TID_MASK;
    // Seven bytes are what fits beside the tail byte. Such a transfer carries no CRC, so the
    // signature goes unused; an empty payload gives a frame of the tail alone.
    if (payload.size() <= 7) {
        VirtualCanBus::Frame f;
        f.id = id;
        f.ext = true;
        for (size_t i = 0; i < payload.size(); i++) {
            f.data[i] = payload[i];
        }
        f.data[payload.size()] = uint8_t(TAIL_START | TAIL_END | tid);
        f.dlc = uint8_t(payload.size() + 1);
        out.push_back(f);
        return out;
    }
    const uint16_t crc = transfer_crc(signature, payload);
    std::vector<uint8_t> bytes;
    bytes.push_back(uint8_t(crc & 0xFF));
    bytes.push_back(uint8_t(crc >> 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bool toggle = false;
    // The CRC takes room in the first frame: 12 payload bytes make 14, so two full frames, whose
    // tails for transfer id 3 are 0x83 and 0x63.
    for (size_t pos = 0; pos < bytes.size(); pos += 7) {
        const size_t n = bytes.size() - pos < 7 ? bytes.size() - pos : 7;
        VirtualCanBus::Frame f;
        f.id = id;
        f.ext = true;
        for (size_t i = 0; i < n; i++) {
            f.data[i] = bytes[pos + i];
        }
        uint8_t tail = tid;
        tail = uint8_t(tail | (pos == 0 ? TAIL_START : 0) |
                       (pos + n == bytes.size() ? TAIL_END : 0) | (toggle ? TAIL_TOGGLE : 0));
        f.data[n] = tail;
        f.dlc = uint8_t(n + 1);
        out.push_back(f);
        toggle = !toggle;
    }
    return out;
}

bool parse_header(const VirtualCanBus::Frame &f, Transfer &t)
{
    if (!f.ext || f.rtr || f.dlc == 0 || f.dlc > 8) {
        return false;
    }
    // Reset only after the checks, so a refused frame leaves t as it was.
    t = Transfer{};
    t.priority = uint8_t((f.id >> 24) & 0x1F);
    t.source = uint8_t(f.id & 0x7F);
    t.transfer_id = uint8_t(f.data[f.dlc - 1] & TID_MASK);
    if ((f.id & SERVICE_BIT) != 0) {
        t.kind = (f.id & (1U << 15)) != 0 ? Kind::Request : Kind::Response;
        t.type = uint16_t((f.id >> 16) & 0xFF);
        t.destination = uint8_t((f.id >> 8) & 0x7F);
    } else if (t.source == 0) {
        t.kind = Kind::Message;
        // Bits 10 to 23 hold the discriminator here, so just two bits of the type can be
        // recovered.
        t.type = uint16_t((f.id >> 8) & 0x3);
    } else {
        t.kind = Kind::Message;
        t.type = uint16_t((f.id >> 8) & 0xFFFF);
    }
    return true;
}

bool Reassembler::feed(const VirtualCanBus::Frame &f, uint64_t signature, Transfer &out)
{
    Transfer head;
    if (!parse_header(f, head)) {
        return false;
    }
    const uint8_t tail = f.data[f.dlc - 1];
    const uint8_t n = uint8_t(f.dlc - 1);
    // Drops the priority but keeps type, source and, for services, direction and destination, so
    // transfers that differ in these can interleave.
    const uint32_t key = f.id & 0x00FFFFFFU;
    const bool start = (tail & TAIL_START) != 0;
    const bool end = (tail & TAIL_END) != 0;
    const bool toggle = (tail & TAIL_TOGGLE) != 0;
    if (start && end) {
        if (toggle) {
            _errors++;
            return false;
        }
        head.payload.assign(f.data, f.data + n);
        out = head;
        _partials.erase(key);
        return true;
    }
    if (start) {
        // Asking for two bytes in the first frame guarantees that the CRC can be read from
        // payload[0] and payload[1] at the end.
        if (toggle || n < 2) {
            _errors++;
            return false;
        }
        // A new start replaces an unfinished transfer under this key without counting an error.
        Partial &p = _partials[key];
        p.t = head;
        p.t.payload.assign(f.data, f.data + n);
        p.toggle = true;
        return false;
    }
    auto it = _partials.find(key);
    // One lost or repeated frame breaks the toggle. The partial is dropped too, so the frames left
    // of that transfer each count as an error until a new start. Two frames lost in a row restore
    // the toggle and are left to the CRC.
    if (it == _partials.end() || it->second.t.transfer_id != head.transfer_id ||
        it->second.toggle != toggle) {
        _errors++;
        if (it != _partials.end()) {
            _partials.erase(it);
        }
        return false;
    }
    Partial &p = it->second;
    p.t.payload.insert(p.t.payload.end(), f.data, f.data + n);
    p.toggle = !p.toggle;
    if (!end) {
        return false;
    }
    // Copied first, because erasing the entry destroys what p refers to.
    Transfer t = p.t;
    _partials.erase(it);
    const uint16_t crc = uint16_t(t.payload[0] | t.payload[1] << 8);
    t.payload.erase(t.payload.begin(), t.payload.begin() + 2);
    if (transfer_crc(signature, t.payload) != crc) {
        _errors++;
        return false;
    }
    out = t;
    return true;
}

} // namespace dronecan
} // namespace sim
