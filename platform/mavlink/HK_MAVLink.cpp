/*
 * Turns message payloads into MAVLink wire frames and hands received bytes to the parser, with all
 * state kept per channel. Sending runs in two steps: plan_frame() settles version, length and
 * signing without changing the channel, then build_frame() takes the sequence number and writes
 * header, payload, checksum and signature. The direct send path holds the channel's send lock
 * around the second step and the write, so frames leave in sequence order. Outgoing bytes pass
 * through one installed channel object, and without it they are dropped silently.
 */
#include "platform/mavlink/HK_MAVLink.hpp"

#include <string.h>

#include "platform/mavlink/HK_MAVLinkCRC.hpp"
#include "platform/mavlink/HK_MAVLinkParser.hpp"
#include "platform/mavlink/HK_MAVLinkSigning.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the generated coders copy fields as they lie in memory: little-endian targets only");

// Defined by the generated HK_MAVLinkMessageTable.cpp.
extern const mavlink_msg_entry_t hk_mavlink_message_table[];
extern const uint16_t hk_mavlink_message_count;

// Sender identity that _mav_finalize_message_chan_send() reads for each frame; the finalize
// functions take theirs as arguments instead.
mavlink_system_t mavlink_system = {1, 1};
uint8_t mavlink_active;
uint8_t mavlink_private;

namespace {

// Static storage starts out zeroed, so until its status is changed a channel sends unsigned
// MAVLink 2 frames from sequence number 0.
mavlink_status_t channel_status[MAVLINK_COMM_NUM_BUFFERS];
HK_MAVLinkChannelIO *channel_io;

// How a payload goes out on a channel: version, bytes on the wire, signing.
struct FramePlan {
    bool mavlink1;
    bool sign;
    uint8_t len;
    uint16_t frame_len;
};

// Only reads the channel status, so a refused message uses up no sequence number. `plan` is
// complete only when this returns true.
bool plan_frame(const mavlink_status_t &status, uint32_t msgid, const uint8_t *payload,
                uint8_t min_length, uint8_t length, FramePlan &plan)
{
    plan.mavlink1 = (status.flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0;
    if (plan.mavlink1) {
        // The MAVLink 1 header has one byte for the id; without this test id 256 would go out as
        // id 0.
        if (msgid > 0xFF) {
            return false;
        }
        plan.sign = false;
        // Leaves out the extension fields, which lie past min_length. With min_length 28 and
        // length 30, 28 payload bytes are sent and the frame takes 1 + 5 + 28 + 2 = 36 bytes.
        plan.len = min_length < length ? min_length : length;
        plan.frame_len =
            uint16_t(1 + MAVLINK_CORE_HEADER_MAVLINK1_LEN + plan.len + MAVLINK_NUM_CHECKSUM_BYTES);
        return true;
    }
    plan.sign = status.signing != nullptr &&
                (status.signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING) != 0;
    // Trailing zeros are not sent; the first payload byte always is.
    uint8_t len = length;
    // A 9-byte payload ending in four zeros shrinks to 5, giving a frame of 10 + 5 + 2 = 17 bytes,
    // or 30 when signed. A length of 0 skips the loop and stays 0.
    while (len > 1 && payload[len - 1] == 0) {
        len--;
    }
    plan.len = len;
    plan.frame_len = uint16_t(MAVLINK_NUM_HEADER_BYTES + len + MAVLINK_NUM_CHECKSUM_BYTES +
                              (plan.sign ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
    return true;
}

// The fields of a frame header.
struct Header {
    uint8_t magic;
    uint8_t len;
    uint8_t incompat_flags;
    uint8_t compat_flags;
    uint8_t seq;
    uint8_t sysid;
    uint8_t compid;
    uint32_t msgid;
};

// Returns the offset at which the payload starts: 6 for MAVLink 1, 10 for any other magic.
uint16_t put_header(uint8_t *out, const Header &h)
{
    out[0] = h.magic;
    out[1] = h.len;
    if (h.magic == MAVLINK_STX_MAVLINK1) {
        out[2] = h.seq;
        out[3] = h.sysid;
        out[4] = h.compid;
        out[5] = uint8_t(h.msgid);
        return 1 + MAVLINK_CORE_HEADER_MAVLINK1_LEN;
    }
    out[2] = h.incompat_flags;
    out[3] = h.compat_flags;
    out[4] = h.seq;
    out[5] = h.sysid;
    out[6] = h.compid;
    // The id goes out low byte first in three bytes: 0x012345 becomes 45 23 01. Bits above the
    // 24th are lost.
    out[7] = uint8_t(h.msgid);
    out[8] = uint8_t(h.msgid >> 8);
    out[9] = uint8_t(h.msgid >> 16);
    return MAVLINK_NUM_HEADER_BYTES;
}

// Builds the wire bytes of a frame into `out` (MAVLINK_MAX_PACKET_LEN bytes),
// taking the channel's sequence number and signing time stamp. When `msg` is
// given, its header fields, checksum and signature are filled in too.
uint16_t build_frame(mavlink_status_t &status, const FramePlan &plan, uint8_t system_id,
                     uint8_t component_id, uint32_t msgid, const uint8_t *payload,
                     uint8_t crc_extra, uint8_t *out, mavlink_message_t *msg)
{
    // The initialisers follow the declaration order of Header. Taking the sequence number changes
    // the channel, so callers that share a channel need its send lock by now; the 8-bit counter
    // wraps from 255 to 0.
    const Header h = {plan.mavlink1 ? MAVLINK_STX_MAVLINK1 : MAVLINK_STX,
                      plan.len,
                      plan.sign ? MAVLINK_IFLAG_SIGNED : uint8_t(0),
                      0,
                      status.current_tx_seq++,
                      system_id,
                      component_id,
                      msgid};
    uint16_t n = put_header(out, h);
    memcpy(out + n, payload, plan.len);
    n = uint16_t(n + plan.len);
    // Starts after the magic byte, hence n - 1 bytes. The CRC extra byte is then mixed in but
    // never sent, so a receiver with a different definition of the message computes another
    // checksum.
    uint16_t crc = HK_MAVLinkCRC::accumulate(out + 1, n - 1u, HK_MAVLinkCRC::INIT);
    crc = HK_MAVLinkCRC::accumulate(crc_extra, crc);
    out[n++] = uint8_t(crc);
    out[n++] = uint8_t(crc >> 8);
    if (plan.sign) {
        // The length passed stops at the payload's end, as n already counts the checksum. The
        // signature is written behind the checksum, and n is left there so that the copy and the
        // return value below can use it.
        HK_MAVLinkSigning::sign(*status.signing, out, uint16_t(n - MAVLINK_NUM_CHECKSUM_BYTES),
                                out + n);
    }
    if (msg != nullptr) {
        // The payload in `msg` keeps its full content; only `len` shows how much of it went on the
        // wire.
        msg->magic = h.magic;
        msg->len = h.len;
        msg->incompat_flags = h.incompat_flags;
        msg->compat_flags = h.compat_flags;
        msg->seq = h.seq;
        msg->sysid = h.sysid;
        msg->compid = h.compid;
        msg->checksum = crc;
        if (plan.sign) {
            memcpy(msg->signature, out + n, MAVLINK_SIGNATURE_BLOCK_LEN);
        }
    }
    return uint16_t(n + (plan.sign ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
}

} // namespace

// Halves the range [low, high) until the id is found or the range is empty, so the table must be
// sorted by ascending msgid. With 5 rows the first probe is row 2; an empty table gives null at
// once.
const mavlink_msg_entry_t *mavlink_get_msg_entry(uint32_t msgid)
{
    uint16_t low = 0;
    uint16_t high = hk_mavlink_message_count;
    while (low < high) {
        const uint16_t mid = uint16_t((low + high) / 2);
        const uint32_t id = hk_mavlink_message_table[mid].msgid;
        if (id == msgid) {
            return &hk_mavlink_message_table[mid];
        }
        if (id < msgid) {
            low = uint16_t(mid + 1);
        } else {
            high = mid;
        }
    }
    return nullptr;
}

mavlink_status_t *mavlink_get_channel_status(uint8_t chan)
{
    return chan < MAVLINK_COMM_NUM_BUFFERS ? &channel_status[chan] : nullptr;
}

void mavlink_reset_channel_status(uint8_t chan)
{
    mavlink_status_t *status = mavlink_get_channel_status(chan);
    if (status != nullptr) {
        // Also drops the signing pointers, so a signing link has to attach them again after a
        // reset.
        memset(status, 0, sizeof(*status));
    }
}

uint16_t mavlink_finalize_message_chan(mavlink_message_t *msg, uint8_t system_id,
                                       uint8_t component_id, uint8_t chan, uint8_t min_length,
                                       uint8_t length, uint8_t crc_extra)
{
    mavlink_status_t *status = mavlink_get_channel_status(chan);
    FramePlan plan;
    // The null tests come first because plan_frame() is passed references into both objects.
    if (status == nullptr || msg == nullptr ||
        !plan_frame(*status, msg->msgid, msg->payload, min_length, length, plan)) {
        return 0;
    }
    // Scratch space: the checksum and signature are computed over wire bytes, and what the caller
    // keeps is the set of fields copied back into `msg`.
    uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    return build_frame(*status, plan, system_id, component_id, msg->msgid, msg->payload, crc_extra,
                       frame, msg);
}

uint16_t mavlink_finalize_message(mavlink_message_t *msg, uint8_t system_id, uint8_t component_id,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
    return mavlink_finalize_message_chan(msg, system_id, component_id, MAVLINK_COMM_0, min_length,
                                         length, crc_extra);
}

// Copies the stored checksum and signature without computing them again, so a forwarded frame
// keeps its original sender, sequence number and signature.
uint16_t mavlink_msg_to_send_buffer(uint8_t *buf, const mavlink_message_t *msg)
{
    const Header h = {msg->magic, msg->len,   msg->incompat_flags, msg->compat_flags,
                      msg->seq,   msg->sysid, msg->compid,         msg->msgid};
    uint16_t n = put_header(buf, h);
    memcpy(buf + n, msg->payload, msg->len);
    n = uint16_t(n + msg->len);
    buf[n++] = uint8_t(msg->checksum);
    buf[n++] = uint8_t(msg->checksum >> 8);
    // A MAVLink 1 header does not carry the flags byte, so a signed bit left in `msg` must not add
    // a signature there.
    if (msg->magic != MAVLINK_STX_MAVLINK1 && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED)) {
        memcpy(buf + n, msg->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
        n = uint16_t(n + MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return n;
}

bool _mav_finalize_message_chan_send(mavlink_channel_t chan, uint32_t msgid,
                                     const void *packet_bytes, uint8_t min_length, uint8_t length,
                                     uint8_t crc_extra)
{
    const uint8_t *packet = static_cast<const uint8_t *>(packet_bytes);
    mavlink_status_t *status = mavlink_get_channel_status(chan);
    FramePlan plan;
    if (status == nullptr || packet == nullptr ||
        !plan_frame(*status, msgid, packet, min_length, length, plan)) {
        return false;
    }
    uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    // The lock needs the frame's size before the frame exists, which is why the length is planned
    // first. Building under the lock keeps sequence numbers and signing time stamps in the order
    // the frames are written.
    comm_send_lock(chan, plan.frame_len);
    const uint16_t n = build_frame(*status, plan, mavlink_system.sysid, mavlink_system.compid,
                                   msgid, packet, crc_extra, frame, nullptr);
    comm_send_buffer(chan, frame, n);
    comm_send_unlock(chan);
    return true;
}

bool _mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t *msg)
{
    if (chan >= MAVLINK_COMM_NUM_BUFFERS || msg == nullptr) {
        return false;
    }
    uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    // Can be done before locking, as it uses nothing from the channel's state.
    const uint16_t n = mavlink_msg_to_send_buffer(frame, msg);
    comm_send_lock(chan, n);
    comm_send_buffer(chan, frame, n);
    comm_send_unlock(chan);
    return true;
}

mavlink_framing_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t *frame)
{
    mavlink_status_t *status = mavlink_get_channel_status(chan);
    if (status == nullptr || frame == nullptr) {
        return MAVLINK_FRAMING_INCOMPLETE;
    }
    // The `true` marks `c` as a new byte; mavlink_parse_resume() passes false with a dummy 0.
    return HK_MAVLinkParser::feed(chan, *status, *frame, true, c);
}

mavlink_framing_t mavlink_parse_resume(uint8_t chan, mavlink_message_t *frame)
{
    mavlink_status_t *status = mavlink_get_channel_status(chan);
    if (status == nullptr || frame == nullptr) {
        return MAVLINK_FRAMING_INCOMPLETE;
    }
    return HK_MAVLinkParser::feed(chan, *status, *frame, false, 0);
}

void mavlink_set_channel_io(HK_MAVLinkChannelIO *io)
{
    // The comm_ functions below each read this pointer afresh, so replacing it during a send would
    // lock one object and unlock another.
    channel_io = io;
}

uint16_t comm_get_txspace(mavlink_channel_t chan)
{
    return channel_io != nullptr ? channel_io->txspace(chan) : 0;
}

void comm_send_lock(mavlink_channel_t chan, uint16_t length)
{
    // With no object installed this does nothing, yet _mav_finalize_message_chan_send() still
    // takes a sequence number and returns true.
    if (channel_io != nullptr) {
        channel_io->send_lock(chan, length);
    }
}

void comm_send_buffer(mavlink_channel_t chan, const uint8_t *buf, uint16_t length)
{
    if (channel_io != nullptr) {
        channel_io->send_buffer(chan, buf, length);
    }
}

void comm_send_unlock(mavlink_channel_t chan)
{
    if (channel_io != nullptr) {
        channel_io->send_unlock(chan);
    }
}

void hk_mav_copy_text(char *field, const char *text, size_t size)
{
    size_t n = 0;
    if (text != nullptr) {
        // The bound is tested before the character, so text[size] is never read. With size 4,
        // "abcdef" fills the field as "abcd" and the memset below clears nothing; a null text
        // leaves n at 0 and clears the whole field.
        while (n < size && text[n] != '\0') {
            field[n] = text[n];
            n++;
        }
    }
    memset(field + n, 0, size - n);
}
