// The MAVLink 2 runtime: frame records, per-channel state, framing and
// sending, the frame parser and the channel glue.
//
// Every component that speaks MAVLink uses this header, mostly through the
// generated message code (mavlink/HK_MAVLinkMessages.hpp), whose pack, send
// and decode functions call the framing functions below. Received bytes come
// from the ground-station links, which feed them to mavlink_parse_char() one
// at a time with the link's frame buffer; outgoing frames leave through the
// channel glue (comm_send_lock / comm_send_buffer / comm_send_unlock), which
// the ground-station front end supplies by installing an HK_MAVLinkChannelIO.
//
// Wire format (all multi-byte fields little-endian):
//   MAVLink 1: 0xFE len seq sysid compid msgid(1) payload crc(2)
//   MAVLink 2: 0xFD len incompat compat seq sysid compid msgid(3) payload
//              crc(2) [signature(13) when incompat bit 0 is set]
// The CRC is CRC-16/MCRF4XX over everything after the magic byte up to the
// payload's end, followed by the message's CRC extra byte. MAVLink 2 senders
// drop trailing zero bytes of the payload (keeping at least one); receivers
// read missing bytes as zero.
//
// State is per channel (MAVLINK_COMM_0 .. MAVLINK_COMM_4). Nothing here
// allocates or logs; the only waiting is for a channel's send lock, taken
// through the glue. The signing key is only ever read to hash.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mavlink/HK_MAVLinkChannelIO.hpp"

// Channels: one per MAVLink link, 0 being the USB console.
enum mavlink_channel_t : uint8_t {
    MAVLINK_COMM_0 = 0,
    MAVLINK_COMM_1 = 1,
    MAVLINK_COMM_2 = 2,
    MAVLINK_COMM_3 = 3,
    MAVLINK_COMM_4 = 4,
};
constexpr uint8_t MAVLINK_COMM_NUM_BUFFERS = 5;

constexpr uint8_t MAVLINK_STX_MAVLINK1 = 0xFE;
constexpr uint8_t MAVLINK_STX = 0xFD;
constexpr uint16_t MAVLINK_MAX_PAYLOAD_LEN = 255;
constexpr uint8_t MAVLINK_CORE_HEADER_MAVLINK1_LEN = 5; // after the magic byte
constexpr uint8_t MAVLINK_CORE_HEADER_LEN = 9;          // after the magic byte
constexpr uint8_t MAVLINK_NUM_HEADER_BYTES = MAVLINK_CORE_HEADER_LEN + 1;
constexpr uint8_t MAVLINK_NUM_CHECKSUM_BYTES = 2;
constexpr uint8_t MAVLINK_SIGNATURE_BLOCK_LEN = 13;
constexpr uint16_t MAVLINK_MAX_PACKET_LEN = MAVLINK_NUM_HEADER_BYTES + MAVLINK_MAX_PAYLOAD_LEN +
                                            MAVLINK_NUM_CHECKSUM_BYTES +
                                            MAVLINK_SIGNATURE_BLOCK_LEN;
// Frame overhead of an unsigned MAVLink 2 frame: header and checksum (a
// signed frame adds MAVLINK_SIGNATURE_BLOCK_LEN).
constexpr uint8_t MAVLINK_NUM_NON_PAYLOAD_BYTES =
    MAVLINK_NUM_HEADER_BYTES + MAVLINK_NUM_CHECKSUM_BYTES;

// Incompatibility flags (a receiver drops frames with bits it does not know).
constexpr uint8_t MAVLINK_IFLAG_SIGNED = 0x01;
constexpr uint8_t MAVLINK_IFLAG_MASK = 0x01;

// mavlink_status_t::flags bits.
constexpr uint8_t MAVLINK_STATUS_FLAG_IN_MAVLINK1 = 0x01;  // last frame received was MAVLink 1
constexpr uint8_t MAVLINK_STATUS_FLAG_OUT_MAVLINK1 = 0x02; // send MAVLink 1 frames (never signed)
constexpr uint8_t MAVLINK_STATUS_FLAG_IN_SIGNED = 0x04; // last frame received carried a signature

// mavlink_signing_t::flags bits.
constexpr uint8_t MAVLINK_SIGNING_FLAG_SIGN_OUTGOING = 0x01;

// Signing time stamps are in 10 us units since 2015-01-01 00:00:00 UTC; a new
// incoming stream may lag the local time stamp by at most one minute.
constexpr uint64_t MAVLINK_SIGNING_NEW_STREAM_MAX_LAG = 6000000;
constexpr uint8_t MAVLINK_MAX_SIGNING_STREAMS = 16;

// Result of feeding the parser.
enum mavlink_framing_t : uint8_t {
    MAVLINK_FRAMING_INCOMPLETE = 0, // no complete frame yet
    MAVLINK_FRAMING_OK = 1,         // the frame buffer holds a complete, accepted frame
};

// One frame, as built for sending or as received. A received payload shorter
// than the message's full length is zero-filled up to MAVLINK_MAX_PAYLOAD_LEN;
// `len` keeps the length as it was on the wire, so the frame can be sent on
// unchanged (mavlink_msg_to_send_buffer).
typedef struct __mavlink_message {
    uint16_t checksum; // CRC-16/MCRF4XX as on the wire
    uint8_t magic;     // MAVLINK_STX or MAVLINK_STX_MAVLINK1
    uint8_t len;       // payload bytes on the wire
    uint8_t incompat_flags;
    uint8_t compat_flags;
    uint8_t seq;
    uint8_t sysid;
    uint8_t compid;
    uint32_t msgid; // 24 bits (8 in MAVLink 1)
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN];
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN]; // link id, time stamp, signature
} mavlink_message_t;

// This node's identity, put into every frame it packs. The ground-station
// front end sets the system id from its parameter at start-up.
struct mavlink_system_t {
    uint8_t sysid;
    uint8_t compid;
};
extern mavlink_system_t mavlink_system;

// Channel masks kept by the link layer (bit n for channel n): active once a
// frame other than a radio status has arrived; private for ports that routing
// and broadcasts leave alone. Written by the main thread, read by any sender.
extern uint8_t mavlink_active;
extern uint8_t mavlink_private;

struct __mavlink_status;

// Decides whether an unsigned frame is accepted on a channel that signs.
typedef bool (*mavlink_accept_unsigned_t)(const struct __mavlink_status *status, uint32_t msgid);

// A channel's signing state, owned by its link and pointed at by the channel
// status while signing is on.
typedef struct __mavlink_signing {
    uint8_t flags;      // MAVLINK_SIGNING_FLAG_*
    uint8_t link_id;    // sent in every signature (the channel number)
    uint64_t timestamp; // 10 us units since 2015; advances by one per signed frame
    uint8_t secret_key[32];
    mavlink_accept_unsigned_t accept_unsigned_callback; // null: refuse every unsigned frame
} mavlink_signing_t;

// The newest time stamp seen on each incoming signed stream (link id, system
// id, component id); shared by the links that sign, so a frame replayed onto
// another link is refused as well.
typedef struct __mavlink_signing_streams {
    uint16_t num_signing_streams;
    struct {
        uint8_t link_id;
        uint8_t sysid;
        uint8_t compid;
        uint8_t timestamp_bytes[6];
    } stream[MAVLINK_MAX_SIGNING_STREAMS];
} mavlink_signing_streams_t;

// Per-channel state: parser, sequence numbers, statistics, signing.
typedef struct __mavlink_status {
    // Parser.
    uint8_t parse_state;
    uint16_t packet_idx;  // bytes of the current section (payload, signature)
    uint16_t frame_bytes; // bytes of the current candidate frame, magic included
    uint16_t crc_running; // CRC accumulated over the candidate
    uint8_t crc_extra;    // of the candidate's message, once its id is known
    uint16_t replay_len;  // bytes waiting to be parsed again after a resync
    uint16_t replay_pos;
    uint8_t replay[MAVLINK_MAX_PACKET_LEN];
    // Sequence numbers.
    uint8_t current_rx_seq; // of the last accepted frame
    uint8_t current_tx_seq; // of the next frame this channel sends
    uint8_t flags;          // MAVLINK_STATUS_FLAG_*
    // Statistics (wrap at 2^32).
    uint32_t packet_rx_success_count; // frames accepted
    uint32_t packet_rx_drop_count;    // frames refused, for any of the reasons below
    uint32_t bad_crc_count;
    uint32_t bad_length_count;    // MAVLink 1 payload shorter than the message
    uint32_t incompatible_count;  // unknown incompatibility flag bits
    uint32_t unknown_msgid_count; // no CRC extra known: the frame cannot be checked
    uint32_t
        bad_signature_count; // wrong signature, replayed or stale time stamp, full stream table
    uint32_t unsigned_refused_count; // unsigned frame on a signing channel, not accepted
    // Signing: both null while the channel does not sign.
    mavlink_signing_t *signing;
    mavlink_signing_streams_t *signing_streams;
} mavlink_status_t;

// One row of the message table (generated from the definitions).
constexpr uint8_t MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM = 0x01;
constexpr uint8_t MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT = 0x02;
typedef struct __mavlink_msg_entry {
    uint32_t msgid;
    uint8_t crc_extra;
    uint8_t min_msg_len; // payload bytes without the extension fields
    uint8_t max_msg_len; // payload bytes with them
    uint8_t flags;       // MAV_MSG_ENTRY_FLAG_*
    uint8_t target_system_ofs;
    uint8_t target_component_ofs;
} mavlink_msg_entry_t;

// --- Message table -----------------------------------------------------------

// The row of message `msgid`, or null when the definitions have no such
// message. Binary search; callable from any thread.
const mavlink_msg_entry_t *mavlink_get_msg_entry(uint32_t msgid);

// --- Channel state -----------------------------------------------------------

// The status of channel `chan`, or null when chan >= MAVLINK_COMM_NUM_BUFFERS.
// The pointer stays valid for the life of the program.
mavlink_status_t *mavlink_get_channel_status(uint8_t chan);

// Clears channel `chan`'s parser, sequence numbers, flags, statistics and
// signing pointers (the signing state itself belongs to the link). Call from
// the link's start-up, before any traffic. Invalid channels are ignored.
void mavlink_reset_channel_status(uint8_t chan);

// --- Framing -----------------------------------------------------------------

// Frames `msg`, whose msgid and payload (all `length` bytes, the message's full
// length) are filled in, for channel `chan`: MAVLink 1 when the channel's
// OUT_MAVLINK1 flag is set (only the first `min_length` bytes are sent),
// otherwise MAVLink 2 with trailing zeros truncated and, when the channel
// signs, a signature. Takes the channel's next sequence number and, when
// signing, its time stamp; the caller holds the channel's send lock when
// other threads may send on it. Returns the frame's length in bytes, or 0
// when it cannot be framed (invalid channel, or an id above 255 on a
// MAVLink 1 channel), in which case `msg` is left unframed.
uint16_t mavlink_finalize_message_chan(mavlink_message_t *msg, uint8_t system_id,
                                       uint8_t component_id, uint8_t chan, uint8_t min_length,
                                       uint8_t length, uint8_t crc_extra);

// The same for channel MAVLINK_COMM_0.
uint16_t mavlink_finalize_message(mavlink_message_t *msg, uint8_t system_id, uint8_t component_id,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra);

// Writes framed (or received) `msg` as wire bytes into `buf`, which holds at
// least MAVLINK_MAX_PACKET_LEN bytes. Returns the number of bytes written.
uint16_t mavlink_msg_to_send_buffer(uint8_t *buf, const mavlink_message_t *msg);

// Frames a packed payload (`packet`, `length` bytes: the message's full
// length, in wire order; any byte or char buffer) as `mavlink_system` on
// channel `chan` and writes it through the
// channel glue, holding the channel's send lock from before the sequence
// number is taken until the last byte is written. Returns false when the
// frame cannot be built (see mavlink_finalize_message_chan); true means it was
// handed to the glue, which drops it whole when the port lacks room.
bool _mav_finalize_message_chan_send(mavlink_channel_t chan, uint32_t msgid, const void *packet,
                                     uint8_t min_length, uint8_t length, uint8_t crc_extra);

// Writes an already framed `msg` unchanged on channel `chan` under the send
// lock (used to forward frames and for frames framed with a sequence number
// of their own). Returns false for an invalid channel.
bool _mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t *msg);

// --- Parsing -----------------------------------------------------------------

// Feeds one received byte to channel `chan`'s parser. `frame` is the link's
// frame buffer and must be the same object on every call for the channel.
// Returns MAVLINK_FRAMING_OK when `frame` now holds a complete frame that
// passed its checks (known message, CRC, MAVLink 1 length, signing), with the
// payload zero-filled; it stays valid until the next call. Frames that fail
// are counted in the channel status and dropped; after a failed candidate the
// parser looks for a new frame start inside the bytes it had taken, so a
// frame hidden behind garbage is still found. When one byte completes more
// than one frame the later ones wait in the parser: call
// mavlink_parse_resume() after each OK until it returns INCOMPLETE (the next
// mavlink_parse_char() delivers them too). Returns INCOMPLETE for an invalid
// channel. Main thread only (the link's receive task); takes the channel's
// send lock only while it checks a signature.
mavlink_framing_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t *frame);

// Continues parsing bytes the parser still holds, without a new byte.
mavlink_framing_t mavlink_parse_resume(uint8_t chan, mavlink_message_t *frame);

// --- Channel glue ------------------------------------------------------------

// Installs the object that carries every channel's bytes (the ground-station
// front end), or none (null): then nothing is sent and txspace reads 0. The
// object is borrowed and must outlive its use. Call at start-up.
void mavlink_set_channel_io(HK_MAVLinkChannelIO *io);

// Free transmit space of the channel's port in bytes (see HK_MAVLinkChannelIO).
uint16_t comm_get_txspace(mavlink_channel_t chan);
void comm_send_lock(mavlink_channel_t chan, uint16_t length);
void comm_send_buffer(mavlink_channel_t chan, const uint8_t *buf, uint16_t length);
void comm_send_unlock(mavlink_channel_t chan);

// Copies text of at most `size` characters into a fixed char field of `size`
// bytes, stopping at a terminator and zero-filling the rest (the field is not
// terminated when the text fills it). A null `text` gives an empty field.
void hk_mav_copy_text(char *field, const char *text, size_t size);
