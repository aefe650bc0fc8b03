#pragma once
// Shared harness of the RC decoder fuzz targets. Input goes through the
// front end with only the decoder under test enabled, so detection and
// locking run too. After every input the harness traps when more than 18
// channels are reported, or a reported value lies outside what the
// protocol can produce.
//
// Input layout: two bytes of RC_OPTIONS bits, a mode byte (bit 0: pulses
// instead of bytes, for decoders that take both), then either
//   bytes:  chunks of [gap code][count n][n data bytes]; the gap before a
//           chunk is gap code x 100 µs, bytes within it one byte time apart;
//   pulses: pairs of little-endian 16-bit widths (high µs, low µs).

#include "hal/HK_HAL_System.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocolServices.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace rc_fuzz {

class Services : public HK_RCProtocolServices {
public:
    uint64_t now_us = 1000000;
    uint32_t protocols = 1;
    uint32_t options = 0;
    uint32_t micros() override { return uint32_t(now_us); }
    uint32_t millis() override { return uint32_t(now_us / 1000); }
    uint32_t rc_protocols() override { return protocols; }
    uint32_t rc_options() override { return options; }
    [[noreturn]] void panic(const char *) override { abort(); }
};

// What a protocol's decoder can report: lo..hi µs, and 0 for channels it
// has not yet been sent when zero_allowed.
struct Range {
    uint16_t lo;
    uint16_t hi;
    bool zero_allowed;
};

inline void check(HK_RCProtocol &rc, const Range &r)
{
    const uint8_t n = rc.num_channels();
    if (n > 18) {
        __builtin_trap();
    }
    uint16_t v[18];
    rc.read(v, n);
    for (uint8_t i = 0; i < n; i++) {
        if ((v[i] < r.lo || v[i] > r.hi) && !(r.zero_allowed && v[i] == 0)) {
            __builtin_trap();
        }
    }
}

inline void run_bytes(Services &svc, HK_RCProtocol &rc, uint32_t baud, const Range &r,
                      const uint8_t *data, size_t size)
{
    const uint64_t byte_us = 10000000ULL / baud + 1;
    size_t i = 0;
    while (i + 2 <= size) {
        svc.now_us += uint64_t(data[i]) * 100;
        size_t n = data[i + 1];
        i += 2;
        for (; n > 0 && i < size; n--, i++) {
            rc.process_byte(data[i], baud);
            svc.now_us += byte_us;
            check(rc, r);
        }
        (void)rc.new_input();
        check(rc, r);
    }
}

inline void run_pulses(Services &svc, HK_RCProtocol &rc, const Range &r, const uint8_t *data,
                       size_t size)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t high = uint32_t(data[i] | data[i + 1] << 8);
        const uint32_t low = uint32_t(data[i + 2] | data[i + 3] << 8);
        svc.now_us += uint64_t(high) + low;
        rc.process_pulse(high, low);
        check(rc, r);
        (void)rc.new_input();
    }
}

// Runs one input for protocol p: bytes at baud when baud is non-zero,
// pulses when the mode byte asks and pulses_too is set.
inline void run(HK_RCProtocol::rcprotocol_t p, uint32_t baud, bool pulses_too, const Range &r,
                const uint8_t *data, size_t size)
{
    if (size < 3) {
        return;
    }
    Services svc;
    svc.options = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    svc.protocols = 1u << (p + 1);
    const bool pulses = baud == 0 || (pulses_too && (data[2] & 1) != 0);
    HK_RCProtocol rc(svc);
    rc.init();
    if (pulses) {
        run_pulses(svc, rc, r, data + 3, size - 3);
    } else {
        run_bytes(svc, rc, baud, r, data + 3, size - 3);
    }
}

} // namespace rc_fuzz
