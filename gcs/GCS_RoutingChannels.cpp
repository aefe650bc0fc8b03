// The links as the routing's channels. See GCS_RoutingChannels.hpp.

#include "gcs/GCS_RoutingChannels.hpp"

#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"

// Answers the routing's questions about a channel from the front end's link of that number and
// from two runtime bit masks, and puts frames on it in two ways. A received frame is resent as it
// came, while a payload of this node is framed afresh. The resend makes no room test of its own,
// so has_room must be asked first; the framing path tests for itself.
bool GCS_RoutingChannels::exists(uint8_t ch) const
{
    return _front.chan(ch) != nullptr;
}

bool GCS_RoutingChannels::is_private(uint8_t ch) const
{
    return ch < 8 && (mavlink_private & (1U << ch)) != 0;
}

bool GCS_RoutingChannels::active(uint8_t ch) const
{
    return ch < 8 && (mavlink_active & (1U << ch)) != 0;
}

bool GCS_RoutingChannels::has_room(uint8_t ch, uint16_t frame_len, bool count_out_of_space)
{
    GCS_MAVLINK *link = _front.chan(ch);
    if (link == nullptr) {
        return false;
    }
    if (link->txspace() >= frame_len) {
        return true;
    }
    if (count_out_of_space) {
        link->out_of_space_to_send();
    }
    return false;
}

void GCS_RoutingChannels::write(uint8_t ch, const mavlink_message_t &msg)
{
    (void)_mavlink_resend_uart(mavlink_channel_t(ch), &msg);
}

bool GCS_RoutingChannels::send(uint8_t ch, uint32_t msgid, const uint8_t *payload, uint8_t len)
{
    GCS_MAVLINK *link = _front.chan(ch);
    const mavlink_msg_entry_t *e = mavlink_get_msg_entry(msgid);
    // An unknown id is refused like a missing link, since framing needs its table entry for the
    // minimum length and CRC seed.
    if (link == nullptr || e == nullptr ||
        link->txspace() < unsigned(link->packet_overhead()) + len) {
        return false;
    }
    return _mav_finalize_message_chan_send(mavlink_channel_t(ch), msgid, payload, e->min_msg_len,
                                           len, e->crc_extra);
}
