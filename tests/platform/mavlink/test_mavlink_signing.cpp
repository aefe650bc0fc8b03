// MAVLink 2 signing: signed frames verify against a signature computed here
// from the format; a flipped bit, a wrong key, a replay or a stale time stamp
// is refused; unsigned frames pass only where the link's callback agrees.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "platform/mavlink/HK_SHA256.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"
#include "tests/platform/mavlink/HK_MAVLinkReferenceCRC.hpp"

namespace {

// MAVLink 2 signature time counts in units of 10 microseconds, so 300000000000 units are 3,000,000
// s, or 34.7 days. The value fits the 48 bits a frame carries.
constexpr uint64_t START_TIME = 300000000000ull; // about 35 days after 2015-01-01

// Returning true lets an unsigned frame through. make_signing installs this in both signing
// states, and of the messages sent here only the radio status passes.
bool accept_radio_status_only(const mavlink_status_t *, uint32_t msgid)
{
    return msgid == MAVLINK_MSG_ID_RADIO_STATUS;
}

class MAVLinkSigning : public MAVLinkFixture {
protected:
    void SetUp() override
    {
        MAVLinkFixture::SetUp();
        // The 32 key bytes run from 0xC0 to 0xDF and all differ, so a key read in the wrong order
        // or cut short changes the digest.
        for (uint8_t i = 0; i < 32; i++) {
            key[i] = uint8_t(0xC0 + i);
        }
        // Some tests call SetUp once per case, and the sender's clock restarts at START_TIME each
        // time. A stream remembered from an earlier case would make the next case's first frame
        // look like a replay.
        streams = mavlink_signing_streams_t{};
        // Channel 0 signs what it sends; channel 1 checks what it receives.
        tx = make_signing(key, 0, START_TIME);
        rx = make_signing(key, 1, START_TIME);
        status(0).signing = &tx;
        status(1).signing = &rx;
        status(1).signing_streams = &streams;
    }

    // The key is copied into the returned state, so a test can alter the key of one side and leave
    // the other side's as it was.
    static mavlink_signing_t make_signing(const uint8_t *k, uint8_t link_id, uint64_t timestamp)
    {
        mavlink_signing_t s{};
        s.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        s.link_id = link_id;
        s.timestamp = timestamp;
        memcpy(s.secret_key, k, 32);
        s.accept_unsigned_callback = accept_radio_status_only;
        return s;
    }

    // Clearing the output first means the returned bytes are exactly one frame. While tx signs,
    // each call also moves its time stamp on by one, so even equal arguments give a new frame and
    // a replay has to reuse the returned bytes.
    std::vector<uint8_t> signed_wind(float direction)
    {
        io.out[0].clear();
        mavlink_msg_wind_send(MAVLINK_COMM_0, direction, 2.0f, 3.0f);
        return io.out[0];
    }

    uint8_t key[32];
    mavlink_signing_t tx{}, rx{};
    mavlink_signing_streams_t streams{};
};

} // namespace

TEST_F(MAVLinkSigning, SignedFrameMatchesTheFormatAndVerifies)
{
    const std::vector<uint8_t> f = signed_wind(1.0f);
    // Header 10, payload 12, checksum 2 and signature block 13 make 37 bytes. The last float is
    // 3.0, whose top byte 0x40 ends the payload, so MAVLink 2 has no trailing zeros to cut.
    ASSERT_EQ(f.size(), 10u + 12 + 2 + 13);
    EXPECT_EQ(f[2], MAVLINK_IFLAG_SIGNED);
    // The block starts at 10 + 12 + 2 = 24 and holds the link id in byte 0, the time stamp in
    // bytes 1 to 6 and the signature in bytes 7 to 12.
    const uint8_t *block = f.data() + 24;
    EXPECT_EQ(block[0], 0) << "link id";
    uint64_t ts = 0;
    // The 48-bit time stamp is sent low byte first.
    for (int i = 0; i < 6; i++)
        ts |= uint64_t(block[1 + i]) << (8 * i);
    EXPECT_EQ(ts, START_TIME);
    EXPECT_EQ(tx.timestamp, START_TIME + 1) << "each signed frame takes its own time stamp";

    // SHA-256 over key, header, payload, checksum, link id and time stamp.
    HK_SHA256 sha;
    // The order of the updates is part of the format. The 24 bytes include the start byte, which
    // the checksum leaves out.
    sha.update(key, 32);
    sha.update(f.data(), 24);
    sha.update(block, 7);
    uint8_t digest[32];
    sha.final(digest);
    // Only the first 6 of the 32 digest bytes travel in the frame.
    EXPECT_EQ(memcmp(digest, block + 7, 6), 0);

    const auto frames = parse(1, f);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(status(1).flags & MAVLINK_STATUS_FLAG_IN_SIGNED, 0);
    EXPECT_EQ(streams.num_signing_streams, 1);
    EXPECT_EQ(rx.timestamp, START_TIME) << "the local time stamp was not behind";
    EXPECT_EQ(io.frames[1], 1u) << "the check holds the receiving channel's send lock";
    EXPECT_FALSE(io.locked[1]);
}

TEST_F(MAVLinkSigning, TamperedWrongKeyReplayedAndStaleFramesAreRefused)
{
    enum Fault { FLIP_SIGNATURE, FLIP_TIMESTAMP, FLIP_PAYLOAD, WRONG_KEY, REPLAY, STALE, NONE };
    struct Case {
        const char *what;
        Fault fault;
        bool accepted;
    };
    const Case cases[] = {
        {"intact", NONE, true},
        {"one signature bit flipped", FLIP_SIGNATURE, false},
        {"one time stamp bit flipped", FLIP_TIMESTAMP, false},
        {"one payload bit flipped, checksum mended", FLIP_PAYLOAD, false},
        {"signed with another key", WRONG_KEY, false},
        {"the same frame twice", REPLAY, false},
        {"a new stream over a minute behind", STALE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The counts expected below are per case, so the key, both clocks and the stream table
        // have to start over.
        SetUp();
        // The key is changed before sending and only in tx, so the frame is well formed and
        // consistently signed, but rx computes another signature.
        if (c.fault == WRONG_KEY)
            tx.secret_key[5] ^= 0x10;
        std::vector<uint8_t> f = signed_wind(7.0f);
        if (c.fault == FLIP_SIGNATURE)
            f[f.size() - 1] ^= 0x04;
        // Byte 24 is the link id, so byte 25 is the low byte of the time stamp. START_TIME is
        // even, so the flip makes it one unit later: the frame is not stale, and the signature
        // alone must refuse it.
        if (c.fault == FLIP_TIMESTAMP)
            f[24 + 1] ^= 0x01;
        if (c.fault == FLIP_PAYLOAD) {
            // The payload starts at byte 10, so byte 12 belongs to the direction. 7.0f is stored
            // as 00 00 E0 40, and the flip turns E0 into C0, which reads as 6.0f.
            f[12] ^= 0x20;
            // The checksum covers the 9 header bytes after the start byte, the 12 payload bytes
            // and then the message's extra CRC byte. Unless it is mended, the frame would fail as
            // a bad checksum and leave the signature check untried.
            uint16_t crc = reference_crc16(f.data() + 1, 9 + 12);
            crc = reference_crc16(&MAVLINK_MSG_ID_WIND_CRC, 1, crc);
            f[22] = uint8_t(crc);
            f[23] = uint8_t(crc >> 8);
        }
        // This puts the frame one unit beyond the allowed lag. The stream test below covers the
        // exact limit, which is accepted.
        if (c.fault == STALE)
            rx.timestamp = START_TIME + MAVLINK_SIGNING_NEW_STREAM_MAX_LAG + 1;
        std::vector<uint8_t> stream = f;
        if (c.fault == REPLAY) {
            // The first copy must be accepted, as that records the stream's time stamp. The second
            // copy is then refused because its time stamp is no newer.
            ASSERT_EQ(parse(1, f).size(), 1u);
        }
        const size_t got = parse(1, stream).size();
        EXPECT_EQ(got, c.accepted ? 1u : 0u);
        EXPECT_EQ(status(1).bad_signature_count, c.accepted ? 0u : 1u);
        EXPECT_EQ(status(1).bad_crc_count, 0u);
    }
}

TEST_F(MAVLinkSigning, StreamsAreTrackedPerSenderAndTheTableIsBounded)
{
    // One minute behind is still accepted for a new stream.
    rx.timestamp = START_TIME + MAVLINK_SIGNING_NEW_STREAM_MAX_LAG;
    for (uint8_t sysid = 1; sysid <= MAVLINK_MAX_SIGNING_STREAMS + 1; sysid++) {
        // The sender's ids come from this global, so each pass looks like a new stream to the
        // receiver. The last pass is one more than the table holds.
        mavlink_system = {sysid, 1};
        const size_t got = parse(1, signed_wind(1.0f)).size();
        EXPECT_EQ(got, sysid <= MAVLINK_MAX_SIGNING_STREAMS ? 1u : 0u) << int(sysid);
    }
    EXPECT_EQ(streams.num_signing_streams, MAVLINK_MAX_SIGNING_STREAMS);
    // A known stream moves on with every newer frame.
    mavlink_system = {3, 1};
    // The table is full by now, yet a sender already in it must still be found and accepted.
    EXPECT_EQ(parse(1, signed_wind(2.0f)).size(), 1u);
    EXPECT_EQ(status(1).bad_signature_count, 1u);

    // A corrupt stream count is read as a full table, never past its end.
    streams.num_signing_streams = 60000;
    mavlink_system = {99, 1};
    EXPECT_EQ(parse(1, signed_wind(3.0f)).size(), 0u);
    EXPECT_EQ(status(1).bad_signature_count, 2u);
}

TEST_F(MAVLinkSigning, UnsignedFramesPassOnlyWhereTheCallbackAgrees)
{
    struct Case {
        const char *what;
        bool callback;
        uint32_t msgid;
        bool accepted;
    };
    const Case cases[] = {
        {"radio status, callback installed", true, MAVLINK_MSG_ID_RADIO_STATUS, true},
        {"command, callback installed", true, MAVLINK_MSG_ID_COMMAND_LONG, false},
        {"radio status, no callback", false, MAVLINK_MSG_ID_RADIO_STATUS, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        status(0).signing = nullptr; // the sender does not sign
        // Without a callback an unsigned frame is refused, even one the callback would have let
        // in.
        if (!c.callback)
            rx.accept_unsigned_callback = nullptr;
        if (c.msgid == MAVLINK_MSG_ID_RADIO_STATUS) {
            mavlink_msg_radio_status_send(MAVLINK_COMM_0, 100, 90, 50, 10, 5, 0, 0);
        } else {
            mavlink_msg_command_long_send(MAVLINK_COMM_0, 1, 1, 400, 0, 1.0f, 0, 0, 0, 0, 0, 0);
        }
        EXPECT_EQ(io.out[0][2], 0) << "sent unsigned";
        EXPECT_EQ(parse(1, io.out[0]).size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(status(1).unsigned_refused_count, c.accepted ? 0u : 1u);
    }
}

TEST_F(MAVLinkSigning, ChannelsWithoutSigningNeitherSignNorCheck)
{
    // A MAVLink 1 channel never signs, even with signing state.
    status(0).flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_msg_wind_send(MAVLINK_COMM_0, 1.0f, 2.0f, 3.0f);
    EXPECT_EQ(io.out[0][0], MAVLINK_STX_MAVLINK1);
    // Header 6, payload 12 and checksum 2 make 20 bytes, with no signature block. The unchanged
    // tx.timestamp shows that no time stamp was used up either.
    EXPECT_EQ(io.out[0].size(), 6u + 12 + 2);
    EXPECT_EQ(tx.timestamp, START_TIME);

    // Signing state without the sign-outgoing flag sends unsigned frames.
    status(0).flags = 0;
    tx.flags = 0;
    io.out[0].clear();
    mavlink_msg_wind_send(MAVLINK_COMM_0, 1.0f, 2.0f, 3.0f);
    EXPECT_EQ(io.out[0][2], 0);

    // A channel that does not sign accepts signed frames as they are.
    tx.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    status(1).signing = nullptr;
    status(1).signing_streams = nullptr;
    EXPECT_EQ(parse(1, signed_wind(1.0f)).size(), 1u);
}
