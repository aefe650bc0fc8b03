// The console mirror's frame filter: text passes in order, MAVLink frames
// (1 and 2, signed or not, split across writes) are left out, and bytes
// that only look like a frame start are kept.

#include "sim/board/ConsoleFrameFilter.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string frame(bool mavlink1)
{
    mavlink_status_t *st = mavlink_get_channel_status(MAVLINK_COMM_4);
    st->flags = mavlink1 ? MAVLINK_STATUS_FLAG_OUT_MAVLINK1 : 0;
    mavlink_message_t msg;
    mavlink_msg_statustext_pack_chan(1, 1, MAVLINK_COMM_4, &msg, 6, "Halvark Ready", 0, 0);
    uint8_t wire[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(wire, &msg);
    st->flags = 0;
    return std::string(reinterpret_cast<const char *>(wire), n);
}

std::string filtered(const std::string &in, size_t piece)
{
    sim::ConsoleFrameFilter f;
    std::string out;
    for (size_t i = 0; i < in.size(); i += piece) {
        const std::string part = in.substr(i, piece);
        f.feed(reinterpret_cast<const uint8_t *>(part.data()), part.size(),
               [&out](const uint8_t *d, size_t n) {
                   out.append(reinterpret_cast<const char *>(d), n);
               });
    }
    return out;
}

TEST(ConsoleFrameFilter, FramesAreLeftOutTextKept)
{
    const std::string v2 = frame(false);
    const std::string v1 = frame(true);
    std::string bad = v2;
    bad[bad.size() - 1] ^= 0x55; // checksum no longer matches
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text\n", "plain text\n"},
        {"a" + v2 + "b\n", "ab\n"},
        {v2 + v2 + "done\n", "done\n"},
        {"x" + v1 + "y", "xy"},
        {"m" + bad + "n", "m" + bad + "n"}, // not a frame: every byte kept
        {std::string("\xfd\x02", 2) + "ok",
         std::string("\xfd\x02", 2) + "ok"}, // too short; unknown id follows
    };
    for (const Case &c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
            // A start that never completes stays held: close such inputs
            // with a byte sequence that settles it.
            std::string got = filtered(c.in + std::string(300, 'z'), piece);
            EXPECT_EQ(got, c.out + std::string(300, 'z')) << "piece " << piece;
        }
    }
}

} // namespace
