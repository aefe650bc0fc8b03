/*
 * Turns a stream of single bytes into MAVLink 1 and 2 frames, handing over at most one per call.
 * The parse position lives in the channel status and the half-built frame in the message, so both
 * must come back unchanged on the next call. feed() picks the next byte, step() makes one state
 * transition with it, and the returned Step tells feed() to go on, deliver, drop or rewind. No raw
 * copy of the input is kept: a rewind rebuilds the bytes from the frame's fields and queues them
 * in status.replay, which is drained before a new byte is read.
 */
#include "platform/mavlink/HK_MAVLinkParser.hpp"

#include <string.h>

#include "platform/mavlink/HK_MAVLinkCRC.hpp"
#include "platform/mavlink/HK_MAVLinkSigning.hpp"

// One call can run many steps. Each rewind queues the failed candidate without its first byte, so
// fewer bytes remain to be parsed every time and the loop ends.
mavlink_framing_t HK_MAVLinkParser::feed(uint8_t chan, mavlink_status_t &status,
                                         mavlink_message_t &frame, bool have_byte, uint8_t byte)
{
    for (;;) {
        uint8_t b;
        if (status.replay_pos < status.replay_len) {
            b = status.replay[status.replay_pos++];
        } else if (have_byte) {
            status.replay_pos = status.replay_len = 0;
            b = byte;
            have_byte = false;
        } else {
            status.replay_pos = status.replay_len = 0;
            return MAVLINK_FRAMING_INCOMPLETE;
        }
        const Step s = step(chan, status, frame, b);
        if (s == Step::MORE) {
            continue;
        }
        // Every result but MORE ends the candidate. The state must be IDLE before the queued bytes
        // are read, or they would be taken as a continuation of the failed frame.
        status.parse_state = IDLE;
        if (s == Step::RESYNC) {
            status.packet_rx_drop_count++;
            resync(status, frame);
        } else if (s == Step::REFUSED) {
            // Nothing is queued here, so parsing goes on with the byte after the refused frame.
            status.packet_rx_drop_count++;
        } else {
            // The frame was completed from queued bytes alone, so this call's byte has not been
            // read and would be lost on return. With replay_pos 20 and replay_len 25, the five
            // waiting bytes move to the front and the new byte goes to index 5.
            if (have_byte) {
                // Keep the new byte behind the ones still waiting.
                if (status.replay_pos > 0) {
                    memmove(status.replay, status.replay + status.replay_pos,
                            status.replay_len - status.replay_pos);
                    status.replay_len = uint16_t(status.replay_len - status.replay_pos);
                    status.replay_pos = 0;
                }
                if (status.replay_len < sizeof(status.replay)) {
                    status.replay[status.replay_len++] = byte;
                }
            }
            return MAVLINK_FRAMING_OK;
        }
    }
}

// Each state names the last field received, so its case stores the field that follows it: GOT_SEQ
// stores the system id.
HK_MAVLinkParser::Step HK_MAVLinkParser::step(uint8_t chan, mavlink_status_t &status,
                                              mavlink_message_t &frame, uint8_t byte)
{
    if (status.parse_state != IDLE) {
        status.frame_bytes++;
        // The checksum covers the length byte through the last payload byte, not the magic. The
        // comparison relies on the order of the State values: PAYLOAD must stay below GOT_PAYLOAD,
        // and the checksum and signature states at or above it.
        if (status.parse_state < GOT_PAYLOAD) {
            status.crc_running = HK_MAVLinkCRC::accumulate(byte, status.crc_running);
        }
    }
    const bool mavlink1 = frame.magic == MAVLINK_STX_MAVLINK1;
    switch (status.parse_state) {
    case IDLE:
        if (byte == MAVLINK_STX || byte == MAVLINK_STX_MAVLINK1) {
            frame.magic = byte;
            status.frame_bytes = 1;
            status.crc_running = HK_MAVLinkCRC::INIT;
            status.parse_state = GOT_STX;
        }
        return Step::MORE;
    case GOT_STX:
        frame.len = byte;
        frame.incompat_flags = 0;
        frame.compat_flags = 0;
        // A MAVLink 1 header has no flag bytes, so the state jumps ahead and the next byte is
        // taken as the sequence number. The flags were cleared above because the frame buffer may
        // hold those of an earlier frame, and a leftover signed bit would make the parser wait for
        // a signature.
        status.parse_state = mavlink1 ? GOT_COMPAT : GOT_LENGTH;
        return Step::MORE;
    case GOT_LENGTH:
        frame.incompat_flags = byte;
        // An unknown incompatibility flag may change the frame's layout, so the bytes that follow
        // cannot be interpreted.
        if ((byte & ~MAVLINK_IFLAG_MASK) != 0) {
            status.incompatible_count++;
            return Step::RESYNC;
        }
        status.parse_state = GOT_INCOMPAT;
        return Step::MORE;
    case GOT_INCOMPAT:
        frame.compat_flags = byte;
        status.parse_state = GOT_COMPAT;
        return Step::MORE;
    case GOT_COMPAT:
        frame.seq = byte;
        status.parse_state = GOT_SEQ;
        return Step::MORE;
    case GOT_SEQ:
        frame.sysid = byte;
        status.parse_state = GOT_SYSID;
        return Step::MORE;
    case GOT_SYSID:
        frame.compid = byte;
        status.parse_state = GOT_COMPID;
        return Step::MORE;
    case GOT_COMPID:
        // Plain assignment clears the upper bits left by an earlier frame; the two later id bytes
        // of MAVLink 2 are ORed in. Bytes 0x01, 0x02, 0x00 give id 0x000201.
        frame.msgid = byte;
        if (mavlink1) {
            return header_complete(status, frame);
        }
        status.parse_state = GOT_MSGID1;
        return Step::MORE;
    case GOT_MSGID1:
        frame.msgid |= uint32_t(byte) << 8;
        status.parse_state = GOT_MSGID2;
        return Step::MORE;
    case GOT_MSGID2:
        frame.msgid |= uint32_t(byte) << 16;
        return header_complete(status, frame);
    case PAYLOAD:
        frame.payload[status.packet_idx++] = byte;
        if (status.packet_idx >= frame.len) {
            payload_complete(status);
        }
        return Step::MORE;
    case GOT_PAYLOAD:
        frame.checksum = byte;
        status.parse_state = GOT_CRC1;
        return Step::MORE;
    case GOT_CRC1:
        // The checksum arrives low byte first: 0x34 then 0x12 gives 0x1234. By now crc_running
        // already includes the CRC extra.
        frame.checksum = uint16_t(frame.checksum | (uint16_t(byte) << 8));
        if (frame.checksum != status.crc_running) {
            status.bad_crc_count++;
            return Step::RESYNC;
        }
        if (frame.incompat_flags & MAVLINK_IFLAG_SIGNED) {
            // packet_idx counted the payload bytes and now starts again as the index into the
            // signature block.
            status.packet_idx = 0;
            status.parse_state = SIGNATURE;
            return Step::MORE;
        }
        return frame_complete(chan, status, frame);
    case SIGNATURE:
        frame.signature[status.packet_idx++] = byte;
        if (status.packet_idx >= MAVLINK_SIGNATURE_BLOCK_LEN) {
            return frame_complete(chan, status, frame);
        }
        return Step::MORE;
    default:
        status.parse_state = IDLE;
        return Step::MORE;
    }
}

// Runs once the last message id byte is stored and already in the checksum. The table lookup must
// come before the payload, since its CRC extra closes the checksum.
HK_MAVLinkParser::Step HK_MAVLinkParser::header_complete(mavlink_status_t &status,
                                                         mavlink_message_t &frame)
{
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(frame.msgid);
    if (entry == nullptr) {
        status.unknown_msgid_count++;
        return Step::RESYNC;
    }
    // MAVLink 2 senders may cut trailing zero bytes from the payload, so a short length is valid
    // there and only MAVLink 1 is held to the minimum.
    if (frame.magic == MAVLINK_STX_MAVLINK1 && frame.len < entry->min_msg_len) {
        status.bad_length_count++;
        return Step::RESYNC;
    }
    status.crc_extra = entry->crc_extra;
    status.packet_idx = 0;
    // With an empty payload the next byte is already the checksum. Entering PAYLOAD would store
    // that byte as data.
    if (frame.len == 0) {
        payload_complete(status);
    } else {
        status.parse_state = PAYLOAD;
    }
    return Step::MORE;
}

// The payload is complete: close the checksum with the message's CRC extra.
void HK_MAVLinkParser::payload_complete(mavlink_status_t &status)
{
    status.crc_running = HK_MAVLinkCRC::accumulate(status.crc_extra, status.crc_running);
    status.parse_state = GOT_PAYLOAD;
}

// Without a stream table there is nowhere to keep the last time stamps, so the check fails and the
// signed frame is refused. The lock spans the whole check because it both reads and raises the
// shared signing time stamp.
bool HK_MAVLinkParser::signature_ok(uint8_t chan, mavlink_status_t &status,
                                    const mavlink_message_t &frame)
{
    if (status.signing_streams == nullptr) {
        return false;
    }
    comm_send_lock(mavlink_channel_t(chan), 0);
    const HK_MAVLinkSigning::Result result =
        HK_MAVLinkSigning::check(*status.signing, *status.signing_streams, frame);
    comm_send_unlock(mavlink_channel_t(chan));
    return result == HK_MAVLinkSigning::Result::OK;
}

// Decides on signing before it touches the receive flags, sequence number or success count, so a
// refused frame leaves these as they were. With no signing set up on the channel, signed and
// unsigned frames both pass.
HK_MAVLinkParser::Step HK_MAVLinkParser::frame_complete(uint8_t chan, mavlink_status_t &status,
                                                        mavlink_message_t &frame)
{
    const bool is_signed = (frame.incompat_flags & MAVLINK_IFLAG_SIGNED) != 0;
    if (status.signing != nullptr) {
        if (is_signed) {
            if (!signature_ok(chan, status, frame)) {
                status.bad_signature_count++;
                return Step::REFUSED;
            }
        } else {
            const mavlink_accept_unsigned_t accept = status.signing->accept_unsigned_callback;
            // A missing callback means that no unsigned frame is let in.
            if (accept == nullptr || !accept(&status, frame.msgid)) {
                status.unsigned_refused_count++;
                return Step::REFUSED;
            }
        }
    }
    // Clears what an earlier, longer frame left in the reused buffer and restores the zeros cut by
    // a MAVLink 2 sender. With len 9, bytes 9 onward become zero.
    memset(frame.payload + frame.len, 0, MAVLINK_MAX_PAYLOAD_LEN - frame.len);
    status.flags =
        uint8_t(status.flags & ~(MAVLINK_STATUS_FLAG_IN_MAVLINK1 | MAVLINK_STATUS_FLAG_IN_SIGNED));
    if (frame.magic == MAVLINK_STX_MAVLINK1) {
        status.flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;
    }
    if (is_signed) {
        status.flags |= MAVLINK_STATUS_FLAG_IN_SIGNED;
    }
    status.current_rx_seq = frame.seq;
    status.packet_rx_success_count++;
    return Step::ACCEPTED;
}

// The candidate in `frame` failed: parse its bytes after the magic again,
// ahead of the bytes still waiting.
void HK_MAVLinkParser::resync(mavlink_status_t &status, const mavlink_message_t &frame)
{
    uint8_t candidate[MAVLINK_MAX_PACKET_LEN];
    const uint16_t full = mavlink_msg_to_send_buffer(candidate, &frame);
    // Only bytes really received may be queued, while the rebuilt frame also holds fields not yet
    // read. A bad flag byte is the third byte, so take becomes 2: the length and the flags. A bad
    // checksum on a MAVLink 2 frame with 9 payload bytes gives 21 received and 20 queued.
    uint16_t take = status.frame_bytes < full ? status.frame_bytes : full;
    take = take > 0 ? uint16_t(take - 1) : 0;
    uint16_t waiting = uint16_t(status.replay_len - status.replay_pos);
    if (take + waiting > sizeof(status.replay)) {
        // Cannot happen (the waiting bytes lie inside the candidate's span);
        // keep the newest bytes rather than overrun.
        waiting = uint16_t(sizeof(status.replay) - take);
        status.replay_pos = uint16_t(status.replay_len - waiting);
    }
    // The waiting bytes must move before the candidate's are copied to the front, which would
    // overwrite them. The regions can overlap, hence memmove.
    memmove(status.replay + take, status.replay + status.replay_pos, waiting);
    memcpy(status.replay, candidate + 1, take);
    status.replay_pos = 0;
    status.replay_len = uint16_t(take + waiting);
    status.frame_bytes = 0;
}
