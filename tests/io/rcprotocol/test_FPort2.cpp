// FPort2: the three control frame sizes, failsafe, malformed frames and
// the 0x1B poll answers.
#include "RCProtocolFixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Builds a control frame whose length byte counts the packed channels, flags and RSSI, but neither
// the 0xFF type nor the checksum. Channels take 11 bits each, so 8 of them give 11 + 2 = 13, 16
// give 22 + 2 = 24 and 24 give 33 + 2 = 35.
std::vector<uint8_t> fport2_control(size_t channels, uint16_t raw, uint8_t flags = 0,
                                    uint8_t rssi = 40)
{
    std::vector<uint8_t> f{uint8_t(channels == 8 ? 13 : channels == 16 ? 24 : 35), 0xFF};
    const std::vector<uint8_t> p = pack11(std::vector<uint16_t>(channels, raw));
    append(f, p);
    f.push_back(flags);
    f.push_back(rssi);
    // The sum starts after the length byte and must be added last, once flags and RSSI are in
    // place.
    f.push_back(frsky_checksum(&f[1], f.size() - 1));
    return f;
}

// Unlike in a control frame, the length of 8 here includes the type byte: type, prim, two bytes
// after it and four data bytes.
std::vector<uint8_t> fport2_downlink(uint8_t type, uint8_t prim)
{
    std::vector<uint8_t> f{0x08, type, prim, 0x00, 0x51, 1, 2, 3, 4};
    f.push_back(frsky_checksum(&f[1], f.size() - 1));
    return f;
}

} // namespace

TEST(FPort2, each_control_frame_size_locks_and_decodes)
{
    for (size_t channels : {8u, 16u, 24u}) {
        FrontEnd fe;
        for (int i = 0; i < 3; i++) {
            fe.bytes(fport2_control(channels, 1600), 115200, 9000);
        }
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::FPORT2) << channels;
        const std::vector<uint16_t> v = fe.values();
        // A 24-channel frame reports only 18 values, while the smaller sizes report as many as
        // they carry.
        ASSERT_EQ(v.size(), std::min<size_t>(channels, 18));
        // Raw 1600 gives 875 + 1600 x 1000 / 1600 = 1875 µs.
        EXPECT_EQ(v[0], 1875);
        EXPECT_EQ(fe.rc.get_RSSI(), 204); // 40 x 5.1
    }
}

TEST(FPort2, failsafe_flag_stops_input)
{
    FrontEnd fe;
    for (int i = 0; i < 3; i++) {
        // Flag bit 3 marks failsafe. The frames still count towards the lock but give no input.
        fe.bytes(fport2_control(16, 1000, 0x08), 115200, 9000);
    }
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::FPORT2);
    EXPECT_FALSE(fe.rc.new_input());
}

TEST(FPort2, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    std::vector<uint8_t> bad_sum = fport2_control(16, 1000);
    bad_sum.back() ^= 1;
    std::vector<uint8_t> bad_type = fport2_control(16, 1000);
    bad_type[1] = 0xFE;
    std::vector<uint8_t> truncated = fport2_control(16, 1000);
    // A 16-channel frame has 27 bytes, so the last seven are missing.
    truncated.resize(20);
    // 25 is none of the three control lengths 13, 24 and 35.
    std::vector<uint8_t> bad_len{25, 0xFF, 1, 2, 3, 4, 5};
    const std::vector<uint8_t> cases[] = {bad_sum, bad_type, truncated, bad_len};
    for (const std::vector<uint8_t> &bad : cases) {
        FrontEnd fe;
        for (int i = 0; i < 3; i++) {
            fe.bytes(fport2_control(16, 1000), 115200, 9000);
        }
        // This call also consumes the pending input, so the check after the bad frame sees only
        // what that frame did.
        ASSERT_TRUE(fe.rc.new_input());
        fe.bytes(bad, 115200, 9000);
        EXPECT_FALSE(fe.rc.new_input());
        // Raw 1600 differs from the 1000 sent before, so 1875 can come only from this frame.
        fe.bytes(fport2_control(16, 1600), 115200, 9000);
        EXPECT_TRUE(fe.rc.new_input());
        EXPECT_EQ(fe.values()[0], 1875);
    }
}

TEST(FPort2, polls_of_type_0x1b_are_answered_within_the_window)
{
    struct Case {
        uint8_t prim;
        uint32_t age_us;
        size_t bytes;
    };
    // Both prim values get an answer when the last byte is 100 µs old; at 2600 µs the poll stays
    // unanswered.
    const Case cases[] = {{0x00, 100, 10}, {0x10, 100, 10}, {0x10, 2600, 0}};
    for (const Case &c : cases) {
        FrontEnd fe;
        FakeUart uart;
        fe.rc.add_uart(&uart);
        fe.port = &uart;
        for (int i = 0; i < 3; i++) {
            fe.bytes(fport2_control(16, 1000), 115200, 9000);
        }
        uart.rx_age_us = c.age_us;
        fe.bytes(fport2_downlink(0x1B, c.prim), 115200, 3000);
        ASSERT_EQ(uart.tx.size(), c.bytes) << int(c.prim);
        if (c.bytes != 0) {
            EXPECT_EQ(uart.tx[0], 0x08);
            EXPECT_EQ(uart.tx[1], 0x1B);
            // The tenth byte is the checksum over the eight bytes after the length, as in the poll
            // itself.
            EXPECT_EQ(uart.tx[9], frsky_checksum(&uart.tx[1], 8));
        }
    }
}
