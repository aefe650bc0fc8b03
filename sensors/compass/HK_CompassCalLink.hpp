#pragma once
// HK_CompassCalLink: what the compass front end needs of a ground-station
// link to send MAG_CAL_PROGRESS and MAG_CAL_REPORT on it: the link's
// MAVLink channel, its free transmit space and per-packet overhead, and a
// mark when a message had to wait for space. The link (GCS_MAVLINK has
// these members) implements it; the messages themselves are framed with
// the MAVLink runtime on the link's channel.
//
// Context: the link's telemetry scheduler in the main thread.

#include "platform/mavlink/HK_MAVLink.hpp"

#include <cstdint>

class HK_CompassCalLink {
public:
    virtual mavlink_channel_t get_chan() const = 0;
    // Free transmit space in bytes.
    virtual uint16_t txspace() const = 0;
    // Bytes a frame adds to its payload on this link.
    virtual uint8_t packet_overhead() const = 0;
    // Counts a message that did not fit; the scheduler retries later.
    virtual void out_of_space_to_send() = 0;

protected:
    ~HK_CompassCalLink() = default;
};
