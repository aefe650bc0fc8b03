// SBUS decoding: frames from a port and from the pulse pin (inverted,
// not inverted, FastSBUS), the start-gap rule, failsafe and malformed
// frames.
#include "RCProtocolFixture.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Builds 25 bytes: the start byte 0x0F, 22 bytes for sixteen 11-bit channels, the flags and a
// closing zero.
std::vector<uint8_t> sbus_frame(const std::vector<uint16_t> &raw16, uint8_t flags)
{
    std::vector<uint8_t> f{0x0F};
    const std::vector<uint8_t> packed = pack11(raw16);
    append(f, packed);
    f.push_back(flags);
    f.push_back(0x00);
    return f;
}

// Sixteen different raw values from 200 to 1400, which map to 1000 to 1750 µs, so a channel in the
// wrong place is noticed.
std::vector<uint16_t> ramp_raw()
{
    std::vector<uint16_t> raw;
    for (uint16_t i = 0; i < 16; i++) {
        raw.push_back(uint16_t(200 + 80 * i));
    }
    return raw;
}

// µs the protocol gives a raw value: 875 µs at 0, 1000 µs per 1600 counts.
uint16_t sbus_us(uint16_t raw)
{
    // The cast drops the fraction: raw 1001 gives 1500.625 and is reported as 1500.
    return uint16_t(875.0 + double(raw) * 1000.0 / 1600.0);
}

} // namespace

TEST(SBUS, locks_on_the_third_frame_from_the_port_and_decodes_every_channel)
{
    FrontEnd fe;
    const std::vector<uint16_t> raw = ramp_raw();
    // Two good frames must not be enough; the lock comes with the third.
    for (int i = 0; i < 2; i++) {
        fe.bytes(sbus_frame(raw, 0), 100000, 7000);
        EXPECT_EQ(fe.rc.protocol_name(), nullptr);
    }
    fe.bytes(sbus_frame(raw, 0), 100000, 7000);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SBUS);
    // The lock remembers that its frames came as bytes and not as pulses, which the pulse pin test
    // checks the other way round.
    EXPECT_TRUE(fe.rc.locked_from_serial());
    EXPECT_TRUE(fe.rc.new_input());
    const std::vector<uint16_t> v = fe.values();
    ASSERT_EQ(v.size(), 16u);
    for (size_t i = 0; i < 16; i++) {
        EXPECT_EQ(v[i], sbus_us(raw[i])) << "channel " << i;
    }
}

TEST(SBUS, raw_limits_map_to_875_and_1875)
{
    FrontEnd fe;
    std::vector<uint16_t> raw(16, 1600);
    // One channel at 0 among others at 1600 checks both ends of the scale in a single frame.
    raw[5] = 0;
    for (int i = 0; i < 3; i++) {
        fe.bytes(sbus_frame(raw, 0), 100000, 7000);
    }
    const std::vector<uint16_t> v = fe.values();
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(v[0], 1875);
    EXPECT_EQ(v[5], 875);
}

TEST(SBUS, failsafe_flag_or_low_stick_counts_for_lock_but_not_as_input)
{
    struct Case {
        uint8_t flags;
        uint8_t low_channel;
        uint32_t options;
        bool input;
        const char *what;
    };
    // A low_channel of 99 lowers none. The lost-frame bit and a low channel 5 leave the input
    // valid, while a low channel 3 counts as failsafe even with no flag set.
    const Case cases[] = {
        {0x08, 99, 0, false, "failsafe flag bit 3"},
        {0x04, 99, 0, true, "lost-frame bit 2 alone is not failsafe"},
        {0x00, 2, 0, false, "channel 3 at raw 0 (875 us)"},
        {0x00, 4, 0, true, "channel 5 low does not count"},
        {0x08, 99, 1u << 2, true, "RC_OPTIONS bit 2 takes failsafe frames as input"},
    };
    for (const Case &c : cases) {
        FrontEnd fe;
        fe.svc.options = c.options;
        std::vector<uint16_t> raw(16, 1000);
        if (c.low_channel < 16) {
            raw[c.low_channel] = 0;
        }
        for (int i = 0; i < 3; i++) {
            fe.bytes(sbus_frame(raw, c.flags), 100000, 7000);
        }
        // Failsafe frames are still well formed, so they lock in each case.
        EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SBUS) << c.what;
        // The check uses a frame that arrives after the lock, so it shows how a locked receiver
        // treats failsafe.
        fe.bytes(sbus_frame(raw, c.flags), 100000, 7000);
        EXPECT_EQ(fe.rc.new_input(), c.input) << c.what;
    }
}

// A start byte counts only after a pause on the line. The leading zero uses up that pause, so the
// 0x0F bytes that follow directly are treated as data.
TEST(SBUS, a_start_byte_inside_the_stream_never_starts_a_frame)
{
    FrontEnd fe;
    std::vector<uint16_t> raw(16, 1000);
    std::vector<uint8_t> stream = sbus_frame(raw, 0);
    // A non-start byte after the gap, then frames without a gap: never decoded.
    std::vector<uint8_t> no_gap{0x00};
    for (int i = 0; i < 3; i++) {
        append(no_gap, stream);
    }
    fe.bytes(no_gap, 100000, 7000);
    EXPECT_EQ(fe.rc.protocol_name(), nullptr);
    // The frame count shows that no frame was decoded at all, not merely too few for a lock.
    EXPECT_EQ(fe.rc.backend(HK_RCProtocol::SBUS)->get_frame_count(), 0u);
}

TEST(SBUS, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bad;
    };
    std::vector<uint16_t> raw(16, 1000);
    const std::vector<uint8_t> good = sbus_frame(raw, 0);
    std::vector<uint8_t> wrong_start = good;
    wrong_start[0] = 0x0E;
    // Five of the 25 bytes are missing.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 20);
    // As long as a real frame, but without the 0x0F start byte.
    std::vector<uint8_t> garbage(25, 0x55);
    const Case cases[] = {
        {"wrong start byte", wrong_start},
        {"truncated frame", truncated},
        {"garbage", garbage},
    };
    for (const Case &c : cases) {
        FrontEnd fe;
        fe.svc.protocols = 1u << (HK_RCProtocol::SBUS + 1);
        for (int i = 0; i < 3; i++) {
            fe.bytes(good, 100000, 7000);
        }
        // Reading the input here clears it, so the next check depends on the bad frame alone.
        ASSERT_TRUE(fe.rc.new_input());
        fe.bytes(c.bad, 100000, 7000);
        EXPECT_FALSE(fe.rc.new_input()) << c.what;
        // The earlier frames held raw 1000, or 1500 µs, so 1875 proves that the new frame was
        // decoded and not an old value kept.
        std::vector<uint16_t> raw2(16, 1600);
        fe.bytes(sbus_frame(raw2, 0), 100000, 7000);
        EXPECT_TRUE(fe.rc.new_input()) << c.what;
        EXPECT_EQ(fe.values()[0], 1875) << c.what;
    }
}

TEST(SBUS, decodes_from_the_pulse_pin_in_each_variant)
{
    struct Case {
        uint32_t baud;
        bool inverted;
        HK_RCProtocol::rcprotocol_t expected;
    };
    // Baud rate and polarity alone decide the protocol, since the frame content is the same in all
    // three cases.
    const Case cases[] = {
        {100000, true, HK_RCProtocol::SBUS},
        {100000, false, HK_RCProtocol::SBUS_NI},
        {200000, true, HK_RCProtocol::FASTSBUS},
    };
    const std::vector<uint16_t> raw = ramp_raw();
    for (const Case &c : cases) {
        FrontEnd fe;
        // Frames 7 ms apart: each frame's last byte completes with the next edge.
        std::vector<uint8_t> bits;
        for (int i = 0; i < 5; i++) {
            // The idle time is given in bits, so it depends on the baud rate: 7 ms are 700 bits at
            // 100000 and 1400 at 200000.
            const unsigned idle_bits = unsigned(7000ULL * c.baud / 1000000ULL);
            const std::vector<uint8_t> b = serial_bits(sbus_frame(raw, 0), true, idle_bits);
            append(bits, b);
        }
        // The frames are joined into one bit stream before conversion, so the idle time between
        // them becomes part of the pulse widths.
        fe.pulses(line_pulses(bits, c.baud, c.inverted));
        EXPECT_EQ(fe.rc.protocol_detected(), c.expected) << c.baud << " inverted " << c.inverted;
        EXPECT_FALSE(fe.rc.locked_from_serial());
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), 16u);
        for (size_t i = 0; i < 16; i++) {
            EXPECT_EQ(v[i], sbus_us(raw[i]));
        }
    }
}

TEST(SBUS, frames_are_logged_as_protocol_2_with_option_bit_4)
{
    FrontEnd fe;
    // RC_OPTIONS bit 4 turns on the logging of raw frames.
    fe.svc.options = 1u << 4;
    fe.svc.protocols = 1u << (HK_RCProtocol::SBUS_NI + 1);
    std::vector<uint16_t> raw(16, 1000);
    fe.bytes(sbus_frame(raw, 0), 100000, 7000);
    // One frame is too few for a lock but already makes one record, so logging does not wait for
    // the lock.
    ASSERT_EQ(fe.svc.records.size(), 1u);
    EXPECT_EQ(fe.svc.records[0].protocol, 2);
    EXPECT_EQ(fe.svc.records[0].length, 25);
    // The low byte of the first word is the first byte of the frame, the start byte.
    EXPECT_EQ(fe.svc.records[0].words[0] & 0xFF, 0x0Fu);
}
