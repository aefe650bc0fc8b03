// SRXL2 through our bus library: the receiver's handshake, channel and
// failsafe data, telemetry replies in the window, VTX, bind, and the
// handshake we start when SRXL2 is the only protocol.
#include "RCProtocolFixture.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// Plays the receiver's end of an SRXL2 bus: packets built here go in through a fake UART, and the
// replies are read back from uart.tx. packet adds the length and CRC around a payload, and
// handshake and channels fill in the payloads for it. Channel packets are dropped until a
// handshake has taken place, so Bus performs one in its constructor. Tests that need to see what
// happens without it start from a plain FrontEnd.
std::vector<uint8_t> packet(uint8_t type, const std::vector<uint8_t> &payload)
{
    // The length byte counts the whole packet: three leading bytes, the payload and two CRC bytes.
    // A handshake has 9 payload bytes, so its length is 14.
    std::vector<uint8_t> f{0xA6, type, uint8_t(payload.size() + 5)};
    append(f, payload);
    const uint16_t crc = xmodem(f, f.size());
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

std::vector<uint8_t> handshake(uint8_t src, uint8_t dest)
{
    return packet(0x21, {src, dest, 10, 0, 0, 0x78, 0x56, 0x34, 0x12});
}

std::vector<uint8_t> channels(uint8_t command, uint8_t reply_id, int8_t rssi,
                              const std::vector<uint16_t> &v)
{
    std::vector<uint8_t> p{command, reply_id, uint8_t(rssi), 0, 0};
    // One bit for each channel present: 18 values give 0x3FFFF, sent as FF FF 03 00. The shift
    // needs fewer than 32 values.
    const uint32_t mask = (1u << v.size()) - 1u;
    for (int i = 0; i < 4; i++) {
        p.push_back(uint8_t(mask >> (8 * i)));
    }
    for (uint16_t x : v) {
        // Channel values go low byte first, unlike the CRC, which goes high byte first.
        p.push_back(uint8_t(x));
        p.push_back(uint8_t(x >> 8));
    }
    return packet(0xCD, p);
}

// µs the protocol gives a 16-bit value.
uint16_t srxl2_us(uint16_t raw)
{
    // The top 11 bits are scaled: 32768 becomes 1024, then 1024 * 1194 >> 11 = 597, so 1500 µs;
    // 65535 gives 1193 + 903 = 2096 µs.
    return uint16_t(((raw >> 5) * 1194 >> 11) + 903);
}

// A FrontEnd with a fake UART that has already received the handshake from 0x21 to 0x31. The UART
// is added before the handshake is played, because the answer has to go out on it.
struct Bus : FrontEnd {
    FakeUart uart;
    Bus()
    {
        rc.add_uart(&uart);
        port = &uart;
        bytes(handshake(0x21, 0x31), 115200, 20000);
    }
};

} // namespace

TEST(SRXL2, answers_the_receivers_handshake_and_reports_channels)
{
    Bus fe;
    // Our handshake back: source 0x31 to 0x21.
    ASSERT_EQ(fe.uart.tx.size(), 14u);
    EXPECT_EQ(fe.uart.tx[0], 0xA6);
    EXPECT_EQ(fe.uart.tx[1], 0x21);
    EXPECT_EQ(fe.uart.tx[3], 0x31);
    EXPECT_EQ(fe.uart.tx[4], 0x21);
    const uint16_t crc = xmodem(fe.uart.tx, 12);
    EXPECT_EQ(fe.uart.tx[12], crc >> 8);
    EXPECT_EQ(fe.uart.tx[13], crc & 0xFF);
    fe.bytes(handshake(0x21, 0xFF), 115200, 5000);
    std::vector<uint16_t> v;
    for (uint16_t i = 0; i < 18; i++) {
        // Steps of 3500 come out about 64 µs apart, so a swapped channel shows; the last value,
        // 60500, still fits 16 bits.
        v.push_back(uint16_t(1000 + 3500 * i));
    }
    fe.bytes(channels(0, 0, 80, v), 115200, 11000);
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SRXL2);
    EXPECT_TRUE(fe.rc.new_input());
    const std::vector<uint16_t> got = fe.values();
    ASSERT_EQ(got.size(), 18u);
    // The first three channels are rotated: the first value sent is reported third, and the second
    // and third move up to first and second. The others keep their places.
    EXPECT_EQ(got[2], srxl2_us(v[0]));
    EXPECT_EQ(got[0], srxl2_us(v[1]));
    EXPECT_EQ(got[1], srxl2_us(v[2]));
    for (size_t i = 3; i < 18; i++) {
        EXPECT_EQ(got[i], srxl2_us(v[i]));
    }
    // A positive RSSI is a percentage scaled to 255, so 80 gives 204.
    EXPECT_EQ(fe.rc.get_RSSI(), 80 * 255 / 100);
}

TEST(SRXL2, failsafe_data_counts_for_lock_but_not_as_input)
{
    Bus fe;
    // Command 1 marks the channel data as failsafe data.
    fe.bytes(channels(1, 0, 10, std::vector<uint16_t>(18, 32768)), 115200, 11000);
    EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::SRXL2);
    EXPECT_FALSE(fe.rc.new_input());
}

TEST(SRXL2, a_dbm_rssi_leaves_the_rssi_unchanged)
{
    Bus fe;
    fe.bytes(channels(0, 0, 50, std::vector<uint16_t>(4, 32768)), 115200, 11000);
    // The byte is signed and a negative value is in dBm. The 127 from the 50 % packet before it
    // must therefore stay.
    fe.bytes(channels(0, 0, -60, std::vector<uint16_t>(4, 32768)), 115200, 11000);
    EXPECT_EQ(fe.rc.get_RSSI(), 50 * 255 / 100);
}

TEST(SRXL2, telemetry_goes_out_only_within_2000_us)
{
    struct Case {
        uint32_t age_us;
        size_t bytes;
    };
    // One reply age on each side of the 2000 µs limit: 500 µs gets a 22-byte reply, 2100 µs gets
    // none.
    const Case cases[] = {{500, 22}, {2100, 0}};
    for (const Case &c : cases) {
        Bus fe;
        fe.bytes(handshake(0x21, 0xFF), 115200, 5000);
        // Clears the handshake bytes, so that the size checked below counts telemetry alone.
        fe.uart.tx.clear();
        fe.uart.rx_age_us = c.age_us;
        // The reply id is 0x31, the address our handshake used, so this packet asks us to answer.
        fe.bytes(channels(0, 0x31, 50, std::vector<uint16_t>(4, 32768)), 115200, 11000);
        ASSERT_EQ(fe.uart.tx.size(), c.bytes) << c.age_us;
        if (c.bytes != 0) {
            EXPECT_EQ(fe.uart.tx[1], 0x80);
            EXPECT_EQ(fe.uart.tx[3], 0x21); // to the master
        }
    }
}

TEST(SRXL2, vtx_and_bind)
{
    Bus fe;
    fe.bytes(channels(0, 0, 50, std::vector<uint16_t>(4, 32768)), 115200, 11000);
    // The power is sent low byte first: 0x90, 0x01 is 0x0190, or 400 mW.
    fe.bytes(packet(0xCD, {2, 0, 1, 7, 1, 5, 0x90, 0x01, 0}), 115200, 11000);
    ASSERT_EQ(fe.svc.vtx.size(), 1u);
    EXPECT_EQ(fe.svc.vtx[0].band, 4); // band 1 in the transmitter's order
    EXPECT_EQ(fe.svc.vtx[0].channel, 7);
    EXPECT_EQ(fe.svc.vtx[0].power_mw, 400);
    EXPECT_TRUE(fe.svc.vtx[0].pit);
    fe.uart.tx.clear();
    fe.uart.rx_age_us = 100;
    fe.rc.start_bind();
    ASSERT_GE(fe.uart.tx.size(), 5u);
    EXPECT_EQ(fe.uart.tx[1], 0x41);
    EXPECT_EQ(fe.uart.tx[5], 0xB2);
}

TEST(SRXL2, malformed_packets_are_dropped_and_the_next_good_one_decoded)
{
    std::vector<uint8_t> bad_crc = channels(0, 0, 50, std::vector<uint16_t>(4, 1000));
    bad_crc.back() ^= 1;
    std::vector<uint8_t> too_long = channels(0, 0, 50, std::vector<uint16_t>(4, 1000));
    // A valid packet with four channels is 22 bytes long; the claimed 81 has to be refused without
    // swallowing the good packet that follows.
    too_long[2] = 81;
    std::vector<uint8_t> truncated = channels(0, 0, 50, std::vector<uint16_t>(4, 1000));
    truncated.resize(10);
    const std::vector<uint8_t> cases[] = {bad_crc, too_long, truncated};
    for (const std::vector<uint8_t> &bad : cases) {
        Bus fe;
        fe.bytes(channels(0, 0, 50, std::vector<uint16_t>(4, 1000)), 115200, 11000);
        // Reading the input also uses it up, so the false after the bad packet speaks for that
        // packet alone.
        ASSERT_TRUE(fe.rc.new_input());
        fe.bytes(bad, 115200, 11000);
        EXPECT_FALSE(fe.rc.new_input());
        // Uses other values than the first packet, so that 2096 µs on channel 3 cannot be left
        // over from the earlier 921 µs.
        fe.bytes(channels(0, 0, 50, std::vector<uint16_t>(4, 65535)), 115200, 11000);
        EXPECT_TRUE(fe.rc.new_input());
        EXPECT_EQ(fe.values()[3], srxl2_us(65535));
    }
}

TEST(SRXL2, frames_before_a_handshake_are_dropped)
{
    FrontEnd fe;
    fe.bytes(channels(0, 0, 50, std::vector<uint16_t>(4, 1000)), 115200, 11000);
    EXPECT_EQ(fe.rc.protocol_name(), nullptr);
}

TEST(SRXL2, our_own_handshake_runs_only_when_srxl2_is_the_only_protocol)
{
    struct Case {
        uint32_t protocols;
        bool sends;
    };
    // Bit 0 on its own is not the SRXL2 bit, and a second protocol beside SRXL2 also keeps us
    // silent.
    const Case cases[] = {
        {1u << (HK_RCProtocol::SRXL2 + 1), true},
        {1u, false},
        {1u << (HK_RCProtocol::SRXL2 + 1) | 1u << (HK_RCProtocol::SBUS + 1), false}};
    for (const Case &c : cases) {
        FrontEnd fe;
        FakeUart uart;
        fe.svc.protocols = c.protocols;
        fe.rc.add_uart(&uart);
        // 400 ms of virtual time in 1 ms steps, with new_input polled after each step.
        for (int i = 0; i < 400; i++) {
            fe.advance_us(1000);
            (void)fe.rc.new_input();
        }
        // The size is tested first so that the indexing stays in range. Source 0x30 tells a
        // handshake we start from an answer, which comes from 0x31.
        const bool sent_handshake =
            uart.tx.size() >= 14 && uart.tx[1] == 0x21 && uart.tx[3] == 0x30;
        EXPECT_EQ(sent_handshake, c.sends) << c.protocols;
    }
}
