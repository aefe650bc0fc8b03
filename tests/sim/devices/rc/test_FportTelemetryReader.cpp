// An FPort or FPort2 receiver's reading of the firmware's replies, and the
// downlink frames it sends: bytes worked out by hand from the frame
// formats (8-bit sum with end-around carry, complemented; FPort stuffed).
#include "sim/devices/rc/FportTelemetryReader.hpp"
#include "sim/devices/rc/RcEncoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Replies are given as received, without 0x7E delimiters. After the length and type come the frame
// byte, the 16-bit appid and the 32-bit data, both low byte first, then the checksum.
TEST(FportTelemetryReader, replies_decode_or_say_what_is_wrong)
{
    struct Case {
        const char *what;
        bool fport2;
        std::vector<uint8_t> bytes;
        bool valid;
        bool padded;
        uint8_t frame;
        uint16_t appid;
        uint32_t data;
    };
    // The FPort sum includes the length byte and the FPort2 sum leaves it out, hence 0x89 and 0xF7
    // for the same text. It runs over the unstuffed bytes: in the stuffed case 0x7D 0x5E counts as
    // 0x7E and 0x7D 0x5D as 0x7D. The raw 0x7E case keeps a checksum that would match, so it has
    // to be refused for its framing.
    const Case cases[] = {
        {"FPort text chunk \"Halv\"",
         false,
         {0x08, 0x81, 0x10, 0x00, 0x50, 0x76, 0x6C, 0x61, 0x48, 0x89},
         true,
         false,
         0x10,
         0x5000,
         0x48616C76},
        {"FPort with its pad byte",
         false,
         {0xFF, 0x08, 0x81, 0x10, 0x00, 0x50, 0x76, 0x6C, 0x61, 0x48, 0x89},
         true,
         true,
         0x10,
         0x5000,
         0x48616C76},
        {"FPort with 0x7E and 0x7D stuffed",
         false,
         {0x08, 0x81, 0x10, 0x06, 0x50, 0x13, 0x7D, 0x5E, 0x7D, 0x5D, 0x00, 0x01},
         true,
         false,
         0x10,
         0x5006,
         0x007D7E13},
        {"FPort2, unstuffed",
         true,
         {0x08, 0x1B, 0x10, 0x00, 0x50, 0x76, 0x6C, 0x61, 0x48, 0xF7},
         true,
         false,
         0x10,
         0x5000,
         0x48616C76},
        {"FPort, bad checksum",
         false,
         {0x08, 0x81, 0x10, 0x00, 0x50, 0x76, 0x6C, 0x61, 0x48, 0x88},
         false,
         false,
         0,
         0,
         0},
        {"FPort, a raw 0x7E inside",
         false,
         {0x08, 0x81, 0x10, 0x06, 0x50, 0x13, 0x7E, 0x7D, 0x5D, 0x00, 0x01},
         false,
         false,
         0,
         0,
         0},
        {"FPort2 with FPort's type",
         true,
         {0x08, 0x81, 0x10, 0x00, 0x50, 0x76, 0x6C, 0x61, 0x48, 0x89},
         false,
         false,
         0,
         0,
         0},
        {"FPort2, one byte short",
         true,
         {0x08, 0x1B, 0x10, 0x00, 0x50, 0x76, 0x6C, 0x61, 0x48},
         false,
         false,
         0,
         0,
         0},
    };
    for (const Case &c : cases) {
        const sim::FportReply r = sim::decode_fport_reply(c.bytes, c.fport2);
        EXPECT_EQ(r.valid, c.valid) << c.what << ": " << r.error;
        if (!c.valid) {
            // A refused reply must give a reason; its other fields are not compared.
            EXPECT_STRNE(r.error, "") << c.what;
            continue;
        }
        EXPECT_EQ(r.padded, c.padded) << c.what;
        EXPECT_EQ(r.frame, c.frame) << c.what;
        EXPECT_EQ(r.appid, c.appid) << c.what;
        EXPECT_EQ(r.data, c.data) << c.what;
    }
}

// FPort puts 0x7E at both ends and sends type 0x01, where replies carry 0x81. FPort2 has no
// delimiters and uses 0x1B both ways.
TEST(FportTelemetryReader, uplink_frames_carry_a_mavlite_packet)
{
    // The first packet of a parameter read (appid 0x0C00, data 0x55524314)
    // as primitive 0x30.
    EXPECT_EQ(sim::RcEncoder::fport_downlink(false, 0x30, 0x0C00, 0x55524314, false),
              (std::vector<uint8_t>{0x7E, 0x08, 0x01, 0x30, 0x00, 0x0C, 0x14, 0x43, 0x52, 0x55,
                                    0xBB, 0x7E}));
    // The sum 0x1B + 0x30 + 0x0C + 0x14 + 0x43 + 0x52 makes 0x100, which carries round to 0x01;
    // adding 0x55 gives 0x56, and its complement is 0xA9.
    EXPECT_EQ(sim::RcEncoder::fport_downlink(true, 0x30, 0x0C00, 0x55524314, false),
              (std::vector<uint8_t>{0x08, 0x1B, 0x30, 0x00, 0x0C, 0x14, 0x43, 0x52, 0x55, 0xA9}));
    // The last argument asks for a spoiled checksum, one below the right 0xA9.
    EXPECT_EQ(sim::RcEncoder::fport_downlink(true, 0x30, 0x0C00, 0x55524314, true).back(), 0xA8);
}

} // namespace
