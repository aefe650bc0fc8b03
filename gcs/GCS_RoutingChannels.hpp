#pragma once
// GCS_RoutingChannels: the links of the ground-station front end as the
// routing's channel table (MAVLink_routing::Channels): link n is channel
// n, private and active by the runtime's channel masks, writes through the
// channel glue. Owned by the front end, which hands it to the routing in
// init(). Main thread.

#include "gcs/MAVLink_routing.hpp"

class GCS;

class GCS_RoutingChannels : public MAVLink_routing::Channels {
public:
    // front: borrowed, outlives this table.
    explicit GCS_RoutingChannels(GCS &front) : _front(front) {}

    bool exists(uint8_t ch) const override;
    bool is_private(uint8_t ch) const override;
    bool active(uint8_t ch) const override;
    bool has_room(uint8_t ch, uint16_t frame_len, bool count_out_of_space) override;
    void write(uint8_t ch, const mavlink_message_t &msg) override;
    bool send(uint8_t ch, uint32_t msgid, const uint8_t *payload, uint8_t len) override;

private:
    GCS &_front;
};
