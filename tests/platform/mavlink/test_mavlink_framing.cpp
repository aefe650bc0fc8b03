// Framing and parsing: frames our packer builds against a decoder written
// here from the wire format alone, MAVLink 1 against MAVLink 2, payload
// truncation and zero-fill, sequence numbers, refusals and their counters,
// and resynchronisation after garbage.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"
#include "tests/platform/mavlink/HK_MAVLinkReferenceCRC.hpp"

namespace {

// --- An independent decoder, from the wire format alone ----------------------

// CRC extra from "NAME type name type name[n] ..." in wire order.
uint8_t crc_extra_of(const std::string &name,
                     const std::vector<std::pair<std::string, int>> &fields)
{
    std::string s = name + " ";
    uint16_t crc = reference_crc16(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    for (const auto &f : fields) {
        // Splits at the first space and gives each half a trailing space: "float direction" is
        // hashed as "float " and then "direction ".
        const size_t sp = f.first.find(' ');
        const std::string t = f.first.substr(0, sp) + " ", n = f.first.substr(sp + 1) + " ";
        crc = reference_crc16(reinterpret_cast<const uint8_t *>(t.data()), t.size(), crc);
        crc = reference_crc16(reinterpret_cast<const uint8_t *>(n.data()), n.size(), crc);
        // A nonzero second value is an array length, hashed as one raw byte. Scalars pass 0 and
        // add nothing.
        if (f.second) {
            const uint8_t len = uint8_t(f.second);
            crc = reference_crc16(&len, 1, crc);
        }
    }
    return uint8_t((crc & 0xFF) ^ (crc >> 8));
}

// ok turns true only after the length and checksum have matched. A refused frame may leave the
// header fields partly filled, so callers check ok before reading anything else.
struct Decoded {
    bool ok = false;
    int version = 0;
    uint8_t len = 0, seq = 0, sysid = 0, compid = 0, incompat = 0;
    uint32_t msgid = 0;
    std::vector<uint8_t> payload; // zero-extended to `full_len`
};

Decoded independent_decode(const std::vector<uint8_t> &f, uint8_t crc_extra, size_t full_len)
{
    Decoded d;
    if (f.size() < 8)
        return d;
    size_t h;
    if (f[0] == 0xFD) {
        d.version = 2;
        h = 10;
        d.len = f[1];
        d.incompat = f[2];
        d.seq = f[4];
        d.sysid = f[5];
        d.compid = f[6];
        // The id is 24 bits, low byte first: WIND, 168, travels as A8 00 00.
        d.msgid = f[7] | (f[8] << 8) | (f[9] << 16);
    } else if (f[0] == 0xFE) {
        d.version = 1;
        h = 6;
        d.len = f[1];
        d.seq = f[2];
        d.sysid = f[3];
        d.compid = f[4];
        d.msgid = f[5];
    } else {
        return d;
    }
    // Bit 0 of the incompatibility flags announces a 13-byte signature after the checksum. MAVLink
    // 1 has no such flags, so incompat stays 0 there.
    const size_t sig = (d.incompat & 1) ? 13 : 0;
    // The size has to match exactly, with no bytes missing or left over. A full WIND frame in
    // MAVLink 2 is 10 + 12 + 2 = 24 bytes.
    if (f.size() != h + d.len + 2 + sig)
        return d;
    // The checksum skips the start byte and covers the rest of the header and the payload, 9 + 12
    // = 21 bytes for that WIND frame. The CRC extra is then hashed as if it followed the payload,
    // so a sender with a different field layout fails here.
    uint16_t crc = reference_crc16(f.data() + 1, h - 1 + d.len);
    crc = reference_crc16(&crc_extra, 1, crc);
    if ((f[h + d.len] | (f[h + d.len + 1] << 8)) != crc)
        return d;
    d.payload.assign(f.begin() + long(h), f.begin() + long(h + d.len));
    // Puts back the zeros MAVLink 2 cuts from the end, so that reads at fixed offsets stay inside
    // the payload. The max keeps a payload longer than full_len whole.
    d.payload.resize(std::max(full_len, d.payload.size()), 0);
    d.ok = true;
    return d;
}

float f32(const std::vector<uint8_t> &p, size_t ofs)
{
    // Copied rather than cast because the offset need not be aligned for a float. The wire is
    // little-endian, so this reads correctly on a little-endian host. The caller makes sure four
    // bytes exist at ofs.
    float v;
    memcpy(&v, p.data() + ofs, 4);
    return v;
}

} // namespace

using MAVLinkFraming = MAVLinkFixture;

TEST_F(MAVLinkFraming, IndependentDecoderAcceptsOurFramesByteForByte)
{
    // The fields must be listed in wire order, since crc_extra_of() does not sort them. The
    // expected extras confirm the lists before any frame is judged with them.
    const uint8_t wind_extra =
        crc_extra_of("WIND", {{"float direction", 0}, {"float speed", 0}, {"float speed_z", 0}});
    EXPECT_EQ(wind_extra, 1);
    const uint8_t heartbeat_extra = crc_extra_of("HEARTBEAT", {{"uint32_t custom_mode", 0},
                                                               {"uint8_t type", 0},
                                                               {"uint8_t autopilot", 0},
                                                               {"uint8_t base_mode", 0},
                                                               {"uint8_t system_status", 0},
                                                               {"uint8_t mavlink_version", 0}});
    EXPECT_EQ(heartbeat_extra, 50);
    const uint8_t log_data_extra = crc_extra_of(
        "LOG_DATA",
        {{"uint32_t ofs", 0}, {"uint16_t id", 0}, {"uint8_t count", 0}, {"uint8_t data", 90}});
    EXPECT_EQ(log_data_extra, 134);

    struct Case {
        bool mavlink1;
    };
    const Case cases[] = {{false}, {true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mavlink1 ? "MAVLink 1" : "MAVLink 2");
        // Comes first in each round because it empties the glue, restarts the sequence numbers and
        // sets the system back to {1, 1}. The identity and the output flag set below would
        // otherwise be lost.
        reset();
        mavlink_system = {42, 7};
        if (c.mavlink1)
            status(0).flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        ASSERT_TRUE(mavlink_msg_wind_send(MAVLINK_COMM_0, 123.5f, 4.25f, -1.5f));
        ASSERT_TRUE(mavlink_msg_heartbeat_send(MAVLINK_COMM_0, 10, 3, 0x81, 0x01020304u, 4));
        uint8_t data[90];
        for (int i = 0; i < 90; i++)
            data[i] = uint8_t(i + 1);
        ASSERT_TRUE(mavlink_msg_log_data_send(MAVLINK_COMM_0, 7, 0xA1B2C3D4u, 90, data));

        // Split the captured bytes at the frame lengths the header gives.
        std::vector<std::vector<uint8_t>> frames;
        const std::vector<uint8_t> &out = io.out[0];
        for (size_t i = 0; i < out.size();) {
            // 12 and 8 are header plus checksum, 10 + 2 for MAVLink 2 and 6 + 2 for MAVLink 1. The
            // payload length is the second byte in both, so the WIND frame in MAVLink 2 gives 12 +
            // 12 = 24.
            const size_t n = (out[i] == 0xFD ? 12 : 8) + out[i + 1] +
                             ((out[i] == 0xFD && (out[i + 2] & 1)) ? 13 : 0);
            frames.emplace_back(out.begin() + long(i), out.begin() + long(i + n));
            i += n;
        }
        // A wrong length byte would shift every later split, so the count is settled before frames
        // are indexed.
        ASSERT_EQ(frames.size(), 3u);

        const Decoded w = independent_decode(frames[0], wind_extra, 12);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.version, c.mavlink1 ? 1 : 2);
        EXPECT_EQ(w.msgid, 168u);
        EXPECT_EQ(w.sysid, 42);
        EXPECT_EQ(w.compid, 7);
        // The three messages share channel 0's counter and so carry 0, 1 and 2, whatever their
        // type.
        EXPECT_EQ(w.seq, 0);
        EXPECT_EQ(f32(w.payload, 0), 123.5f);
        EXPECT_EQ(f32(w.payload, 4), 4.25f);
        EXPECT_EQ(f32(w.payload, 8), -1.5f);

        const Decoded h = independent_decode(frames[1], heartbeat_extra, 9);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.seq, 1);
        // custom_mode 0x01020304 moves to the front, low byte first, ahead of the one-byte fields
        // it followed in the call. The final 3 is not an argument; the sender fills it in.
        const std::vector<uint8_t> hb = {0x04, 0x03, 0x02, 0x01, 10,
                                         3,    0x81, 4,    3}; // version byte last
        EXPECT_EQ(h.payload, hb);

        const Decoded l = independent_decode(frames[2], log_data_extra, 97);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(l.seq, 2);
        // The low byte of ofs, 0xA1B2C3D4, comes first, then id at 4, count at 6 and data from 7.
        EXPECT_EQ(l.payload[0], 0xD4);
        EXPECT_EQ(l.payload[4], 7);
        EXPECT_EQ(l.payload[6], 90);
        EXPECT_EQ(memcmp(l.payload.data() + 7, data, 90), 0);
    }
}

TEST_F(MAVLinkFraming, TrailingZerosAreCutAndReadBackAsZeros)
{
    struct Case {
        float direction, speed, speed_z;
        uint8_t wire_len;
    };
    // 1.0f is 00 00 80 3F on the wire, so a nonzero last float ends in a nonzero byte and cutting
    // stops there. With speed_z at zero, its four bytes go and 8 remain.
    const Case cases[] = {
        {1.0f, 2.0f, 3.0f, 12},                        // nothing to cut
        {1.0f, 2.0f, 0.0f, 8},                         // the last field
        {1.0f, 0.0f, 0.0f, 4},  {0.0f, 0.0f, 0.0f, 1}, // the first byte always stays
        {0.0f, 0.0f, 1.0f, 12},                        // zeros inside stay
    };
    for (const Case &c : cases) {
        reset();
        ASSERT_TRUE(mavlink_msg_wind_send(MAVLINK_COMM_0, c.direction, c.speed, c.speed_z));
        ASSERT_EQ(io.out[0][1], c.wire_len);
        // A longer frame first, so stale bytes would show in the short one.
        mavlink_msg_wind_send(MAVLINK_COMM_2, 9.0f, 9.0f, 9.0f);
        parse(1, io.out[2]);
        // Same channel and same rx as the longer frame just parsed, so bytes of the 9.0f values
        // could survive if the decoder did not fill in zeros.
        const auto frames = parse(1, io.out[0]);
        ASSERT_EQ(frames.size(), 1u);
        // The message keeps the length it had on the wire; the zeros are supplied without raising
        // len back to 12.
        EXPECT_EQ(frames[0].len, c.wire_len);
        mavlink_wind_t w;
        mavlink_msg_wind_decode(&frames[0], &w);
        EXPECT_EQ(w.direction, c.direction);
        EXPECT_EQ(w.speed, c.speed);
        EXPECT_EQ(w.speed_z, c.speed_z);
    }
}

TEST_F(MAVLinkFraming, MavlinkOneCarriesTheBaseFieldsOnly)
{
    mavlink_statustext_t t{};
    t.severity = 4;
    hk_mav_copy_text(t.text, "battery low", sizeof(t.text));
    t.id = 77;
    t.chunk_seq = 2;
    ASSERT_TRUE(mavlink_msg_statustext_send_struct(MAVLINK_COMM_0, &t));
    // The output format is chosen per channel. Channel 0 stays on MAVLink 2, so the same struct
    // goes out both ways.
    status(2).flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    ASSERT_TRUE(mavlink_msg_statustext_send_struct(MAVLINK_COMM_2, &t));
    EXPECT_EQ(io.out[2][0], 0xFE);
    EXPECT_EQ(io.out[2][1], MAVLINK_MSG_ID_STATUSTEXT_MIN_LEN);

    const auto v2 = parse(1, io.out[0]);
    const auto v1 = parse(3, io.out[2]);
    ASSERT_EQ(v2.size(), 1u);
    ASSERT_EQ(v1.size(), 1u);
    // The parser notes on the receiving channel which version arrived, so channels 1 and 3 end up
    // with different flags.
    EXPECT_EQ(status(1).flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1, 0);
    EXPECT_NE(status(3).flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1, 0);
    mavlink_statustext_t a, b;
    mavlink_msg_statustext_decode(&v2[0], &a);
    mavlink_msg_statustext_decode(&v1[0], &b);
    EXPECT_EQ(a.severity, b.severity);
    // Compares all 50 bytes, including those after the terminator, which have to be zero in both
    // versions.
    EXPECT_EQ(memcmp(a.text, b.text, sizeof(a.text)), 0);
    EXPECT_EQ(a.id, 77);
    EXPECT_EQ(a.chunk_seq, 2);
    EXPECT_EQ(b.id, 0); // extensions are not in a MAVLink 1 frame
    EXPECT_EQ(b.chunk_seq, 0);

    // Ids above 255 cannot be framed as MAVLink 1: nothing is written.
    const size_t before = io.out[2].size();
    EXPECT_FALSE(mavlink_msg_wheel_distance_send(MAVLINK_COMM_2, 1, 2, nullptr));
    EXPECT_EQ(io.out[2].size(), before);
    mavlink_message_t msg{};
    // Packing takes the version from the channel it is given, so it refuses as well, and reports
    // that by a length of 0.
    EXPECT_EQ(mavlink_msg_wheel_distance_pack_chan(1, 1, MAVLINK_COMM_2, &msg, 1, 2, nullptr), 0);
}

TEST_F(MAVLinkFraming, SequenceNumbersArePerChannelAndWrap)
{
    // 300 frames run past the 8-bit counter once: frame 255 carries 255 and frame 256 carries 0
    // again.
    for (int i = 0; i < 300; i++) {
        mavlink_msg_wind_send(MAVLINK_COMM_0, 1.0f, 1.0f, 1.0f);
    }
    mavlink_msg_wind_send(MAVLINK_COMM_3, 1.0f, 1.0f, 1.0f);
    const auto frames = parse(1, io.out[0]);
    ASSERT_EQ(frames.size(), 300u);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].seq, uint8_t(i));
    }
    // The transmit side holds the next number to use, 300 - 256 = 44. The receive side below holds
    // the last number seen, 299 - 256 = 43.
    EXPECT_EQ(status(0).current_tx_seq, uint8_t(300));
    EXPECT_EQ(status(3).current_tx_seq, 1);
    EXPECT_EQ(status(1).current_rx_seq, uint8_t(299));
    EXPECT_EQ(status(1).packet_rx_success_count, 300u);
}

TEST_F(MAVLinkFraming, ForwardedFramesGoOutUnchanged)
{
    mavlink_system = {9, 190};
    mavlink_msg_command_long_send(MAVLINK_COMM_0, 1, 154, 400, 0, 1.0f, 0, 0, 0, 0, 0, 0);
    const std::vector<uint8_t> original = io.out[0];
    const auto frames = parse(1, original);
    ASSERT_EQ(frames.size(), 1u);
    // Resending has to reuse the header and checksum that were received; the comparison below
    // covers every byte of the frame.
    ASSERT_TRUE(_mavlink_resend_uart(MAVLINK_COMM_2, &frames[0]));
    EXPECT_EQ(io.out[2], original);
    EXPECT_EQ(status(2).current_tx_seq, 0) << "forwarding keeps the sender's sequence number";
    EXPECT_FALSE(_mavlink_resend_uart(mavlink_channel_t(5), &frames[0]));
}

TEST_F(MAVLinkFraming, RefusedFramesAreCountedByReason)
{
    mavlink_msg_wind_send(MAVLINK_COMM_0, 1.0f, 2.0f, 3.0f);
    const std::vector<uint8_t> good = io.out[0];
    // The glue appends, so without this good_v1 would begin with the MAVLink 2 frame.
    io.out[0].clear();
    status(0).flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_msg_wind_send(MAVLINK_COMM_0, 1.0f, 2.0f, 3.0f);
    const std::vector<uint8_t> good_v1 = io.out[0];

    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        // A pointer to member lets each row name the counter that its refusal should raise.
        uint32_t mavlink_status_t::*counter;
    };
    // The edited copies keep their old checksum, so an unknown id or flag must be counted under
    // its own reason even though the checksum no longer fits either.
    std::vector<uint8_t> bad_crc = good, unknown = good, incompat = good, short_v1 = good_v1;
    // Byte 12 is the third payload byte, after the 10-byte header. The header stays intact, so
    // only the checksum can give the frame away.
    bad_crc[12] ^= 0x01;
    unknown[7] = 3;     // message id 3 is not defined
    incompat[2] = 0x02; // an incompatibility flag we do not know
    short_v1[1] = 8;    // MAVLink 1 never cuts a payload
    // Takes out the last four payload bytes, leaving 6 + 8 + 2 = 16, so the frame is as long as
    // its header now says and only the length itself is wrong.
    short_v1.erase(short_v1.begin() + 6 + 8, short_v1.begin() + 6 + 12);
    const Case cases[] = {
        {"bad checksum", bad_crc, &mavlink_status_t::bad_crc_count},
        {"unknown message", unknown, &mavlink_status_t::unknown_msgid_count},
        {"unknown incompatibility flag", incompat, &mavlink_status_t::incompatible_count},
        {"short MAVLink 1 payload", short_v1, &mavlink_status_t::bad_length_count},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from zero, so a count of 1 belongs to this frame alone.
        mavlink_reset_channel_status(1);
        EXPECT_TRUE(parse(1, c.frame).empty());
        EXPECT_EQ(status(1).*c.counter, 1u);
        EXPECT_EQ(status(1).packet_rx_drop_count, 1u);
        EXPECT_EQ(status(1).packet_rx_success_count, 0u);
        // The parser is ready for the next frame straight away.
        EXPECT_EQ(parse(1, good).size(), 1u);
    }
}

TEST_F(MAVLinkFraming, ParserResynchronisesAfterGarbage)
{
    mavlink_msg_wind_send(MAVLINK_COMM_0, 1.0f, 2.0f, 3.0f);
    mavlink_msg_heartbeat_send(MAVLINK_COMM_0, 1, 2, 3, 4, 5);
    const std::vector<uint8_t> two = io.out[0];
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::vector<uint8_t> noise(600);
    for (auto &b : noise)
        b = uint8_t(rng());
    // 37 is odd, so the marks at 0, 37, 74 and so on alternate between the MAVLink 1 and MAVLink 2
    // start bytes.
    for (size_t i = 0; i < noise.size(); i += 37)
        noise[i] = (i % 2) ? 0xFD : 0xFE; // many false starts

    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Claims 10 + 255 + 2 = 267 bytes, far more than the 45 of the two real frames behind it. The
    // 300 filler bytes complete the claim, and 0x55 is neither start byte, so the filler opens no
    // frame of its own.
    const std::vector<uint8_t> long_header = {0xFD, 0xFF, 0x00, 0x00, 0x00,
                                              0x01, 0x01, 0x00, 0x00, 0x00};
    // A false start in the noise holds the frames behind it until the bytes
    // it claims have arrived and its checksum fails; later traffic (here a
    // run of filler) lets the parser look inside it.
    const std::vector<uint8_t> filler(300, 0x55);
    std::vector<uint8_t> cut = two;
    // 10 header bytes and 5 of payload remain of a 24-byte frame, so the parser takes its last 9
    // bytes from the good WIND frame that follows. It has to search those again once the checksum
    // fails. No filler is needed, as the claim is soon met.
    cut.resize(15); // a frame broken off in its payload
    struct Case {
        const char *what;
        std::vector<uint8_t> stream;
    };
    // The last row splits the stream at byte 20, four bytes before the WIND frame ends, so noise
    // lands inside that frame while the heartbeat after it stays in one piece.
    const Case cases[] = {
        {"clean", two},
        {"noise first", join({noise, two, filler})},
        {"a false header that claims 255 bytes", join({long_header, two, filler})},
        {"a broken frame first", join({cut, two})},
        {"noise between", join({std::vector<uint8_t>(two.begin(), two.begin() + 20), noise,
                                std::vector<uint8_t>(two.begin() + 20, two.end()), filler})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mavlink_reset_channel_status(1);
        const auto frames = parse(1, c.stream);
        std::vector<uint32_t> ids;
        for (const auto &f : frames)
            ids.push_back(f.msgid);
        if (std::string(c.what) == "noise between") {
            // The heartbeat survives; the wind frame was cut by the noise.
            ASSERT_FALSE(ids.empty());
            // Only the last accepted frame is fixed here: it must be the heartbeat, id 0.
            EXPECT_EQ(ids.back(), 0u);
        } else {
            // An exact match, so a frame accepted out of the noise, one delivered twice or a
            // swapped order would also fail.
            EXPECT_EQ(ids, (std::vector<uint32_t>{168, 0}));
        }
    }
}

TEST_F(MAVLinkFraming, PackedMessagesReadBackTheirText)
{
    struct Case {
        const char *text;
        std::string expected; // what the 50-byte field holds
    };
    // Named strings, because the table stores their c_str() pointers, which must stay valid while
    // the loop runs.
    const std::string fifty(50, 'x');
    const std::string sixty(60, 'y');
    const Case cases[] = {
        {"", ""},
        {"short", "short"},
        {fifty.c_str(), fifty}, // fills the field, no terminator
        {sixty.c_str(), std::string(50, 'y')},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        mavlink_message_t msg{};
        ASSERT_GT(mavlink_msg_statustext_pack(1, 1, &msg, 6, c.text, 0, 0), 0);
        mavlink_statustext_t t;
        mavlink_msg_statustext_decode(&msg, &t);
        // strnlen stops at 50, since a full field has no terminator to find.
        EXPECT_EQ(std::string(t.text, strnlen(t.text, sizeof(t.text))), c.expected);
    }
}

TEST_F(MAVLinkFraming, InvalidChannelsAreRefused)
{
    mavlink_message_t msg{};
    EXPECT_EQ(mavlink_get_channel_status(5), nullptr);
    // 0xFD would start a frame on a valid channel, so it is the channel number that keeps the
    // parser from doing anything.
    EXPECT_EQ(mavlink_parse_char(5, 0xFD, &msg), MAVLINK_FRAMING_INCOMPLETE);
    EXPECT_FALSE(mavlink_msg_wind_send(mavlink_channel_t(5), 1.0f, 1.0f, 1.0f));
    EXPECT_EQ(mavlink_msg_wind_pack_chan(1, 1, 7, &msg, 1.0f, 1.0f, 1.0f), 0);
    // No refused call may have written to some other channel either.
    for (const auto &out : io.out)
        EXPECT_TRUE(out.empty());
}

TEST_F(MAVLinkFraming, LongerPayloadFromANewerSenderIsKept)
{
    // WIND with two bytes more than our definitions know: a sender with a
    // newer extension field. The known fields decode; the frame forwards whole.
    std::vector<uint8_t> f = {0xFD, 14, 0, 0, 5, 200, 1, 168, 0, 0};
    const float values[3] = {10.0f, 20.0f, 30.0f};
    const uint8_t *v = reinterpret_cast<const uint8_t *>(values);
    f.insert(f.end(), v, v + 12);
    // Two nonzero bytes at payload offsets 12 and 13, which brings the payload to the 14 the
    // header announces.
    f.push_back(0xAB);
    f.push_back(0xCD);
    // Covers everything after the start byte, 9 + 14 = 23 bytes, then WIND's CRC extra. Extensions
    // do not enter the extra, so the older definition still accepts the frame.
    uint16_t crc = reference_crc16(f.data() + 1, f.size() - 1);
    crc = reference_crc16(&MAVLINK_MSG_ID_WIND_CRC, 1, crc);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    const auto frames = parse(1, f);
    ASSERT_EQ(frames.size(), 1u);
    // The length is not clipped to the 12 bytes known here; forwarding needs it to reproduce the
    // two extra bytes.
    EXPECT_EQ(frames[0].len, 14);
    mavlink_wind_t w;
    mavlink_msg_wind_decode(&frames[0], &w);
    EXPECT_EQ(w.speed_z, 30.0f);
    ASSERT_TRUE(_mavlink_resend_uart(MAVLINK_COMM_2, &frames[0]));
    EXPECT_EQ(io.out[2], f);
}

TEST_F(MAVLinkFraming, GlueForwardsToTheInstalledChannelIO)
{
    // 300 does not fit in 8 bits, so a narrowed return value would show.
    io.space = 300;
    EXPECT_EQ(comm_get_txspace(MAVLINK_COMM_3), 300);
    // A frame larger than the room is announced whole to the lock, which drops it.
    io.space = 20;
    // Still reports true: the glue drops the frame because 24 is more than 20, and the sender is
    // not told.
    ASSERT_TRUE(mavlink_msg_wind_send(MAVLINK_COMM_3, 1.0f, 2.0f, 3.0f));
    EXPECT_EQ(io.announced, 24);
    EXPECT_TRUE(io.out[3].empty());
    EXPECT_EQ(status(3).current_tx_seq, 1) << "the sequence number was spent on the dropped frame";

    // Without a glue nothing goes anywhere and there is no room.
    mavlink_set_channel_io(nullptr);
    EXPECT_EQ(comm_get_txspace(MAVLINK_COMM_3), 0);
    EXPECT_TRUE(mavlink_msg_wind_send(MAVLINK_COMM_3, 1.0f, 2.0f, 3.0f));
    // The 1 comes from the dropped frame, since the glue counts each unlock whether or not bytes
    // were kept. The send without a glue added nothing.
    EXPECT_EQ(io.frames[3], 1u);
}

TEST_F(MAVLinkFraming, PackedPayloadFramedByHandMatchesTheGeneratedSender)
{
    // WIND packed by hand, as a sender that builds its own payload does:
    // direction, speed and vertical speed as floats at 0, 4 and 8.
    const float fields[3] = {270.0f, 6.5f, 0.0f};
    char packet[12];
    // The floats go in as they lie in memory, which is the wire format on a little-endian host.
    memcpy(packet, fields, sizeof(packet));
    // Both lengths are 12 because WIND has no extension fields, and the final 1 is its CRC extra.
    ASSERT_TRUE(_mav_finalize_message_chan_send(MAVLINK_COMM_0, 168, packet, 12, 12, 1));
    ASSERT_TRUE(mavlink_msg_wind_send(MAVLINK_COMM_1, 270.0f, 6.5f,
                                      0.0f)); // fresh channel: same sequence number
    // Whole frames are compared, header and checksum included. The zero in the last field also
    // requires both paths to cut the payload to 8 bytes.
    EXPECT_EQ(io.out[0], io.out[1]);
}
