// HK_MAVLinkChannelIO: where the MAVLink runtime's outgoing bytes go.
//
// The runtime frames messages but owns no ports. The ground-station front end
// implements this interface over its links (ports, per-channel send locks, the
// drop mark for frames that do not fit) and installs it with
// mavlink_set_channel_io(); the free functions comm_get_txspace,
// comm_send_lock, comm_send_buffer and comm_send_unlock forward to it. Tests
// install a small fake that records the bytes.
#pragma once

#include <stdint.h>

class HK_MAVLinkChannelIO {
public:
    virtual ~HK_MAVLinkChannelIO() = default;

    // Free transmit space of channel `chan`'s port in bytes: 0 without a link
    // or while the link is locked, at most 8192. Any thread; never blocks.
    virtual uint16_t txspace(uint8_t chan) = 0;

    // Takes channel `chan`'s send lock (blocks while another thread sends on
    // it) before a frame of `length` bytes is written; when the port has less
    // room than `length`, the whole frame is to be dropped and one
    // out-of-space event counted. Every call is paired with send_unlock().
    // A length of 0 announces no frame: the parser holds the lock that way
    // while it checks a signature, as the check moves the channel's signing
    // time stamp, which senders advance under this lock.
    virtual void send_lock(uint8_t chan, uint16_t length) = 0;

    // Writes `length` bytes of the frame being sent on `chan`, unless the frame
    // is marked for dropping or the channel has no port. Called with the lock.
    virtual void send_buffer(uint8_t chan, const uint8_t *bytes, uint16_t length) = 0;

    // Clears the drop mark and gives the send lock back.
    virtual void send_unlock(uint8_t chan) = 0;
};
