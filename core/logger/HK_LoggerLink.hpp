#pragma once
// HK_LoggerLink: what the logger needs of one ground-station link to
// answer the log protocol (list, download, erase, end) and to stream the
// log. The ground-station links implement it, so the logger, which sits
// below them, never includes their headers; tests give a fake. Frames are
// packed and sent by the MAVLink runtime on log_chan(); the link's channel
// glue holds the send lock and drops frames that do not fit.
//
// Calling context: the main thread (the links' receive and the logger's
// periodic task).

#include <cstdint>

class HK_LoggerLink {
public:
    virtual ~HK_LoggerLink() = default;
    // The link's MAVLink channel (0 is the USB console).
    virtual uint8_t log_chan() const = 0;
    // When a HEARTBEAT last arrived on the link, ms since boot; 0 never.
    virtual uint32_t last_heartbeat_ms() const = 0;
    virtual bool locked() const = 0;
    virtual bool have_flow_control() const = 0;
    // Bytes of framing each frame needs on the link (signature included).
    virtual uint8_t packet_overhead() const = 0;
    // Free transmit space, bytes; 0 while locked.
    virtual uint16_t txspace() const = 0;
    // Counts one frame not sent for lack of space.
    virtual void out_of_space_to_send() = 0;
    // A status text to this link only (severity as MAV_SEVERITY).
    virtual void send_log_text(uint8_t severity, const char *text) = 0;
};
