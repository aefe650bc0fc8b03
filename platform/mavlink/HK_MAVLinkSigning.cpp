/*
 * Builds and verifies the signature block of MAVLink 2 frames. sign() and check() share compute(),
 * so both hash the same fields in the same order. They also share signing.timestamp: sign() uses
 * and advances it, and check() raises it to the newest accepted time. check() verifies the
 * signature first, then the time stamp against the sender's stream, and stores state last.
 */
#include "platform/mavlink/HK_MAVLinkSigning.hpp"

#include <string.h>

#include "platform/mavlink/HK_SHA256.hpp"

namespace {

constexpr uint8_t TIMESTAMP_LEN = 6;
constexpr uint8_t SIGNATURE_LEN = 6;
constexpr uint8_t SIGNATURE_OFS = 1 + TIMESTAMP_LEN;

void put_timestamp(uint8_t *out, uint64_t timestamp)
{
    for (uint8_t i = 0; i < TIMESTAMP_LEN; i++) {
        // The low byte goes first and bits above 47 are dropped: 0x010203 is stored as 03 02 01 00
        // 00 00.
        out[i] = uint8_t(timestamp >> (8 * i));
    }
}

uint64_t get_timestamp(const uint8_t *in)
{
    uint64_t t = 0;
    for (uint8_t i = 0; i < TIMESTAMP_LEN; i++) {
        // The cast must come before the shift, which reaches 40 bits and would not fit in an int.
        t |= uint64_t(in[i]) << (8 * i);
    }
    return t;
}

} // namespace

void HK_MAVLinkSigning::compute(const uint8_t key[32], const uint8_t *frame,
                                uint16_t header_and_payload_len, const uint8_t checksum[2],
                                const uint8_t link_and_time[7], uint8_t signature[6])
{
    HK_SHA256 sha;
    sha.update(key, 32);
    sha.update(frame, header_and_payload_len);
    sha.update(checksum, 2);
    sha.update(link_and_time, 1 + TIMESTAMP_LEN);
    uint8_t digest[HK_SHA256::DIGEST_LEN];
    sha.final(digest);
    memcpy(signature, digest, SIGNATURE_LEN);
    sha.wipe();
    // Just 6 of the 32 digest bytes are sent. Writing through a volatile pointer keeps the
    // compiler from removing the clearing of an array that is not read again.
    volatile uint8_t *d = digest;
    for (size_t i = 0; i < sizeof(digest); i++) {
        d[i] = 0;
    }
}

void HK_MAVLinkSigning::sign(mavlink_signing_t &signing, const uint8_t *frame,
                             uint16_t header_and_payload_len,
                             uint8_t block[MAVLINK_SIGNATURE_BLOCK_LEN])
{
    // The link id and time stamp must be in the block before compute() runs, because it hashes
    // them from there.
    block[0] = signing.link_id;
    put_timestamp(block + 1, signing.timestamp);
    signing.timestamp++;
    compute(signing.secret_key, frame, header_and_payload_len, frame + header_and_payload_len,
            block, block + SIGNATURE_OFS);
}

uint64_t HK_MAVLinkSigning::block_timestamp(const uint8_t block[MAVLINK_SIGNATURE_BLOCK_LEN])
{
    return get_timestamp(block + 1);
}

HK_MAVLinkSigning::Result HK_MAVLinkSigning::check(mavlink_signing_t &signing,
                                                   mavlink_signing_streams_t &streams,
                                                   const mavlink_message_t &msg)
{
    uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    const uint16_t frame_len = mavlink_msg_to_send_buffer(frame, &msg);
    // Holds only for a signed frame, whose rebuilt form ends with checksum and signature. With 9
    // payload bytes, 34 - 13 - 2 leaves 19: the 10 header bytes and the payload.
    const uint16_t signed_len =
        uint16_t(frame_len - MAVLINK_SIGNATURE_BLOCK_LEN - MAVLINK_NUM_CHECKSUM_BYTES);
    uint8_t expected[SIGNATURE_LEN];
    compute(signing.secret_key, frame, signed_len, frame + signed_len, msg.signature, expected);
    uint8_t diff = 0;
    for (uint8_t i = 0; i < SIGNATURE_LEN; i++) {
        diff |= uint8_t(expected[i] ^ msg.signature[SIGNATURE_OFS + i]);
    }
    if (diff != 0) {
        return Result::BAD_SIGNATURE;
    }

    const uint8_t link_id = msg.signature[0];
    const uint64_t timestamp = get_timestamp(msg.signature + 1);
    const uint16_t count = streams.num_signing_streams < MAVLINK_MAX_SIGNING_STREAMS
                               ? streams.num_signing_streams
                               : MAVLINK_MAX_SIGNING_STREAMS;
    // A stream is the triple of link, system and component id. If none matches, i ends equal to
    // count, the first free entry.
    uint16_t i = 0;
    while (i < count &&
           !(streams.stream[i].link_id == link_id && streams.stream[i].sysid == msg.sysid &&
             streams.stream[i].compid == msg.compid)) {
        i++;
    }
    if (i < count) {
        // An equal time stamp is refused too: after 500, the stream needs at least 501.
        if (timestamp <= get_timestamp(streams.stream[i].timestamp_bytes)) {
            return Result::REPLAYED;
        }
    } else {
        // Adding the lag on the left avoids the wrap that subtracting it from a small local time
        // would cause. A 48-bit time stamp leaves ample room in 64 bits.
        if (timestamp + MAVLINK_SIGNING_NEW_STREAM_MAX_LAG < signing.timestamp) {
            return Result::STALE;
        }
        if (count >= MAVLINK_MAX_SIGNING_STREAMS) {
            return Result::TABLE_FULL;
        }
        streams.stream[i].link_id = link_id;
        streams.stream[i].sysid = msg.sysid;
        streams.stream[i].compid = msg.compid;
        streams.num_signing_streams = uint16_t(count + 1);
    }
    put_timestamp(streams.stream[i].timestamp_bytes, timestamp);
    if (timestamp > signing.timestamp) {
        signing.timestamp = timestamp;
    }
    return Result::OK;
}
