// A second, deliberately plain implementation of the DroneCAN wire rules,
// written from the protocol's description and not from our coders: a bit
// stream kept as one bit per element, float16 by double arithmetic, the
// CRCs bit by bit, and the frame layer (id layouts, tail byte, transfer
// CRC). The tests check our generated records and transport against it.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace RefWire {

// ----------------------------------------------------------- bit stream

class Writer {
public:
    // Appends an n-bit scalar: its little-endian bytes, the last partial
    // byte contributing its low bits, each byte's bits highest first.
    void put(uint64_t value, int n)
    {
        for (int byte = 0; byte * 8 < n; byte++) {
            const int width = n - byte * 8 >= 8 ? 8 : n - byte * 8;
            const unsigned v = unsigned((value >> (byte * 8)) & 0xFFU);
            for (int b = width - 1; b >= 0; b--) {
                bits.push_back(((v >> b) & 1U) != 0);
            }
        }
    }
    void put_signed(int64_t value, int n) { put(uint64_t(value) & mask(n), n); }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++) {
            if (bits[i]) {
                out[i / 8] = uint8_t(out[i / 8] | (0x80U >> (i % 8)));
            }
        }
        return out;
    }
    static uint64_t mask(int n) { return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1U; }

    std::vector<bool> bits;
};

class Reader {
public:
    explicit Reader(const std::vector<uint8_t> &data)
    {
        for (uint8_t byte : data) {
            for (int b = 7; b >= 0; b--) {
                bits.push_back(((byte >> b) & 1U) != 0);
            }
        }
    }
    uint64_t get(int n)
    {
        uint64_t value = 0;
        for (int byte = 0; byte * 8 < n; byte++) {
            const int width = n - byte * 8 >= 8 ? 8 : n - byte * 8;
            unsigned v = 0;
            for (int b = 0; b < width; b++) {
                if (pos >= bits.size()) {
                    failed = true;
                    return 0;
                }
                v = (v << 1) | (bits[pos++] ? 1U : 0U);
            }
            value |= uint64_t(v) << (byte * 8);
        }
        return value;
    }
    int64_t get_signed(int n)
    {
        const uint64_t raw = get(n);
        if (n < 64 && (raw >> (n - 1)) != 0) {
            return int64_t(raw) - (int64_t(1) << n);
        }
        return int64_t(raw);
    }
    void skip(size_t n)
    {
        failed = failed || pos + n > bits.size();
        pos = failed ? bits.size() : pos + n;
    }
    size_t left() const { return bits.size() - pos; }

    std::vector<bool> bits;
    size_t pos = 0;
    bool failed = false;
};

// --------------------------------------------------------------- float16

inline double f16_to_double(uint16_t h)
{
    const int sign = (h & 0x8000) != 0 ? -1 : 1;
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    if (e == 31) {
        return m != 0 ? NAN : sign * INFINITY;
    }
    if (e == 0) {
        return sign * ldexp(double(m), -24);
    }
    return sign * ldexp(double(1024 + m), e - 25);
}

// Nearest half (ties to even) of x; saturated casts keep finite values at
// the largest half.
inline uint16_t f16_from_double(double x, bool saturated)
{
    if (isnan(x)) {
        return 0x7E00;
    }
    const uint16_t sign = signbit(x) ? 0x8000 : 0;
    const double a = fabs(x);
    if (isinf(a)) {
        return uint16_t(sign | 0x7C00);
    }
    uint16_t mag;
    if (a < ldexp(1.0, -14)) {
        mag = uint16_t(nearbyint(a / ldexp(1.0, -24))); // may reach 1024: the smallest normal
    } else {
        int e;
        frexp(a, &e);           // a = f * 2^e, f in [0.5, 1)
        const int exp2 = e - 1; // a in [2^exp2, 2^(exp2+1))
        double m = nearbyint(a / ldexp(1.0, exp2 - 10));
        int ee = exp2;
        if (m >= 2048) {
            m = 1024;
            ee++;
        }
        if (ee > 15) {
            return uint16_t(sign | (saturated ? 0x7BFF : 0x7C00));
        }
        mag = uint16_t(((ee + 15) << 10) | (int(m) - 1024));
    }
    return uint16_t(sign | mag);
}

// ------------------------------------------------------------------ CRCs

inline uint16_t crc16(const std::vector<uint8_t> &data, uint16_t crc = 0xFFFF)
{
    for (uint8_t byte : data) {
        for (int b = 7; b >= 0; b--) {
            const bool in = ((byte >> b) & 1) != 0;
            const bool top = (crc & 0x8000) != 0;
            crc = uint16_t(crc << 1);
            if (in != top) {
                crc ^= 0x1021;
            }
        }
    }
    return crc;
}

inline uint16_t transfer_crc(uint64_t signature, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> all;
    for (int i = 0; i < 8; i++) {
        all.push_back(uint8_t(signature >> (8 * i)));
    }
    all.insert(all.end(), payload.begin(), payload.end());
    return crc16(all);
}

// ----------------------------------------------------------- frame layer

struct Frame {
    uint32_t id; // 29 bits
    std::vector<uint8_t> data;
};

inline uint32_t message_id(unsigned priority, unsigned type, unsigned source)
{
    return (priority << 24) | (type << 8) | source;
}

inline uint32_t service_id(unsigned priority, unsigned type, bool request, unsigned destination,
                           unsigned source)
{
    return (priority << 24) | (type << 16) | ((request ? 1U : 0U) << 15) | (destination << 8) |
           0x80U | source;
}

// The frames of one transfer with the given 29-bit id.
inline std::vector<Frame> frames_of(uint32_t id, unsigned transfer_id, uint64_t signature,
                                    const std::vector<uint8_t> &payload)
{
    std::vector<Frame> out;
    if (payload.size() <= 7) {
        Frame f{id, payload};
        f.data.push_back(uint8_t(0xC0 | transfer_id));
        out.push_back(f);
        return out;
    }
    const uint16_t crc = transfer_crc(signature, payload);
    std::vector<uint8_t> stream{uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
    stream.insert(stream.end(), payload.begin(), payload.end());
    bool toggle = false;
    for (size_t at = 0; at < stream.size(); at += 7) {
        Frame f{id, {}};
        const size_t end = at + 7 < stream.size() ? at + 7 : stream.size();
        f.data.assign(stream.begin() + long(at), stream.begin() + long(end));
        uint8_t tail = uint8_t(transfer_id | (toggle ? 0x20 : 0));
        if (at == 0) {
            tail |= 0x80;
        }
        if (end == stream.size()) {
            tail |= 0x40;
        }
        f.data.push_back(tail);
        out.push_back(f);
        toggle = !toggle;
    }
    return out;
}

// Reassembles frames of one transfer (in order) into its payload; false
// when the tail bytes or the CRC are wrong.
inline bool payload_of(const std::vector<Frame> &frames, uint64_t signature,
                       std::vector<uint8_t> &payload)
{
    payload.clear();
    if (frames.empty()) {
        return false;
    }
    const unsigned tid = frames[0].data.back() & 0x1F;
    for (size_t i = 0; i < frames.size(); i++) {
        const uint8_t tail = frames[i].data.back();
        const bool start = (tail & 0x80) != 0, end = (tail & 0x40) != 0,
                   toggle = (tail & 0x20) != 0;
        if (start != (i == 0) || end != (i + 1 == frames.size()) || toggle != (i % 2 == 1) ||
            (tail & 0x1F) != tid) {
            return false;
        }
        if (!end && frames[i].data.size() != 8) {
            return false;
        }
        payload.insert(payload.end(), frames[i].data.begin(), frames[i].data.end() - 1);
    }
    if (frames.size() == 1) {
        return true;
    }
    if (payload.size() < 2) {
        return false;
    }
    const uint16_t crc = uint16_t(payload[0] | (payload[1] << 8));
    payload.erase(payload.begin(), payload.begin() + 2);
    return crc == transfer_crc(signature, payload);
}

} // namespace RefWire
