// SoftSerial: bytes rebuilt from line durations in both framings, framing
// and parity errors, and long gaps.
#include "RCProtocolFixture.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Feeds line durations to SoftSerial and collects the bytes it reports. The tests first write the
// wanted bytes as bits, starting with idle bits, then turn the bits into pulse widths at the given
// baud rate. A pulse completes at most one byte, and b counts only when process_pulse returns
// true.
std::vector<uint8_t> decode_all(SoftSerial &ss,
                                const std::vector<std::pair<uint32_t, uint32_t>> &pulses)
{
    std::vector<uint8_t> out;
    for (const auto &p : pulses) {
        uint8_t b;
        if (ss.process_pulse(p.first, p.second, b)) {
            out.push_back(b);
        }
    }
    return out;
}

} // namespace

TEST(SoftSerial, rebuilds_bytes_in_both_framings)
{
    struct Case {
        uint32_t baud;
        SoftSerial::serial_config config;
        bool e2;
    };
    const Case cases[] = {
        {115200, SoftSerial::SERIAL_CONFIG_8N1, false},
        {100000, SoftSerial::SERIAL_CONFIG_8E2I, true},
        {200000, SoftSerial::SERIAL_CONFIG_8E2I, true},
    };
    // 0x00 and 0xFF give long runs without an edge, 0x55 and 0xAA an edge at every data bit, and
    // 0x01 and 0x80 show a reversed bit order.
    const std::vector<uint8_t> bytes{0x00, 0xFF, 0x55, 0xAA, 0x0F, 0xF0, 0x01, 0x80, 0x7E, 0x23};
    for (const Case &c : cases) {
        SoftSerial ss(c.baud, c.config);
        const auto pulses = line_pulses(serial_bits(bytes, c.e2, 30), c.baud, false);
        EXPECT_EQ(decode_all(ss, pulses), bytes) << c.baud;
    }
}

TEST(SoftSerial, a_parity_or_stop_bit_error_drops_the_byte)
{
    struct Case {
        const char *what;
        int flip_bit;
    };
    // Bit positions in the 12-bit 8E2 frame of the second byte.
    const Case cases[] = {
        {"parity bit wrong", 9},
        {"first stop bit low", 10},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bits = serial_bits({0x3C, 0x5A, 0x42}, true, 30);
        // Skips the 30 idle bits and the 12 bits of the first byte. The parity bit of 0x5A is
        // therefore bit 51, and its first stop bit is bit 52.
        bits[30 + 12 + size_t(c.flip_bit)] ^= 1;
        SoftSerial ss(100000, SoftSerial::SERIAL_CONFIG_8E2I);
        const std::vector<uint8_t> got = decode_all(ss, line_pulses(bits, 100000, false));
        EXPECT_EQ(std::count(got.begin(), got.end(), 0x5A), 0) << c.what;
        EXPECT_EQ(got.front(), 0x3C) << c.what;
    }
}

TEST(SoftSerial, zero_widths_reset_and_long_gaps_do_not_overflow)
{
    SoftSerial ss(200000, SoftSerial::SERIAL_CONFIG_8E2I);
    uint8_t b;
    // A zero width must not produce a byte, nor disturb the decoding of the byte that follows.
    EXPECT_FALSE(ss.process_pulse(0, 50, b));
    // 30 ms of idle at 200000 baud: (width + half bit) x baud needs 64 bits.
    std::vector<std::pair<uint32_t, uint32_t>> pulses =
        line_pulses(serial_bits({0xA5}, true, 2), 200000, false);
    // 30000 * 200000 is 6,000,000,000, above the 4,294,967,295 that 32 bits can hold.
    pulses.front().first = 30000;
    EXPECT_EQ(decode_all(ss, pulses), std::vector<uint8_t>{0xA5});
}
