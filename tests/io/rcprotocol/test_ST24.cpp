// ST24: framing, CRC-8, both channel frame types, short frames.
#include "RCProtocolFixture.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace rctest;

namespace {

// type, then time (2), rssi, packet count, packed 12-bit pairs.
std::vector<uint8_t> st24_frame(uint8_t type, const std::vector<uint16_t> &raw,
                                int length_adjust = 0)
{
    std::vector<uint8_t> body{type, 0x12, 0x34, 200, 7};
    // Each pair of 12-bit values fills three bytes: 0 and 4095 become 00 0F FF. Values must stay
    // below 4096, and an odd one at the end would be left out.
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        body.push_back(uint8_t(raw[i] >> 4));
        body.push_back(uint8_t((raw[i] & 15) << 4 | raw[i + 1] >> 8));
        body.push_back(uint8_t(raw[i + 1]));
    }
    // The length counts the body and the CRC byte but not itself: 12 channels make 5 + 18 + 1 =
    // 24.
    std::vector<uint8_t> crc_part{uint8_t(body.size() + 1 + length_adjust)};
    append(crc_part, body);
    std::vector<uint8_t> f{0x55, 0x55};
    append(f, crc_part);
    // The CRC covers the length and the body; the two 0x55 bytes stay outside it.
    f.push_back(crc8_msb(crc_part.data(), crc_part.size(), 0x07));
    return f;
}

uint16_t st24_us(uint16_t raw)
{
    // Rounds to the nearest step before adding 999: 4095 gives trunc(1000.26) = 1000, so 1999 µs,
    // and 2048 gives 1499 µs.
    return uint16_t(std::trunc(raw * 1000.0 / 4096.0 + 0.5) + 999);
}

} // namespace

TEST(ST24, both_channel_frame_types)
{
    struct Case {
        uint8_t type;
        size_t channels;
    };
    const Case cases[] = {{0, 12}, {1, 18}};
    for (const Case &c : cases) {
        FrontEnd fe;
        std::vector<uint16_t> raw;
        // A type 1 frame is filled with 24 values although 18 channels are expected, so the last
        // six must not be reported.
        for (size_t i = 0; i < (c.type == 0 ? 12u : 24u); i++) {
            raw.push_back(uint16_t(i * 170));
        }
        raw[0] = 0;
        raw[1] = 4095;
        fe.bytes(st24_frame(c.type, raw), 115200);
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::ST24);
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), c.channels);
        EXPECT_EQ(v[0], 999);
        EXPECT_EQ(v[1], 1999);
        for (size_t i = 2; i < c.channels; i++) {
            EXPECT_EQ(v[i], st24_us(raw[i]));
        }
    }
}

TEST(ST24, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    const std::vector<uint16_t> raw(12, 2048);
    std::vector<uint8_t> bad_crc = st24_frame(0, raw);
    bad_crc.back() ^= 1;
    std::vector<uint8_t> long_len = st24_frame(0, raw);
    // The length claims 43 bytes more than the frame has. A decoder that simply waited for them
    // would swallow the whole 27-byte good frame that follows.
    long_len[2] = 67;
    // A type-0 frame whose length leaves out the last channel bytes.
    std::vector<uint8_t> short_frame = st24_frame(0, std::vector<uint16_t>(10, 100));
    // The CRC is right here, so the unknown type alone must lead to the rejection.
    std::vector<uint8_t> other_type = st24_frame(2, raw);
    const std::vector<uint8_t> cases[] = {bad_crc, long_len, short_frame, other_type};
    for (const std::vector<uint8_t> &bad : cases) {
        FrontEnd fe;
        fe.svc.protocols = 1u << (HK_RCProtocol::ST24 + 1);
        fe.bytes(bad, 115200);
        EXPECT_EQ(fe.rc.protocol_name(), nullptr);
        fe.bytes(st24_frame(0, raw), 115200);
        EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::ST24);
        EXPECT_EQ(fe.values()[0], st24_us(2048));
    }
}

TEST(ST24, a_short_frame_after_a_good_one_does_not_repeat_its_channels)
{
    FrontEnd fe;
    fe.svc.protocols = 1u << (HK_RCProtocol::ST24 + 1);
    fe.bytes(st24_frame(0, std::vector<uint16_t>(12, 2048)), 115200);
    ASSERT_TRUE(fe.rc.new_input());
    // The CRC is valid but there is data for two channels only. Reading all twelve would pick up
    // bytes left from the frame before it and report them as new input.
    fe.bytes(st24_frame(0, std::vector<uint16_t>(2, 100)), 115200);
    EXPECT_FALSE(fe.rc.new_input());
}
