#pragma once
// Test doubles for the RC protocol front end: a settable clock and
// settings, a serial port that records its configuration and what is
// written to it, and helpers that deliver bytes (with the gaps between
// them) or the level durations a receiver's line would produce.
//
// The line encoder here is written from the serial framing itself (start
// bit 0, data LSB first, even parity, stop bits 1), apart from SoftSerial.

#include "hal/Empty/Empty_UARTDriver.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace rctest {

class FakeServices : public HK_RCProtocolServices {
public:
    uint64_t now_us = 1000000; // start at 1 s so "never" differs from now
    uint32_t protocols = 1;
    uint32_t options = 0;
    std::vector<FrameRecord> records;
    struct Vtx {
        int8_t band;
        uint8_t channel;
        int16_t power_mw;
        bool pit;
    };
    std::vector<Vtx> vtx;
    std::vector<bool> pulse_enable_calls;

    uint32_t micros() override { return uint32_t(now_us); }
    uint64_t micros64() override { return now_us; }
    uint32_t millis() override { return uint32_t(now_us / 1000); }
    uint32_t rc_protocols() override { return protocols; }
    uint32_t rc_options() override { return options; }
    void log_frame(const FrameRecord &r) override { records.push_back(r); }
    void pulse_input_enable(bool e) override { pulse_enable_calls.push_back(e); }
    void set_vtx(int8_t band, uint8_t channel, int16_t power_mw, bool pit) override
    {
        vtx.push_back({band, channel, power_mw, pit});
    }
    [[noreturn]] void panic(const char *msg) override
    {
        fprintf(stderr, "panic: %s\n", msg);
        abort();
    }
};

// A port: bytes queued by the test are read back; its settings at each
// begin() are recorded; writes are kept.
class FakeUart : public Empty::UARTDriver {
public:
    struct Config {
        uint32_t baud;
        uint8_t parity;
        int stop_bits;
        bool inverted;
    };
    std::vector<Config> begins;
    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    uint64_t last_rx_us = 0;
    // How old the last received byte looks when a decoder asks, µs.
    uint32_t rx_age_us = 100;
    uint8_t parity = 0;
    int stop_bits = 1;
    uint32_t baud = 0;
    bool unbuffered = false;
    flow_control flow = FLOW_CONTROL_ENABLE;

    uint32_t txspace() override { return 1024; }
    bool is_initialized() override { return baud != 0; }
    void configure_parity(uint8_t v) override { parity = v; }
    void set_stop_bits(int n) override { stop_bits = n; }
    uint16_t options = 0;
    bool set_options(uint16_t o) override
    {
        options = o;
        return true;
    }
    uint16_t get_options() const override { return options; }
    uint32_t get_baud_rate() const override { return baud; }
    void set_flow_control(flow_control f) override { flow = f; }
    bool set_unbuffered_writes(bool on) override
    {
        unbuffered = on;
        return true;
    }
    uint64_t receive_time_constraint_us(uint16_t) override { return last_rx_us; }

protected:
    void _begin(uint32_t b, uint16_t, uint16_t) override
    {
        baud = b;
        begins.push_back({b, parity, stop_bits, (options & 1) != 0});
    }
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        tx.insert(tx.end(), buffer, buffer + size);
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        uint16_t n = 0;
        while (n < count && !rx.empty()) {
            buffer[n++] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    uint32_t _available() override { return uint32_t(rx.size()); }
};

// One front end over fake services.
struct FrontEnd {
    FakeServices svc;
    HK_RCProtocol rc{svc};
    FakeUart *port = nullptr; // when set, bytes() stamps its receive time
    FrontEnd() { rc.init(); }

    void advance_us(uint64_t us) { svc.now_us += us; }

    // Feeds bytes at baud, one byte time apart, after a gap of gap_us.
    void bytes(const std::vector<uint8_t> &b, uint32_t baud, uint64_t gap_us = 10000)
    {
        advance_us(gap_us);
        const uint64_t byte_us = 10000000ULL / baud + 1;
        for (uint8_t v : b) {
            if (port != nullptr) {
                port->last_rx_us = svc.now_us - port->rx_age_us;
            }
            rc.process_byte(v, baud);
            advance_us(byte_us);
        }
    }
    void pulses(const std::vector<std::pair<uint32_t, uint32_t>> &p)
    {
        for (const auto &w : p) {
            advance_us(uint64_t(w.first) + w.second);
            rc.process_pulse(w.first, w.second);
        }
    }
    std::vector<uint16_t> values()
    {
        std::vector<uint16_t> v(rc.num_channels());
        rc.read(v.data(), uint8_t(v.size()));
        return v;
    }
};

// Logical bits of a byte stream, with idle_bits of idle (1) before it.
inline std::vector<uint8_t> serial_bits(const std::vector<uint8_t> &bytes, bool even_parity_2stop,
                                        unsigned idle_bits)
{
    std::vector<uint8_t> bits(idle_bits, 1);
    for (uint8_t b : bytes) {
        bits.push_back(0);
        unsigned ones = 0;
        for (int i = 0; i < 8; i++) {
            const uint8_t bit = (b >> i) & 1;
            ones += bit;
            bits.push_back(bit);
        }
        if (even_parity_2stop) {
            bits.push_back(uint8_t(ones & 1));
            bits.push_back(1);
        }
        bits.push_back(1);
    }
    return bits;
}

// The (high, low) duration pairs a capture of the line would report for
// logical bits at baud; inverted swaps the levels. A trailing idle and one
// bit of the opposite level end the last run.
inline std::vector<std::pair<uint32_t, uint32_t>> line_pulses(std::vector<uint8_t> bits,
                                                              uint32_t baud, bool inverted)
{
    bits.insert(bits.end(), 40, 1);
    bits.push_back(0);
    bits.push_back(1);
    std::vector<std::pair<int, uint32_t>> runs; // level, bit count
    for (uint8_t b : bits) {
        const int level = inverted ? !b : b;
        if (!runs.empty() && runs.back().first == level) {
            runs.back().second++;
        } else {
            runs.push_back({level, 1});
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t i = runs.front().first == 1 ? 0 : 1;
    for (; i + 1 < runs.size(); i += 2) {
        const uint32_t high_us = uint32_t(uint64_t(runs[i].second) * 1000000ULL / baud);
        const uint32_t low_us = uint32_t(uint64_t(runs[i + 1].second) * 1000000ULL / baud);
        out.push_back({high_us, low_us});
    }
    return out;
}

// Appends tail to v byte by byte (vector::insert of a short vector trips a
// false array-bounds warning of the optimised build).
inline void append(std::vector<uint8_t> &v, const std::vector<uint8_t> &tail)
{
    v.reserve(v.size() + tail.size());
    for (uint8_t b : tail) {
        v.push_back(b);
    }
}

// 11-bit channels packed LSB first, as SBUS, FPort and CRSF carry them.
inline std::vector<uint8_t> pack11(const std::vector<uint16_t> &raw)
{
    std::vector<uint8_t> out((raw.size() * 11 + 7) / 8, 0);
    for (size_t ch = 0; ch < raw.size(); ch++) {
        for (int bit = 0; bit < 11; bit++) {
            if ((raw[ch] >> bit) & 1) {
                const size_t pos = ch * 11 + size_t(bit);
                out[pos / 8] = uint8_t(out[pos / 8] | (1u << (pos % 8)));
            }
        }
    }
    return out;
}

inline uint16_t xmodem(const std::vector<uint8_t> &d, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint32_t(d[i]) << 8;
        for (int k = 0; k < 8; k++) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
            crc &= 0xFFFF;
        }
    }
    return uint16_t(crc);
}

inline uint8_t crc8_msb(const uint8_t *d, size_t n, uint8_t poly)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= d[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ poly) : uint8_t(crc << 1);
        }
    }
    return crc;
}

// FrSky's checksum: 0xFF minus the byte sum folded with carries.
inline uint8_t frsky_checksum(const uint8_t *d, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum += d[i];
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return uint8_t(0xFF - sum);
}

} // namespace rctest
