// FPort: stuffed control frames, failsafe and RSSI, downlink polls and the
// replies with their stuffing, padding byte and answer pattern.
#include "RCProtocolFixture.hpp"
#include "io/rcprotocol/HK_RCProtocol_FPort.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Unstuffed body (length .. data), checksum appended, stuffed, in 0x7E.
std::vector<uint8_t> fport_wrap(std::vector<uint8_t> body)
{
    // Summed over the unstuffed bytes and appended before the loop, so a checksum of 0x7E or 0x7D
    // is stuffed like the rest.
    body.push_back(frsky_checksum(body.data(), body.size()));
    std::vector<uint8_t> f{0x7E};
    for (uint8_t b : body) {
        if (b == 0x7E || b == 0x7D) {
            f.push_back(0x7D);
            // 0x7E becomes 0x7D 0x5E and 0x7D becomes 0x7D 0x5D, so 0x7E stands in a frame only at
            // its two ends.
            f.push_back(uint8_t(b ^ 0x20));
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0x7E);
    return f;
}

std::vector<uint8_t> fport_control(const std::vector<uint16_t> &raw, uint8_t flags, uint8_t rssi)
{
    // The length 0x19 is 25: the type byte, 22 bytes of channels, the flags and the RSSI. The
    // checksum is not counted.
    std::vector<uint8_t> body{0x19, 0x00};
    const std::vector<uint8_t> p = pack11(raw);
    append(body, p);
    body.push_back(flags);
    body.push_back(rssi);
    return fport_wrap(body);
}

std::vector<uint8_t> fport_poll(uint8_t prim)
{
    // The length 8 covers the type 0x01, prim, a two-byte id and four data bytes.
    return fport_wrap({0x08, 0x01, prim, 0x10, 0x20, 1, 2, 3, 4});
}

// A front end that has a serial port and has taken three good control frames, which is enough to
// lock FPort. Replies then collect in uart.tx.
struct Locked : FrontEnd {
    FakeUart uart;
    explicit Locked(uint32_t options = 0)
    {
        // Set before the port is added and before any byte arrives, so the decoder has the options
        // from its first frame.
        svc.options = options;
        rc.add_uart(&uart);
        // Makes bytes() stamp the receive time on the port; the reply window is judged by that
        // time.
        port = &uart;
        for (int i = 0; i < 3; i++) {
            bytes(fport_control(std::vector<uint16_t>(16, 1000), 0, 50), 115200, 9000);
        }
    }
};

struct FakeFrSky : HK_FrSkyTelemetrySource {
    // The data holds both bytes that need stuffing; sent low byte first it is 01 00 7D 7E.
    Packet next{0x10, 0x5100, 0x7E7D0001};
    std::vector<uint8_t> uplink;
    bool get_telem_data(Packet &p) override
    {
        p = next;
        return true;
    }
    // Keeps prim only, which is enough to tell which polls were passed on.
    void set_telem_data(uint8_t prim, uint16_t, uint32_t) override { uplink.push_back(prim); }
};

} // namespace

TEST(FPort, control_frames_lock_after_three_and_decode)
{
    Locked fe;
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::FPORT);
    const std::vector<uint16_t> v = fe.values();
    ASSERT_EQ(v.size(), 16u);
    // 875 + 1000 x 1000 / 1600 = 1500.
    EXPECT_EQ(v[0], 1500);
    EXPECT_EQ(fe.rc.get_RSSI(), 255); // 50 x 5.1, capped
}

TEST(FPort, failsafe_flag_and_rssi)
{
    struct Case {
        uint8_t flags;
        uint8_t rssi;
        bool input;
        int16_t expected_rssi;
    };
    // Flag 0x08 stops input while RSSI is still updated (20 x 5.1 = 102); flag 0x04 does not stop
    // it.
    const Case cases[] = {{0x00, 20, true, 102}, {0x08, 20, false, 102}, {0x04, 0, true, 0}};
    for (const Case &c : cases) {
        Locked fe;
        (void)fe.rc.new_input();
        fe.bytes(fport_control(std::vector<uint16_t>(16, 1000), c.flags, c.rssi), 115200, 9000);
        EXPECT_EQ(fe.rc.new_input(), c.input) << int(c.flags);
        EXPECT_EQ(fe.rc.get_RSSI(), c.expected_rssi);
    }
}

TEST(FPort, a_stuffed_byte_in_the_channels_decodes)
{
    FrontEnd fe;
    std::vector<uint16_t> raw(16, 1000);
    raw[0] = 0x7E; // the first data byte is 0x7E and goes stuffed
    for (int i = 0; i < 3; i++) {
        fe.bytes(fport_control(raw, 0, 50), 115200, 9000);
    }
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::FPORT);
    // Integer division drops the fraction: 78.75 becomes 78, so 953.
    EXPECT_EQ(fe.values()[0], 875 + 0x7E * 1000 / 1600);
}

TEST(FPort, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    std::vector<uint8_t> bad_sum = fport_control(std::vector<uint16_t>(16, 1600), 0, 50);
    // The byte before the closing 0x7E is the checksum.
    bad_sum[bad_sum.size() - 2] ^= 1;
    // This and the next frame carry a correct checksum, so the wrong pairing of length and type
    // must be what rejects them.
    std::vector<uint8_t> bad_type = fport_wrap({0x19, 0x01});
    std::vector<uint8_t> bad_len = fport_wrap({0x18, 0x00, 1, 2, 3});
    std::vector<uint8_t> truncated = fport_control(std::vector<uint16_t>(16, 1600), 0, 50);
    // Cut after 15 bytes, with no closing 0x7E; the next frame must still be found after it.
    truncated.resize(15);
    const std::vector<uint8_t> cases[] = {bad_sum, bad_type, bad_len, truncated};
    for (const std::vector<uint8_t> &bad : cases) {
        Locked fe;
        (void)fe.rc.new_input();
        fe.bytes(bad, 115200, 9000);
        EXPECT_FALSE(fe.rc.new_input());
        fe.bytes(fport_control(std::vector<uint16_t>(16, 1600), 0, 50), 115200, 9000);
        EXPECT_TRUE(fe.rc.new_input());
        // Raw 1600 gives 1875, while the locking frames gave 1500, so the value must come from the
        // new frame.
        EXPECT_EQ(fe.values()[0], 1875);
    }
}

TEST(FPort, null_polls_without_data_polls_answer_twice_in_three)
{
    Locked fe;
    std::vector<size_t> sizes;
    for (int i = 0; i < 6; i++) {
        const size_t before = fe.uart.tx.size();
        fe.bytes(fport_poll(0x00), 115200, 3000);
        // Bytes written for this poll alone; a whole unstuffed reply is 10.
        sizes.push_back(fe.uart.tx.size() - before);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 0, 10, 10, 0}));
    // An all-zero packet: 0x08 0x81, zeros, checksum 0xFF - 0x89.
    const std::vector<uint8_t> expected{0x08, 0x81, 0, 0, 0, 0, 0, 0, 0, 0x76};
    EXPECT_EQ(std::vector<uint8_t>(fe.uart.tx.begin(), fe.uart.tx.begin() + 10), expected);
}

TEST(FPort, after_a_data_poll_null_polls_are_never_answered)
{
    Locked fe;
    // One data poll (0x10) is enough to end the answers to null polls that the test above sees.
    fe.bytes(fport_poll(0x10), 115200, 3000);
    const size_t after_data = fe.uart.tx.size();
    EXPECT_EQ(after_data, 10u);
    for (int i = 0; i < 3; i++) {
        fe.bytes(fport_poll(0x00), 115200, 3000);
    }
    EXPECT_EQ(fe.uart.tx.size(), after_data);
}

TEST(FPort, a_reply_is_stuffed_and_padded_with_option_bit_3)
{
    Locked fe(1u << 3);
    FakeFrSky telem;
    static_cast<HK_RCProtocol_FPort *>(fe.rc.backend(HK_RCProtocol::FPORT))->set_telemetry(&telem);
    fe.bytes(fport_poll(0x10), 115200, 3000);
    // The id 0x5100 and the data go low byte first, so 0x7D and 0x7E end up next to each other.
    std::vector<uint8_t> raw{0x08, 0x81, 0x10, 0x00, 0x51, 0x01, 0x00, 0x7D, 0x7E};
    raw.push_back(frsky_checksum(raw.data(), raw.size()));
    // Option bit 3 puts a 0xFF in front; it is neither summed nor stuffed.
    std::vector<uint8_t> expected{0xFF};
    for (uint8_t b : raw) {
        if (b == 0x7E || b == 0x7D) {
            expected.push_back(0x7D);
            expected.push_back(uint8_t(b ^ 0x20));
        } else {
            expected.push_back(b);
        }
    }
    EXPECT_EQ(fe.uart.tx, expected);
    // Entries 8 and 9 are 0x7D 0x5D, the stuffed form of 0x7D.
    EXPECT_NE(std::search(fe.uart.tx.begin(), fe.uart.tx.end(), expected.begin() + 8,
                          expected.begin() + 10),
              fe.uart.tx.end());
}

TEST(FPort, no_reply_after_the_2500_us_window_and_uplink_packets_reach_the_telemetry)
{
    Locked fe;
    FakeFrSky telem;
    static_cast<HK_RCProtocol_FPort *>(fe.rc.backend(HK_RCProtocol::FPORT))->set_telemetry(&telem);
    // Makes the poll's last byte look 2600 µs old, just past the window.
    fe.uart.rx_age_us = 2600;
    fe.bytes(fport_poll(0x10), 115200, 3000);
    EXPECT_TRUE(fe.uart.tx.empty());
    // The bytes look fresh again, so lateness cannot be why 0x30 and 0x31 get no reply.
    fe.uart.rx_age_us = 100;
    fe.bytes(fport_poll(0x30), 115200, 3000);
    fe.bytes(fport_poll(0x31), 115200, 3000);
    EXPECT_TRUE(fe.uart.tx.empty());
    // The earlier 0x10 poll is absent: only the uplink packets are handed on.
    EXPECT_EQ(telem.uplink, (std::vector<uint8_t>{0x30, 0x31}));
}

TEST(FPort, a_pulse_pin_receiver_gets_no_reply)
{
    FrontEnd fe;
    std::vector<uint8_t> bits;
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> f = fport_control(std::vector<uint16_t>(16, 1000), 0, 50);
        // 1000 idle bits at 115200 baud are about 8.7 ms between frames; the framing has no parity
        // and one stop bit.
        const std::vector<uint8_t> b = serial_bits(f, false, 1000);
        append(bits, b);
    }
    const std::vector<uint8_t> poll = serial_bits(fport_poll(0x10), false, 400);
    append(bits, poll);
    fe.pulses(line_pulses(bits, 115200, true));
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::FPORT);
    // The lock came through process_pulse, and no port was added to write a reply to.
    EXPECT_FALSE(fe.rc.locked_from_serial());
}

TEST(FPort, the_installed_telemetry_answers_unless_the_decoder_has_its_own)
{
    FakeFrSky installed;
    installed.next = {0x10, 0x5006, 0x000E1384};
    // The installed source is shared by all decoders, so it is set before the front end is built
    // and no set_telemetry call follows.
    HK_FrSkyTelemetrySource::install(&installed);
    {
        Locked fe;
        fe.bytes(fport_poll(0x10), 115200, 3000);
        fe.bytes(fport_poll(0x30), 115200, 3000);
        // 0x08 0x81, frame 0x10, appid 06 50, data 84 13 0E 00.
        ASSERT_GE(fe.uart.tx.size(), 9u);
        EXPECT_EQ(std::vector<uint8_t>(fe.uart.tx.begin(), fe.uart.tx.begin() + 9),
                  (std::vector<uint8_t>{0x08, 0x81, 0x10, 0x06, 0x50, 0x84, 0x13, 0x0E, 0x00}));
        EXPECT_EQ(installed.uplink, (std::vector<uint8_t>{0x30}));
    }
    {
        Locked fe;
        FakeFrSky own;
        static_cast<HK_RCProtocol_FPort *>(fe.rc.backend(HK_RCProtocol::FPORT))
            ->set_telemetry(&own);
        fe.bytes(fport_poll(0x31), 115200, 3000);
        EXPECT_EQ(own.uplink, (std::vector<uint8_t>{0x31}));
        // Still just the 0x30 of the first block: the decoder's own source took the 0x31 in place
        // of the installed one.
        EXPECT_EQ(installed.uplink, (std::vector<uint8_t>{0x30}));
    }
    // The source is a local of this test, so the shared pointer must be cleared before it goes out
    // of scope.
    HK_FrSkyTelemetrySource::install(nullptr);
}
