#pragma once
// MAVLink_routing: forwarding between the links. Every received frame
// teaches the table which system and component live behind which channel;
// a frame addressed elsewhere is written unchanged (its own sequence
// number, ids and signature: the bytes received) to the channels that
// route its target, and the receiving link is told whether the frame is
// also for this node. Heartbeats of attached systems go to every other
// active, public channel, so each side sees the others.
//
// One object for all links (GCS_MAVLINK::routing). It reaches the
// channels through a small table interface (Channels): the links' own in
// the firmware, a fake in the tests. Main thread (the receive road); each
// write goes through the channel glue under the channel's send lock.

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class MAVLink_routing {
public:
    static constexpr uint8_t MAX_ROUTES = 20;
    static constexpr uint8_t MAX_CHANNELS = 5;

    // What routing needs of the channels 0..4.
    class Channels {
    public:
        virtual ~Channels() = default;
        // A link exists on ch.
        virtual bool exists(uint8_t ch) const = 0;
        // SERIALn_OPTIONS bit 10: the channel's frames stay on it.
        virtual bool is_private(uint8_t ch) const = 0;
        // A frame (other than a radio report) has arrived on ch.
        virtual bool active(uint8_t ch) const = 0;
        // Whether frame_len bytes fit now; counts one out-of-space event
        // when count_out_of_space and they do not.
        virtual bool has_room(uint8_t ch, uint16_t frame_len, bool count_out_of_space) = 0;
        // Writes msg's received bytes unchanged to ch.
        virtual void write(uint8_t ch, const mavlink_message_t &msg) = 0;
        // Frames payload (len bytes, the message's full length) as this
        // node on ch; false when it did not fit.
        virtual bool send(uint8_t ch, uint32_t msgid, const uint8_t *payload, uint8_t len) = 0;
    };

    // channels: borrowed, outlives the routing (null until set: nothing is
    // forwarded, every frame for us is handled).
    void set_channels(Channels *channels) { _channels = channels; }

    // The receive road's step for msg arriving on in_chan: learns its
    // route, forwards it where it is addressed, and returns true when this
    // node handles it too. A frame with this node's own system and
    // component is an echo and dropped (false).
    bool check_and_forward(uint8_t in_chan, const mavlink_message_t &msg);

    // Sends a message from this node to every channel with a route to a
    // component of this node's system, once per channel, when the channel
    // has room; payload is cut to the message's full length. Nothing for
    // an unknown id.
    void send_to_components(uint32_t msgid, const uint8_t *payload, uint8_t len);

    // The first route whose HEARTBEAT named MAV_TYPE mavtype; false when
    // none has.
    bool find_by_mavtype(uint8_t mavtype, uint8_t &sysid, uint8_t &compid, uint8_t &channel) const;

    // The frame's targets from the message table: -1 when the message has
    // no such field.
    static void get_targets(const mavlink_message_t &msg, int16_t &sysid, int16_t &compid);

    uint8_t num_routes() const { return _num_routes; }
    // Forgets every route (tests, and a new front end).
    void reset() { _num_routes = 0; }

private:
    struct Route {
        uint8_t sysid;
        uint8_t compid;
        uint8_t channel;
        uint8_t mavtype; // from the route's HEARTBEAT; 0 until one
    };

    void learn_route(uint8_t in_chan, const mavlink_message_t &msg);
    void handle_heartbeat(uint8_t in_chan, const mavlink_message_t &msg);
    // The frame's length on the wire.
    static uint16_t frame_length(const mavlink_message_t &msg);

    Channels *_channels = nullptr;
    Route _routes[MAX_ROUTES] = {};
    uint8_t _num_routes = 0;
};
