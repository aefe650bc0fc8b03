// HK_MAVLinkParser: the byte-at-a-time frame parser behind mavlink_parse_char().
//
// It walks each candidate frame through its header, payload, checksum and
// signature, keeping its state in the channel status and the frame in the
// link's frame buffer. A frame is accepted when its message is known (the
// CRC extra comes from the message table), its incompatibility flags are
// understood, its checksum matches, a MAVLink 1 payload is not shorter than
// the message, and signing lets it in. A candidate that fails for a framing
// reason (flags, unknown id, length, checksum) was perhaps never a frame: its
// bytes after the magic are parsed again, so a real frame that started inside
// it is still found. A frame refused by signing was a real frame and is
// dropped whole. Each refusal is counted in the status.
#pragma once

#include <stdint.h>

#include "platform/mavlink/HK_MAVLink.hpp"

class HK_MAVLinkParser {
public:
    // Feeds the bytes still waiting from an earlier resync, then `byte` when
    // `have_byte`, until a frame is accepted. Bytes after an accepted frame
    // wait in the status for the next call. Returns OK with the frame in
    // `frame`, or INCOMPLETE. `status` is channel `chan`'s: a signature check
    // holds that channel's send lock, since senders on other threads advance
    // the same signing time stamp.
    static mavlink_framing_t feed(uint8_t chan, mavlink_status_t &status, mavlink_message_t &frame,
                                  bool have_byte, uint8_t byte);

    // Parser states (mavlink_status_t::parse_state).
    enum State : uint8_t {
        IDLE = 0,
        GOT_STX,
        GOT_LENGTH,
        GOT_INCOMPAT,
        GOT_COMPAT,
        GOT_SEQ,
        GOT_SYSID,
        GOT_COMPID,
        GOT_MSGID1,
        GOT_MSGID2,
        PAYLOAD,
        GOT_PAYLOAD,
        GOT_CRC1,
        SIGNATURE,
    };

private:
    enum class Step : uint8_t { MORE, ACCEPTED, REFUSED, RESYNC };

    static Step step(uint8_t chan, mavlink_status_t &status, mavlink_message_t &frame,
                     uint8_t byte);
    static Step header_complete(mavlink_status_t &status, mavlink_message_t &frame);
    static Step frame_complete(uint8_t chan, mavlink_status_t &status, mavlink_message_t &frame);
    static bool signature_ok(uint8_t chan, mavlink_status_t &status,
                             const mavlink_message_t &frame);
    static void resync(mavlink_status_t &status, const mavlink_message_t &frame);
    static void payload_complete(mavlink_status_t &status);
};
