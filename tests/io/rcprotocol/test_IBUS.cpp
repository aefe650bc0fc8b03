// IBUS: 32-byte frames, checksum, command byte and failsafe nibbles.
#include "RCProtocolFixture.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Builds a frame from at least fourteen channel values. Bytes 3 and 9 are the high bytes of the
// first and fourth channels; values below 4096 leave their upper four bits free for the failsafe
// nibbles.
std::vector<uint8_t> ibus_frame(const std::vector<uint16_t> &us, uint8_t nibble3 = 0,
                                uint8_t nibble9 = 0)
{
    std::vector<uint8_t> f{0x20, 0x40};
    for (size_t i = 0; i < 14; i++) {
        f.push_back(uint8_t(us[i]));
        f.push_back(uint8_t(us[i] >> 8));
    }
    // The nibbles go in before the sum is taken, so a failsafe frame still has a valid checksum.
    f[3] = uint8_t(f[3] | nibble3 << 4);
    f[9] = uint8_t(f[9] | nibble9 << 4);
    unsigned sum = 0;
    for (size_t i = 0; i < 30; i++) {
        sum += f[i];
    }
    const uint16_t check = uint16_t(0xFFFF - sum);
    f.push_back(uint8_t(check));
    f.push_back(uint8_t(check >> 8));
    return f;
}

std::vector<uint16_t> sticks()
{
    std::vector<uint16_t> v;
    for (uint16_t i = 0; i < 14; i++) {
        // The values run from 1000 to 1910 in steps of 70, so a swapped channel would show.
        v.push_back(uint16_t(1000 + 70 * i));
    }
    return v;
}

} // namespace

TEST(IBUS, locks_on_the_first_frame_and_decodes_fourteen_channels)
{
    FrontEnd fe;
    fe.bytes(ibus_frame(sticks()), 115200);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
    EXPECT_TRUE(fe.rc.new_input());
    EXPECT_EQ(fe.values(), sticks());
}

TEST(IBUS, failsafe_nibbles)
{
    struct Case {
        uint8_t n3;
        uint8_t n9;
        bool input;
    };
    // Either nibble alone is enough to withhold input, but the frame still counts for the lock.
    const Case cases[] = {{0, 0, true}, {1, 0, false}, {0, 8, false}};
    for (const Case &c : cases) {
        FrontEnd fe;
        fe.bytes(ibus_frame(sticks(), c.n3, c.n9), 115200);
        EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
        EXPECT_EQ(fe.rc.new_input(), c.input) << int(c.n3) << " " << int(c.n9);
    }
}

TEST(IBUS, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    std::vector<uint8_t> bad_sum = ibus_frame(sticks());
    bad_sum[31] ^= 1;
    std::vector<uint8_t> bad_command = ibus_frame(sticks());
    bad_command[1] = 0x41;
    // The command byte went up by one, so the checksum must go down by one.
    bad_command[30] = uint8_t(bad_command[30] - 1); // checksum still right
    std::vector<uint8_t> truncated = ibus_frame(sticks());
    // Only 20 of the 32 bytes are sent.
    truncated.resize(20);
    const std::vector<uint8_t> cases[] = {bad_sum, bad_command, truncated};
    for (const std::vector<uint8_t> &bad : cases) {
        FrontEnd fe;
        fe.bytes(bad, 115200);
        EXPECT_EQ(fe.rc.protocol_name(), nullptr);
        std::vector<uint16_t> v = sticks();
        // 1999 is not among the stick values, so it can come only from the frame after the bad
        // one.
        v[0] = 1999;
        fe.bytes(ibus_frame(v), 115200);
        EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
        EXPECT_EQ(fe.values()[0], 1999);
    }
}
