// SUMD: header, status, length, CRC, channel order and the frame time-out.
#include "RCProtocolFixture.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Encodes stick positions as SUMD frames and checks what the FrontEnd makes of them: channel
// order, the effect of the status byte, and recovery after bad frames. sumd_frame computes the CRC
// over whatever status and channel count it is given, so a frame with an odd status or too few
// channels is still well formed and is judged on that one point.
std::vector<uint8_t> sumd_frame(const std::vector<uint16_t> &us, uint8_t status = 0x01)
{
    std::vector<uint8_t> f{0xA8, status, uint8_t(us.size())};
    for (uint16_t v : us) {
        // Channels are sent in eighths of a µs: 1500 µs becomes 12000, or 0x2EE0.
        const uint16_t eighths = uint16_t(v * 8);
        f.push_back(uint8_t(eighths >> 8));
        f.push_back(uint8_t(eighths));
    }
    const uint16_t crc = xmodem(f, f.size());
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

// The values all differ, so any change in channel order shows.
const std::vector<uint16_t> STICKS{1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800};

} // namespace

TEST(SUMD, decodes_with_throttle_moved_to_the_third_channel)
{
    FrontEnd fe;
    fe.bytes(sumd_frame(STICKS), 115200);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SUMD);
    EXPECT_EQ(fe.values(), (std::vector<uint16_t>{1200, 1300, 1100, 1400, 1500, 1600, 1700, 1800}));
}

TEST(SUMD, status_decides_validity)
{
    struct Case {
        uint8_t status;
        bool locks;
        bool input;
    };
    // 0x81 still identifies the protocol but gives no usable input; 0x00 does neither.
    const Case cases[] = {{0x01, true, true}, {0x81, true, false}, {0x00, false, false}};
    for (const Case &c : cases) {
        FrontEnd fe;
        fe.bytes(sumd_frame(STICKS, c.status), 115200);
        EXPECT_EQ(fe.rc.protocol_detected() == HK_RCProtocol::SUMD, c.locks) << int(c.status);
        EXPECT_EQ(fe.rc.new_input(), c.input) << int(c.status);
    }
}

TEST(SUMD, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    std::vector<uint8_t> bad_crc = sumd_frame(STICKS);
    bad_crc.back() ^= 0x10;
    std::vector<uint8_t> bad_length = sumd_frame(STICKS);
    // The frame holds 8 channels, so a count of 33 promises 50 bytes more than it has.
    bad_length[2] = 33;
    std::vector<uint8_t> one_channel = sumd_frame({1500});
    const std::vector<uint8_t> cases[] = {bad_crc, bad_length, one_channel};
    for (const std::vector<uint8_t> &bad : cases) {
        FrontEnd fe;
        fe.bytes(bad, 115200);
        EXPECT_EQ(fe.rc.protocol_name(), nullptr);
        fe.bytes(sumd_frame(STICKS), 115200);
        EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SUMD);
    }
}

TEST(SUMD, a_frame_must_complete_within_5_ms_of_its_header)
{
    FrontEnd fe;
    const std::vector<uint8_t> f = sumd_frame(STICKS);
    fe.bytes(std::vector<uint8_t>(f.begin(), f.begin() + 10), 115200);
    // The split leaves 10 bytes before the pause and 11 after it. The 5 ms pause plus the byte
    // times puts the end of the frame past the limit.
    fe.bytes(std::vector<uint8_t>(f.begin() + 10, f.end()), 115200, 5000);
    EXPECT_EQ(fe.rc.protocol_name(), nullptr);
}
