// HK_MAVLinkSigning: the MAVLink 2 signature block and its check.
//
// A signed frame carries 13 bytes after its checksum: the link id, a 48-bit
// time stamp (10 us units since 2015-01-01 00:00:00 UTC, little-endian) and
// the first 48 bits of SHA-256 over the 32-byte secret key, the 10 header
// bytes (magic included), the payload as sent, the two checksum bytes, the
// link id and the time stamp. The framing code signs outgoing frames with
// sign(); the parser checks incoming ones with check(), which also keeps the
// per-stream time stamp table so that a replayed or stale frame is refused.
//
// Both run under the caller's exclusion: sign() with the channel's send lock
// held, check() in the receiving link's task. The key is only hashed; the
// hash state is wiped after each use and nothing is logged.
#pragma once

#include <stdint.h>

#include "platform/mavlink/HK_MAVLink.hpp"

class HK_MAVLinkSigning {
public:
    enum class Result : uint8_t {
        OK,            // signature matches and the time stamp moves its stream forward
        BAD_SIGNATURE, // signature does not match the key
        REPLAYED,      // time stamp not newer than the last one of its stream
        STALE,         // new stream whose time stamp lags the local one by over a minute
        TABLE_FULL,    // new stream, but the stream table has no free entry
    };

    // Fills `block` (13 bytes) for a frame whose first `header_and_payload_len`
    // bytes (header, then payload) are at `frame`, followed by the two
    // checksum bytes: link id and time stamp from `signing`, whose time stamp
    // then advances by one so no two frames share it.
    static void sign(mavlink_signing_t &signing, const uint8_t *frame,
                     uint16_t header_and_payload_len, uint8_t block[MAVLINK_SIGNATURE_BLOCK_LEN]);

    // Checks the signature block of received frame `msg` (incompat bit 0 set,
    // signature bytes filled). On OK records the frame's time stamp as its
    // stream's newest and raises `signing.timestamp` to it when higher; on any
    // failure changes nothing. Signature bytes are compared in constant time.
    [[nodiscard]] static Result check(mavlink_signing_t &signing,
                                      mavlink_signing_streams_t &streams,
                                      const mavlink_message_t &msg);

    // The 48-bit time stamp of a signature block.
    static uint64_t block_timestamp(const uint8_t block[MAVLINK_SIGNATURE_BLOCK_LEN]);

private:
    static void compute(const uint8_t key[32], const uint8_t *frame,
                        uint16_t header_and_payload_len, const uint8_t checksum[2],
                        const uint8_t link_and_time[7], uint8_t signature[6]);
};
