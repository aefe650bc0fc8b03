// SRXL v1, v2 and v5: lengths, CRC, the 8 ms start gap and v5's tagged words.
#include "RCProtocolFixture.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Builds SRXL frames byte by byte, plays them into a FrontEnd and compares the reported channels
// with µs values worked out here separately. Both frame builders end in with_crc, which appends
// the CRC of everything before it, high byte first, so a frame is valid until a test damages it.
// The last argument of fe.bytes is the idle time in µs before the bytes: 9000 is long enough to
// start a frame and 7000 is not.
std::vector<uint8_t> with_crc(std::vector<uint8_t> f)
{
    const uint16_t crc = xmodem(f, f.size());
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

std::vector<uint8_t> srxl_v12(uint8_t header, const std::vector<uint16_t> &raw12)
{
    std::vector<uint8_t> f{header};
    for (uint16_t w : raw12) {
        f.push_back(uint8_t(w >> 8));
        f.push_back(uint8_t(w));
    }
    return with_crc(f);
}

std::vector<uint8_t> srxl_v5(uint8_t flags, const std::vector<uint16_t> &words)
{
    std::vector<uint8_t> f{0xA5, flags};
    for (uint16_t w : words) {
        f.push_back(uint8_t(w >> 8));
        f.push_back(uint8_t(w));
    }
    return with_crc(f);
}

// 12-bit counts to µs: 800 µs at 0, 1400 µs across the range.
uint16_t v12_us(uint16_t raw)
{
    return uint16_t(800 + (raw * 1400) / 4096);
}

uint16_t v5_us(int raw)
{
    // Integer division truncates toward zero: raw 2000 gives 976 * 500 / 876 = 557, so 2057 µs,
    // and raw 0 gives -584, so 916 µs.
    return uint16_t(int((raw - 1024) * 500 / 876) + 1500);
}

} // namespace

TEST(SRXL, versions_1_and_2)
{
    struct Case {
        uint8_t header;
        size_t channels;
    };
    const Case cases[] = {{0xA1, 12}, {0xA2, 16}};
    for (const Case &c : cases) {
        FrontEnd fe;
        std::vector<uint16_t> raw;
        for (size_t i = 0; i < c.channels; i++) {
            // The largest count, 15 * 250 = 3750, still fits 12 bits, so the 0x1000 tag never
            // overlaps the value.
            raw.push_back(uint16_t(0x1000 | (i * 250))); // upper nibble is ignored
        }
        fe.bytes(srxl_v12(c.header, raw), 115200, 9000);
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SRXL);
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), c.channels);
        for (size_t i = 0; i < c.channels; i++) {
            EXPECT_EQ(v[i], v12_us(uint16_t(i * 250)));
        }
    }
}

TEST(SRXL, version_5_words_and_failsafe)
{
    FrontEnd fe;
    // channel 0 raw 1024, channel 3 raw 2000, channel 14 (raw 0: 916 us),
    // channel 12 with sub-channel 1 (channel 11, raw 100 << 2), one skipped word
    const std::vector<uint16_t> words{
        0 << 11 | 1024, 3 << 11 | 2000, 14 << 11 | 5, 12 << 11 | 1 << 9 | 100,
        0x8000,         0x8000,         0x8000};
    fe.bytes(srxl_v5(0x02, words), 115200, 9000);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SRXL);
    EXPECT_TRUE(fe.rc.new_input());
    const std::vector<uint16_t> v = fe.values();
    // The highest channel number received sets the count: channel 14 makes 15 values.
    ASSERT_EQ(v.size(), 15u);
    EXPECT_EQ(v[0], 1500);
    EXPECT_EQ(v[3], v5_us(2000));
    EXPECT_EQ(v[14], 916);
    EXPECT_EQ(v[11], v5_us(400));
    fe.bytes(srxl_v5(0x00, words), 115200, 9000);
    EXPECT_FALSE(fe.rc.new_input()); // byte 1 bit 1 clear: failsafe
}

TEST(SRXL, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    const std::vector<uint16_t> raw(12, 2048);
    std::vector<uint8_t> bad_crc = srxl_v12(0xA1, raw);
    // Byte 5 is the high byte of the third channel; the CRC still belongs to the undamaged frame.
    bad_crc[5] ^= 1;
    // The CRC is computed over 0xA3 and matches, so the header alone must cause the rejection.
    std::vector<uint8_t> bad_header = srxl_v12(0xA3, raw);
    std::vector<uint8_t> truncated = srxl_v12(0xA1, raw);
    // A 12-channel frame is 1 + 24 + 2 = 27 bytes, so this one stops in the middle of its tenth
    // word.
    truncated.resize(20);
    const std::vector<uint8_t> cases[] = {bad_crc, bad_header, truncated};
    for (const std::vector<uint8_t> &bad : cases) {
        FrontEnd fe;
        // Protocol n has bit n + 1 in this mask, so SRXL is the sole protocol enabled.
        fe.svc.protocols = 1u << (HK_RCProtocol::SRXL + 1);
        fe.bytes(bad, 115200, 9000);
        EXPECT_EQ(fe.rc.protocol_name(), nullptr);
        fe.bytes(srxl_v12(0xA1, raw), 115200, 9000);
        EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SRXL);
    }
}

TEST(SRXL, a_frame_needs_an_8_ms_gap_before_it)
{
    FrontEnd fe;
    fe.svc.protocols = 1u << (HK_RCProtocol::SRXL + 1);
    // A stray byte first, so that the frame's 7 ms gap is measured from earlier traffic.
    fe.bytes({0x00}, 115200, 9000);
    fe.bytes(srxl_v12(0xA1, std::vector<uint16_t>(12, 2048)), 115200, 7000);
    EXPECT_EQ(fe.rc.protocol_name(), nullptr);
}
