// MAVlite over SPort packets: the parameter-read example worked out by
// hand (checksum 0xC1), every payload length there and back, the decoder's
// drops (sequence gap, bad checksum, over-long length, repeats) and the
// message accessors' bounds.

#include "gcs/frsky/HK_Frsky_MAVliteCodec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Packet = HK_Frsky_MAVliteCodec::Packet;

Packet uplink(uint16_t appid, uint32_t data)
{
    return Packet{0x0D, 0x30, appid, data};
}

// PARAM_REQUEST_READ (20) of "CRUISE_SPEED": stream 0C 14 "CRUISE_SPEED"
// C1, where C1 is the end-around-carry sum of the sequence bytes 0, 1, 2,
// the length 12, the id 20 and the name's bytes (958 = 0x3BE -> 0xC1).
const std::vector<Packet> CRUISE_SPEED_READ = {
    uplink(0x0C00, 0x55524314), uplink(0x4901, 0x535F4553), uplink(0x5002, 0xC1444545)};

TEST(MAVlite, AParameterReadDecodesToItsName)
{
    HK_Frsky_MAVliteCodec codec;
    HK_Frsky_MAVlite_Message msg;
    std::vector<bool> done;
    for (const Packet &p : CRUISE_SPEED_READ) {
        done.push_back(codec.decode(p, msg));
    }
    EXPECT_EQ(done, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(msg.msgid, 20);
    EXPECT_EQ(msg.len, 12);
    char name[17];
    msg.get_string(name, 0);
    EXPECT_STREQ(name, "CRUISE_SPEED");

    // The same message encoded gives the same packets (frame 0x32).
    Packet out[HK_Frsky_MAVliteCodec::MAX_PACKETS];
    ASSERT_EQ(HK_Frsky_MAVliteCodec::encode(msg, out, 7), 3);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].frame, 0x32);
        EXPECT_EQ(out[i].appid, CRUISE_SPEED_READ[i].appid) << i;
        EXPECT_EQ(out[i].data, CRUISE_SPEED_READ[i].data) << i;
    }
}

TEST(MAVlite, EveryLengthGoesThereAndBack)
{
    for (uint8_t len = 0; len <= 31; len++) {
        HK_Frsky_MAVlite_Message msg;
        msg.msgid = uint8_t(76 + len);
        for (uint8_t i = 0; i < len; i++) {
            const uint8_t b = uint8_t(0x7E - i * 37);
            ASSERT_TRUE(msg.set_bytes(&b, i, 1));
        }
        Packet out[HK_Frsky_MAVliteCodec::MAX_PACKETS];
        const uint8_t n = HK_Frsky_MAVliteCodec::encode(msg, out, 7);
        ASSERT_EQ(n, (len + 3 + 4) / 5) << int(len);
        // Too little room refuses the whole message.
        EXPECT_EQ(HK_Frsky_MAVliteCodec::encode(msg, out, uint8_t(n - 1)), 0) << int(len);
        HK_Frsky_MAVliteCodec codec;
        HK_Frsky_MAVlite_Message back;
        bool done = false;
        for (uint8_t k = 0; k < n; k++) {
            EXPECT_EQ(out[k].appid & 0x3F, k);
            done = codec.decode(out[k], back);
            EXPECT_EQ(done, k == n - 1) << int(len) << " packet " << int(k);
        }
        ASSERT_TRUE(done) << int(len);
        EXPECT_EQ(back.msgid, msg.msgid);
        ASSERT_EQ(back.len, len);
        EXPECT_EQ(memcmp(back.payload, msg.payload, len), 0) << int(len);
    }
}

TEST(MAVlite, BrokenMessagesGiveNothing)
{
    struct Case {
        const char *what;
        std::vector<Packet> packets;
        unsigned messages;
    };
    std::vector<Packet> gap = {CRUISE_SPEED_READ[0], CRUISE_SPEED_READ[2]};
    std::vector<Packet> bad = CRUISE_SPEED_READ;
    bad[2].data ^= 0x01000000; // the checksum byte
    std::vector<Packet> garbled = CRUISE_SPEED_READ;
    garbled[1].data ^= 0x00000100; // a name byte
    // A length of 40 does not fit the payload: dropped at once, and the
    // packets after it are not read as a message.
    std::vector<Packet> too_long = {uplink(0x2800, 0x41414114), uplink(0x4101, 0x41414141)};
    std::vector<Packet> no_start = {CRUISE_SPEED_READ[1], CRUISE_SPEED_READ[2]};
    std::vector<Packet> restart = {CRUISE_SPEED_READ[0], CRUISE_SPEED_READ[1], CRUISE_SPEED_READ[0],
                                   CRUISE_SPEED_READ[1], CRUISE_SPEED_READ[2]};
    std::vector<Packet> repeated = {CRUISE_SPEED_READ[0], CRUISE_SPEED_READ[1],
                                    CRUISE_SPEED_READ[1], CRUISE_SPEED_READ[2]};
    const Case cases[] = {
        {"whole", CRUISE_SPEED_READ, 1}, {"sequence gap", gap, 0},        {"bad checksum", bad, 0},
        {"garbled byte", garbled, 0},    {"length 40", too_long, 0},      {"no start", no_start, 0},
        {"restarted", restart, 1},       {"a packet twice", repeated, 0},
    };
    for (const Case &c : cases) {
        HK_Frsky_MAVliteCodec codec;
        HK_Frsky_MAVlite_Message msg;
        unsigned n = 0;
        for (const Packet &p : c.packets) {
            n += codec.decode(p, msg) ? 1 : 0;
        }
        EXPECT_EQ(n, c.messages) << c.what;
    }
}

TEST(MAVlite, AccessorsStayInsideThePayload)
{
    HK_Frsky_MAVlite_Message msg;
    ASSERT_TRUE(msg.set_float(3.5f, 0));
    ASSERT_TRUE(msg.set_string("CRUISE_SPEED_AND_MORE", 4)); // 16 characters kept
    EXPECT_EQ(msg.len, 20);
    float v = 0;
    ASSERT_TRUE(msg.get_float(v, 0));
    EXPECT_EQ(v, 3.5f);
    char s[17];
    msg.get_string(s, 4);
    EXPECT_STREQ(s, "CRUISE_SPEED_AND");
    // At or past the length: empty, never a wrapped count.
    msg.get_string(s, 20);
    EXPECT_STREQ(s, "");
    msg.get_string(s, 200);
    EXPECT_STREQ(s, "");
    uint8_t b[4];
    EXPECT_TRUE(msg.get_bytes(b, 27, 4));
    EXPECT_FALSE(msg.get_bytes(b, 28, 4));
    EXPECT_FALSE(msg.set_bytes(b, 30, 2));
    EXPECT_FALSE(msg.get_bytes(b, 255, 1));
    EXPECT_EQ(HK_Frsky_MAVlite_Message::bit8_unpack(0xB5, 3, 0), 0x5);
    EXPECT_EQ(HK_Frsky_MAVlite_Message::bit8_unpack(0xB5, 7, 4), 0xB);
    EXPECT_EQ(HK_Frsky_MAVlite_Message::bit8_unpack(0xB5, 7, 0), 0xB5);
}

} // namespace
