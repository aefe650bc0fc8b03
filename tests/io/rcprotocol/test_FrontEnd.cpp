// The front end: names, 11-bit unpacking, lock rules under RC_OPTIONS bit
// 10 and RC_PROTOCOLS, the byte/pulse exclusion and the added port's scan.
#include "RCProtocolFixture.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Builds a 32-byte frame with the same value in all fourteen channels, low byte first: 2 header
// bytes, 28 channel bytes and 2 checksum bytes.
std::vector<uint8_t> ibus_frame(uint16_t us)
{
    std::vector<uint8_t> f{0x20, 0x40};
    for (int i = 0; i < 14; i++) {
        f.push_back(uint8_t(us));
        f.push_back(uint8_t(us >> 8));
    }
    unsigned sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    // The checksum is 0xFFFF minus the sum of the 30 bytes before it, sent low byte first. For
    // 1500 the sum is 96 + 14 x 225 = 3246, which leaves 62289, or 0xF351.
    const uint16_t check = uint16_t(0xFFFF - sum);
    f.push_back(uint8_t(check));
    f.push_back(uint8_t(check >> 8));
    return f;
}

// The length of 24 counts the type, 22 bytes of packed channels and the CRC, so the whole frame
// has 26 bytes.
std::vector<uint8_t> crsf_frame(uint16_t raw)
{
    std::vector<uint8_t> f{0xC8, 24, 0x16};
    const std::vector<uint8_t> p = pack11(std::vector<uint16_t>(16, raw));
    append(f, p);
    // The CRC runs from the type byte on and leaves out the address and length.
    f.push_back(crc8_msb(&f[2], f.size() - 2, 0xD5));
    return f;
}

// Eight channels of equal width, then a pulse whose 6000 µs space is the frame gap. A width of
// 1200 becomes a 400 µs mark and an 800 µs space; w must be at least 400 or the subtraction wraps.
std::vector<std::pair<uint32_t, uint32_t>> ppm(uint32_t w)
{
    std::vector<std::pair<uint32_t, uint32_t>> p(8, {400, w - 400});
    p.push_back({400, 6000});
    return p;
}

} // namespace

TEST(FrontEnd, protocol_names)
{
    // The position in this list is the protocol number, so the order must follow the enum. Two
    // numbers share the name SBUS.
    const char *const expected[] = {"PPM",   "IBUS",   "SBUS",     "SBUS",     "DSM",
                                    "SUMD",  "SRXL",   "SRXL2",    "CRSF",     "ST24",
                                    "FPORT", "FPORT2", "FastSBUS", "DroneCAN", "GHST"};
    for (uint8_t p = 0; p < 15; p++) {
        EXPECT_STREQ(HK_RCProtocol::protocol_name_from_protocol(p), expected[p]);
    }
    // 15 is the first number past the list and gives a null name.
    EXPECT_EQ(HK_RCProtocol::protocol_name_from_protocol(15), nullptr);
    FrontEnd fe;
    // Before any frame has arrived, both readings are -1 rather than 0.
    EXPECT_EQ(fe.rc.get_RSSI(), -1);
    EXPECT_EQ(fe.rc.get_rx_link_quality(), -1);
}

TEST(FrontEnd, decode_11bit_channels_takes_whole_groups_of_eight)
{
    struct Case {
        uint8_t count;
        size_t decoded;
    };
    // The count is rounded down to a multiple of eight: 10 decodes 8 channels and 7 decodes none.
    const Case cases[] = {{10, 8}, {16, 16}, {7, 0}};
    std::vector<uint16_t> raw;
    for (uint16_t i = 0; i < 16; i++) {
        // Each value is different and the largest, 15 x 127 + 3 = 1908, still fits in 11 bits.
        raw.push_back(uint16_t(i * 127 + 3));
    }
    const std::vector<uint8_t> packed = pack11(raw);
    for (const Case &c : cases) {
        // 7777 is beyond the 11-bit range, so an output that was not written can be told from a
        // decoded one.
        std::vector<uint16_t> out(16, 7777);
        HK_RCProtocol_Backend::decode_11bit_channels(packed.data(), c.count, out.data(), 1, 1, 0);
        for (size_t i = 0; i < 16; i++) {
            EXPECT_EQ(out[i], i < c.decoded ? raw[i] : 7777) << int(c.count) << " " << i;
        }
    }
    uint16_t one[8];
    HK_RCProtocol_Backend::decode_11bit_channels(packed.data(), 8, one, 5, 0, 42);
    EXPECT_EQ(one[3], 42); // divisor 0: the offset alone
}

// With RC_OPTIONS left alone, even ten seconds of IBUS silence do not let CRSF frames take over
// the lock.
TEST(FrontEnd, without_bit_10_a_silent_receiver_is_never_replaced)
{
    FrontEnd fe;
    fe.bytes(ibus_frame(1500), 115200);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
    fe.advance_us(10000000);
    for (int i = 0; i < 5; i++) {
        fe.bytes(crsf_frame(992), 416666, 5000);
    }
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
    (void)fe.rc.new_input();
    // A new value of 1600 shows that the IBUS decoder still works after the foreign bytes.
    fe.bytes(ibus_frame(1600), 115200);
    EXPECT_TRUE(fe.rc.new_input());
    EXPECT_EQ(fe.values()[0], 1600);
}

// Two receivers first send in turn, so the locked one is never silent for long and keeps the lock.
// Only after IBUS stops for 200 ms does CRSF win.
TEST(FrontEnd, with_bit_10_a_second_receiver_wins_only_after_a_200_ms_gap)
{
    FrontEnd fe;
    fe.svc.options = 1u << 10;
    fe.bytes(ibus_frame(1500), 115200);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
    for (int i = 0; i < 10; i++) {
        fe.bytes(ibus_frame(1500), 115200, 7000);
        // The IBUS frame in each round arrives a few milliseconds after the last one, far below
        // the 200 ms limit.
        fe.bytes(crsf_frame(992), 416666, 4000);
    }
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
    fe.advance_us(200000);
    // The gap alone does not move the lock; frames of the other protocol must follow it.
    for (int i = 0; i < 3; i++) {
        fe.bytes(crsf_frame(992), 416666, 4000);
    }
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::CRSF);
}

TEST(FrontEnd, clearing_the_locked_protocols_bit_unlocks_it)
{
    FrontEnd fe;
    // Protocol p is enabled by bit p + 1, because bit 0 stands for every protocol.
    fe.svc.protocols = 1u << (HK_RCProtocol::IBUS + 1) | 1u << (HK_RCProtocol::CRSF + 1);
    fe.bytes(ibus_frame(1500), 115200);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::IBUS);
    // RC_OPTIONS bit 10 is not set here, so dropping the IBUS bit is what makes room for CRSF.
    fe.svc.protocols = 1u << (HK_RCProtocol::CRSF + 1);
    fe.advance_us(300000);
    for (int i = 0; i < 3; i++) {
        fe.bytes(crsf_frame(992), 416666, 4000);
    }
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::CRSF);
}

TEST(FrontEnd, a_byte_lock_stops_pulse_capture_and_ignores_pulses)
{
    FrontEnd bytes_first;
    bytes_first.bytes(ibus_frame(1500), 115200);
    // The lock turns pulse capture off with exactly one call.
    EXPECT_EQ(bytes_first.svc.pulse_enable_calls, std::vector<bool>{false});
    bytes_first.pulses({{400, 6000}});
    // Three such frames after a gap are enough to lock PPM when nothing else holds the lock, as
    // the next test shows, so here it is the byte lock that keeps them out.
    for (int i = 0; i < 3; i++) {
        bytes_first.pulses(ppm(1200));
    }
    EXPECT_EQ(bytes_first.rc.protocol_detected(), HK_RCProtocol::IBUS);
}

// The reverse of the test before: once PPM is locked from pulses, a valid IBUS frame gives no
// input, and pulse capture is never switched.
TEST(FrontEnd, a_pulse_lock_discards_bytes)
{
    FrontEnd pulses_first;
    pulses_first.pulses({{400, 6000}});
    for (int i = 0; i < 3; i++) {
        pulses_first.pulses(ppm(1200));
    }
    ASSERT_EQ(pulses_first.rc.protocol_detected(), HK_RCProtocol::PPM);
    (void)pulses_first.rc.new_input();
    pulses_first.bytes(ibus_frame(1500), 115200);
    EXPECT_FALSE(pulses_first.rc.new_input());
    EXPECT_TRUE(pulses_first.svc.pulse_enable_calls.empty());
}

TEST(FrontEnd, a_silent_port_steps_through_six_configurations)
{
    FrontEnd fe;
    FakeUart uart;
    fe.rc.add_uart(&uart);
    EXPECT_EQ(uart.flow, HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    std::vector<uint64_t> begin_ms;
    size_t seen = 0;
    // One tick is 1 ms. Seven opens need at most six holds of 1100 ms, or 6600 ms, so 7000 ticks
    // are enough.
    for (int tick = 0; tick < 7000; tick++) {
        (void)fe.rc.new_input();
        // The fake port only records its opens, so the time of each is taken when the list is seen
        // to grow.
        if (uart.begins.size() != seen) {
            seen = uart.begins.size();
            begin_ms.push_back(fe.svc.now_us / 1000);
        }
        fe.advance_us(1000);
    }
    ASSERT_GE(uart.begins.size(), 7u);
    // The seventh entry repeats the first, which shows that the scan wraps after six
    // configurations.
    const FakeUart::Config expected[] = {
        {115200, 0, 1, false}, {115200, 0, 1, true},   {100000, 2, 2, true},  {200000, 2, 2, true},
        {416666, 0, 1, false}, {2000000, 0, 1, false}, {115200, 0, 1, false},
    };
    for (size_t i = 0; i < 7; i++) {
        EXPECT_EQ(uart.begins[i].baud, expected[i].baud) << i;
        EXPECT_EQ(uart.begins[i].parity, expected[i].parity) << i;
        EXPECT_EQ(uart.begins[i].stop_bits, expected[i].stop_bits) << i;
        EXPECT_EQ(uart.begins[i].inverted, expected[i].inverted) << i;
        if (i > 0) {
            const uint64_t held = begin_ms[i] - begin_ms[i - 1];
            // Each configuration is held for more than a second, with up to 100 ms of slack before
            // the next open.
            EXPECT_GT(held, 1000u) << i;
            EXPECT_LE(held, 1100u) << i;
        }
    }
}

TEST(FrontEnd, crsf_on_the_port_locks_at_416666_and_a_quiet_port_is_reopened)
{
    FrontEnd fe;
    FakeUart uart;
    fe.rc.add_uart(&uart);
    int tick = 0;
    for (; tick < 8000 && fe.rc.protocol_name() == nullptr; tick++) {
        // CRSF bytes are offered only while the port is open at 416666 baud, one frame every 4 ms,
        // so earlier configurations see a silent line.
        if (uart.baud == 416666 && tick % 4 == 0) {
            const std::vector<uint8_t> f = crsf_frame(992);
            uart.rx.insert(uart.rx.end(), f.begin(), f.end());
        }
        (void)fe.rc.new_input();
        fe.advance_us(1000);
    }
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::CRSF);
    EXPECT_EQ(fe.rc.added_config_index(), 4);
    // Index 4 comes after four holds of 1000 to 1100 ms, so it opens by about 4400 ms at the
    // latest, which leaves 100 ms for the lock.
    EXPECT_GT(tick, 4000);
    EXPECT_LT(tick, 4500);
    const size_t opens = uart.begins.size();
    for (int i = 0; i < 1300; i++) {
        (void)fe.rc.new_input();
        fe.advance_us(1000);
    }
    ASSERT_EQ(uart.begins.size(), opens + 1); // re-opened once after a second of silence
    // After the lock the scan no longer steps on: the port comes back at the same baud rate.
    EXPECT_EQ(uart.begins.back().baud, 416666u);
}
