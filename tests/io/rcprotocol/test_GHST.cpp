// GHST: channel frame types, auxiliary placement, link statistics and
// rates, malformed frames, the handshake's rate change, telemetry replies.
#include "RCProtocolFixture.hpp"
#include "io/rcprotocol/HK_RCProtocol_GHST.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace rctest;

namespace {

// The length counts type, payload and CRC, hence payload size + 2. A ten-byte payload gives length
// 12 and a frame of 14 bytes; the CRC covers type and payload only.
std::vector<uint8_t> ghst_frame(uint8_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 4);
    f.push_back(0x82);
    f.push_back(uint8_t(payload.size() + 2));
    f.push_back(type);
    for (uint8_t b : payload) {
        f.push_back(b);
    }
    f.push_back(crc8_msb(&f[2], f.size() - 2, 0xD5));
    return f;
}

// Packs four 12-bit values into six bytes, two values to three bytes with the low bits first, then
// adds four 8-bit auxiliary values. A raw pair of 0 and 1000 (0x3E8) becomes 0x00, 0x80, 0x3E.
std::vector<uint8_t> channels_payload(const uint16_t raw[4], const uint8_t aux[4])
{
    return {uint8_t(raw[0]),
            uint8_t((raw[0] >> 8) | (raw[1] & 15) << 4),
            uint8_t(raw[1] >> 4),
            uint8_t(raw[2]),
            uint8_t((raw[2] >> 8) | (raw[3] & 15) << 4),
            uint8_t(raw[3] >> 4),
            aux[0],
            aux[1],
            aux[2],
            aux[3]};
}

} // namespace

TEST(GHST, channel_frames_by_type)
{
    // 0 and 4095 are the ends of the 12-bit range, just as 0 and 255 are for the auxiliary bytes.
    const uint16_t raw[4] = {0, 1000, 2000, 4095};
    const uint8_t aux[4] = {0, 10, 128, 255};
    for (uint8_t type : {0x10, 0x11, 0x12, 0x30, 0x31, 0x32}) {
        FrontEnd fe;
        fe.bytes(ghst_frame(type, channels_payload(raw, aux)), 420000, 4000);
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::GHST) << int(type);
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), 16u);
        // Types from 0x30 up use a different scale from the 0x10 group for both main and auxiliary
        // channels.
        const bool fine = type >= 0x30;
        for (int i = 0; i < 4; i++) {
            // Raw 1000 gives 1250 - 430 = 820, then 820 / 4 + 988 = 1193, against 1238 on the fine
            // scale. Truncation matters below zero: raw 0 gives -107.5, which becomes -107 and so
            // 881, where rounding down would give 880.
            const double coarse =
                std::trunc((std::floor(5.0 * raw[i] / 4.0) - 430.0) / 4.0) + 988.0;
            const double expected = fine ? std::floor(raw[i] / 4.0) + 988.0 : coarse;
            EXPECT_EQ(v[size_t(i)], uint16_t(expected)) << int(type) << " ch " << i;
        }
        // The low digit of the type picks which four channels the auxiliary bytes fill: 0 starts
        // at index 4, 1 at 8 and 2 at 12.
        const size_t first_aux = 4 + 4 * size_t((type & 0x0F) % 3);
        for (int i = 0; i < 4; i++) {
            // An auxiliary value of 128 reads 2 x 128 + 988 = 1244 on the fine scale and 128 x 5 +
            // 880 = 1520 on the coarse one.
            const int expected = fine ? 2 * aux[i] + 988 : aux[i] * 5 + 880;
            EXPECT_EQ(v[first_aux + size_t(i)], expected) << int(type) << " aux " << i;
        }
    }
}

TEST(GHST, link_statistics_give_rssi_quality_and_rate)
{
    struct Case {
        uint8_t lq;
        uint8_t dbm;
        uint8_t rf_mode;
        uint32_t options;
        int16_t rssi;
        uint16_t rate;
        bool telem;
    };
    // RSSI falls from 255 at dbm 40 to 128 at 85 and stays at 0 for 130. With RC_OPTIONS bit 11 it
    // follows lq instead: 60 gives 150, although dbm 50 alone would give 255. Modes 4 and 13 have
    // no known rate and report 0.
    const Case cases[] = {
        {100, 40, 5, 0, 255, 55, true}, {80, 85, 7, 0, 128, 250, false},
        {60, 130, 10, 0, 0, 500, true}, {60, 50, 13, 1u << 11, 150, 0, false},
        {60, 50, 4, 0, 255, 0, false},
    };
    for (const Case &c : cases) {
        FrontEnd fe;
        fe.svc.options = c.options;
        const uint16_t raw[4] = {2000, 2000, 2000, 2000};
        const uint8_t aux[4] = {};
        fe.bytes(ghst_frame(0x10, channels_payload(raw, aux)), 420000, 4000);
        // The statistics payload carries lq at byte 6, dbm at byte 7 and the mode at byte 8. The
        // extra 0x20 bit in the mode byte must not change the rate.
        fe.bytes(ghst_frame(0x13, {0, 0, 0, 0, 0, 0, c.lq, c.dbm, uint8_t(c.rf_mode | 0x20), 0}),
                 420000, 4000);
        // The readings are checked after one more channel frame has followed the statistics.
        fe.bytes(ghst_frame(0x10, channels_payload(raw, aux)), 420000, 4000);
        EXPECT_EQ(fe.rc.get_RSSI(), c.rssi) << int(c.dbm);
        EXPECT_EQ(fe.rc.get_rx_link_quality(), c.lq);
        EXPECT_EQ(HK::ghost()->get_link_rate(), c.rate);
        EXPECT_EQ(HK::ghost()->is_telemetry_supported(), c.telem);
        EXPECT_STREQ(HK::ghost()->get_protocol_string(), "GHST");
    }
}

TEST(GHST, malformed_frames_are_dropped_and_the_next_good_one_decoded)
{
    const uint16_t raw[4] = {2000, 2000, 2000, 2000};
    const uint8_t aux[4] = {};
    const std::vector<uint8_t> good = ghst_frame(0x10, channels_payload(raw, aux));
    std::vector<uint8_t> bad_crc = good;
    bad_crc[good.size() - 1] ^= 1;
    std::vector<uint8_t> long_len = good;
    // The right length is 12, so 13 announces one byte more than is sent.
    long_len[1] = 13;
    std::vector<uint8_t> short_len = good;
    // A length of 1 cannot hold both the type and the CRC.
    short_len[1] = 1;
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 7);
    const std::vector<uint8_t> cases[] = {bad_crc, long_len, short_len, truncated};
    for (const std::vector<uint8_t> &bad : cases) {
        FrontEnd fe;
        fe.bytes(bad, 420000, 20000);
        EXPECT_EQ(fe.rc.protocol_name(), nullptr);
        // Nothing of the bad frame may linger after the pause: a single good frame has to lock at
        // once.
        fe.bytes(good, 420000, 20000);
        EXPECT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::GHST);
    }
}

TEST(GHST, the_handshake_reopens_the_port_at_420000_only_without_crsf)
{
    struct Case {
        uint32_t protocols;
        bool reopened;
    };
    // The port is reopened at 420000 only when GHST is enabled and CRSF is not, whether CRSF comes
    // from its own bit or from bit 0.
    const Case cases[] = {
        {1u << (HK_RCProtocol::GHST + 1), true},
        {1u, false}, // every protocol, CRSF included
        {1u << (HK_RCProtocol::GHST + 1) | 1u << (HK_RCProtocol::CRSF + 1), false},
    };
    for (const Case &c : cases) {
        FrontEnd fe;
        FakeUart uart;
        fe.svc.protocols = c.protocols;
        fe.rc.add_uart(&uart);
        // Opening the port at 416666 first makes the later baud rate show whether the handshake
        // changed it.
        uart.begin(416666);
        fe.rc.process_handshake(416666);
        EXPECT_EQ(uart.baud == 420000, c.reopened) << c.protocols;
    }
}

namespace {
// Stands in for a telemetry source that has a frame ready each time it is asked.
struct FakeGhostTelem : HK_RCProtocol_GHST::GhostTelemetry {
    int asked = 0;
    bool process_frame(uint8_t) override { return true; }
    bool get_telem_data(uint8_t *buf, uint8_t, bool) override
    {
        asked++;
        // The length of 4 counts the type, two data bytes and a CRC that is not supplied here; the
        // sender appends it.
        const uint8_t f[] = {0x88, 4, 0x23, 0x01, 0x02};
        memcpy(buf, f, sizeof(f));
        return true;
    }
};
} // namespace

TEST(GHST, telemetry_goes_out_only_within_1000_us_of_the_last_byte)
{
    struct Case {
        uint32_t age_us;
        bool sent;
    };
    // The two ages lie on either side of the 1000 µs limit.
    const Case cases[] = {{800, true}, {1200, false}};
    for (const Case &c : cases) {
        FrontEnd fe;
        FakeUart uart;
        FakeGhostTelem telem;
        fe.rc.add_uart(&uart);
        fe.port = &uart;
        uart.rx_age_us = c.age_us;
        HK::ghost()->set_telemetry(&telem);
        const uint16_t raw[4] = {2000, 2000, 2000, 2000};
        const uint8_t aux[4] = {};
        fe.bytes(ghst_frame(0x10, channels_payload(raw, aux)), 420000, 4000);
        // The first frame brings the lock on the port, which has to hold before the reply to the
        // second is judged.
        ASSERT_TRUE(fe.rc.is_locked_on_port(HK_RCProtocol::GHST));
        fe.bytes(ghst_frame(0x10, channels_payload(raw, aux)), 420000, 4000);
        if (c.sent) {
            // Five bytes from the source and one CRC make six, so exactly one reply went out over
            // both frames.
            ASSERT_EQ(uart.tx.size(), 6u);
            // The CRC covers the type and the two data bytes.
            EXPECT_EQ(uart.tx[5], crc8_msb(&uart.tx[2], 3, 0xD5));
        } else {
            EXPECT_TRUE(uart.tx.empty());
        }
    }
}
