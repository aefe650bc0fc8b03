// CRSF: packed and subset channels, link statistics and RSSI, resync on
// garbage, the partial-frame time-out and the baud rates taken.
#include "RCProtocolFixture.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace rctest;

namespace {

// The length byte counts the type, the payload and the CRC, but not the address or itself: 22
// bytes of packed channels give a length of 24 in a frame of 26 bytes.
std::vector<uint8_t> crsf_frame(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f{0xC8, uint8_t(payload.size() + 2), type};
    append(f, payload);
    // The CRC starts at the type byte, so the tests can change the address or length and leave it
    // matching. Before the push, size() - 2 is exactly type plus payload.
    f.push_back(crc8_msb(&f[2], f.size() - 2, 0xD5));
    return f;
}

std::vector<uint8_t> packed(const std::vector<uint16_t> &raw16)
{
    return crsf_frame(0x16, pack11(raw16));
}

uint16_t crsf_us(uint16_t raw)
{
    // Floors instead of rounding: raw 172 is 987.5 and gives 987, raw 992 gives 1500.
    return uint16_t(std::floor(raw * 0.625 + 880.0));
}

std::vector<uint16_t> ramp()
{
    std::vector<uint16_t> r;
    for (uint16_t i = 0; i < 16; i++) {
        // Runs from 172 to 1807, which fits 11 bits, and differs on each channel so that a swapped
        // or shifted one shows.
        r.push_back(uint16_t(172 + 109 * i));
    }
    return r;
}

// Subset frame: first channel, resolution code, values packed LSB first.
std::vector<uint8_t> subset(uint8_t first, uint8_t res, const std::vector<uint16_t> &raw)
{
    const unsigned bits = 10u + res;
    // The first channel sits in the low five bits and the resolution code above it: channel 16
    // with code 3 gives 0x70.
    std::vector<uint8_t> p{uint8_t(first | res << 5)};
    // Rounds up to whole bytes: two 13-bit values are 26 bits and take 4 bytes.
    std::vector<uint8_t> data((raw.size() * bits + 7) / 8, 0);
    for (size_t n = 0; n < raw.size(); n++) {
        for (unsigned b = 0; b < bits; b++) {
            if ((raw[n] >> b) & 1) {
                const size_t pos = n * bits + b;
                data[pos / 8] = uint8_t(data[pos / 8] | 1u << (pos % 8));
            }
        }
    }
    append(p, data);
    return crsf_frame(0x17, p);
}

} // namespace

TEST(CRSF, locks_after_three_frames_at_each_rate_and_reports_18_channels)
{
    for (uint32_t baud : {416666u, 1000000u, 2000000u}) {
        FrontEnd fe;
        for (int i = 0; i < 3; i++) {
            fe.bytes(packed(ramp()), baud, 4000);
        }
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::CRSF) << baud;
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), 18u);
        for (size_t i = 0; i < 16; i++) {
            EXPECT_EQ(v[i], crsf_us(ramp()[i]));
        }
        EXPECT_EQ(v[16], 0); // no subset frame yet
        EXPECT_EQ(v[17], 0);
    }
    FrontEnd other;
    for (int i = 0; i < 3; i++) {
        other.bytes(packed(ramp()), 115200, 4000);
    }
    EXPECT_NE(other.rc.protocol_detected(), HK_RCProtocol::CRSF);
}

TEST(CRSF, subset_frames_fill_channels_17_and_18)
{
    struct Case {
        uint8_t res;
        uint16_t raw;
        uint16_t expected;
    };
    // µs = raw x scale + 988, scale 1, 1/2, 1/4, 1/8
    const Case cases[] = {{0, 500, 1488}, {1, 1001, 1488}, {2, 2003, 1488}, {3, 8191, 2011}};
    for (const Case &c : cases) {
        FrontEnd fe;
        // Protocol n has bit n + 1 in this mask, so this is CRSF's bit alone.
        fe.svc.protocols = 1u << (HK_RCProtocol::CRSF + 1);
        // Goes out before the front end has locked, so its two values must also outlast the three
        // packed frames that follow.
        fe.bytes(subset(16, c.res, {c.raw, c.raw}), 416666, 4000);
        for (int i = 0; i < 3; i++) {
            fe.bytes(packed(ramp()), 416666, 4000);
        }
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), 18u);
        EXPECT_EQ(v[16], c.expected) << int(c.res);
        EXPECT_EQ(v[17], c.expected) << int(c.res);
    }
}

TEST(CRSF, rssi_and_link_quality_from_link_statistics)
{
    struct Case {
        uint8_t rssi1;
        uint8_t rssi2;
        uint8_t lq;
        uint8_t antenna;
        uint32_t options;
        int16_t rssi;
    };
    const Case cases[] = {
        {49, 0, 100, 0, 0, 255},       {50, 0, 100, 0, 0, 255},
        {85, 0, 100, 0, 0, 128}, // (1 - 35/70) x 255 = 127.5
        {120, 0, 100, 0, 0, 0},        {121, 0, 100, 0, 0, 0},
        {120, 50, 90, 1, 0, 255},      // second antenna active
        {90, 0, 80, 0, 1u << 11, 200}, // link quality x 2.5
    };
    // Raw 50 and below give full scale and 120 and above give 0. With antenna 1 the second
    // reading, 50, counts and the first, 120, does not. With option bit 11 the quality of 80 gives
    // 200.
    for (const Case &c : cases) {
        FrontEnd fe;
        fe.svc.options = c.options;
        fe.rc.new_input(); // takes the option
        // Statistics come before the frames that lock, so RSSI and link quality must be kept until
        // the lock.
        fe.bytes(crsf_frame(0x14, {c.rssi1, c.rssi2, c.lq, 10, c.antenna, 2, 0, 20, 90, 5}), 416666,
                 4000);
        for (int i = 0; i < 3; i++) {
            fe.bytes(packed(ramp()), 416666, 4000);
        }
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::CRSF);
        EXPECT_EQ(fe.rc.get_RSSI(), c.rssi) << int(c.rssi1);
        EXPECT_EQ(fe.rc.get_rx_link_quality(), c.lq);
    }
}

TEST(CRSF, garbage_then_a_frame_decodes_in_the_same_byte)
{
    FrontEnd fe;
    fe.svc.protocols = 1u << (HK_RCProtocol::CRSF + 1);
    // Two good frames leave the lock one frame short.
    for (int i = 0; i < 2; i++) {
        fe.bytes(packed(ramp()), 416666, 4000);
    }
    // The garbage holds a false start: 0xC8 followed by 0x99, which would be a length of 153.
    std::vector<uint8_t> stream{0x11, 0xC8, 0x99, 0x22};
    const std::vector<uint8_t> f = packed(ramp());
    append(stream, f);
    fe.bytes(std::vector<uint8_t>(stream.begin(), stream.end() - 1), 416666, 4000);
    EXPECT_EQ(fe.rc.protocol_name(), nullptr);
    // With no gap before it, this byte alone completes the third good frame; the null name above
    // shows the lock did not come earlier.
    fe.bytes({stream.back()}, 416666, 0);
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::CRSF);
}

TEST(CRSF, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    std::vector<uint8_t> bad_crc = packed(ramp());
    bad_crc.back() ^= 0x40;
    std::vector<uint8_t> bad_len = packed(ramp());
    // Claims 63 bytes where 24 follow.
    bad_len[1] = 63;
    std::vector<uint8_t> bad_addr = packed(ramp());
    bad_addr[0] = 0xEA;
    std::vector<uint8_t> truncated = packed(ramp());
    truncated.resize(12);
    const std::vector<uint8_t> cases[] = {bad_crc, bad_len, bad_addr, truncated};
    for (const std::vector<uint8_t> &bad : cases) {
        FrontEnd fe;
        fe.svc.protocols = 1u << (HK_RCProtocol::CRSF + 1);
        for (int i = 0; i < 3; i++) {
            fe.bytes(packed(ramp()), 416666, 4000);
        }
        // Takes the input of the good frames, so that a later true can only come from a newer
        // frame.
        ASSERT_TRUE(fe.rc.new_input());
        fe.bytes(bad, 416666, 4000);
        // A truncated frame is dropped by the 50 ms partial time-out.
        fe.advance_us(51000);
        EXPECT_FALSE(fe.rc.new_input());
        fe.bytes(packed(ramp()), 416666, 4000);
        EXPECT_TRUE(fe.rc.new_input());
    }
}
