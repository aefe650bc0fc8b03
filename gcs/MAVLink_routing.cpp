// Routing between the links. See MAVLink_routing.hpp.

#include "gcs/MAVLink_routing.hpp"

#include <cstring>

namespace {

// Frames that are only ever for the node that hears them: the radios' link
// reports, traffic reports, and the signing key (sent in clear: it must
// never reach another link).
bool never_forwarded(uint32_t msgid)
{
    return msgid == MAVLINK_MSG_ID_RADIO || msgid == MAVLINK_MSG_ID_RADIO_STATUS ||
           msgid == MAVLINK_MSG_ID_ADSB_VEHICLE || msgid == MAVLINK_MSG_ID_SETUP_SIGNING;
}

} // namespace

uint16_t MAVLink_routing::frame_length(const mavlink_message_t &msg)
{
    const bool v1 = msg.magic == MAVLINK_STX_MAVLINK1;
    // The 1 is the start byte and the 2 the checksum, which the header lengths leave out. A 9-byte
    // payload gives 17 bytes in version 1, 21 in version 2 and 34 when signed.
    uint16_t n = uint16_t(msg.len + 1U + 2U +
                          (v1 ? MAVLINK_CORE_HEADER_MAVLINK1_LEN : MAVLINK_CORE_HEADER_LEN));
    if (!v1 && (msg.incompat_flags & MAVLINK_IFLAG_SIGNED) != 0) {
        n = uint16_t(n + MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return n;
}

void MAVLink_routing::get_targets(const mavlink_message_t &msg, int16_t &sysid, int16_t &compid)
{
    // The signed type keeps -1 apart from the ids 0 to 255. An unknown message leaves both at -1,
    // which check_and_forward treats like a broadcast.
    sysid = -1;
    compid = -1;
    const mavlink_msg_entry_t *e = mavlink_get_msg_entry(msg.msgid);
    if (e == nullptr) {
        return;
    }
    // Received payloads are zero-filled to the full length, so an offset
    // past a short payload reads 0 (a broadcast).
    if ((e->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM) != 0) {
        sysid = msg.payload[e->target_system_ofs];
    }
    if ((e->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT) != 0) {
        compid = msg.payload[e->target_component_ofs];
    }
}

// A route is the triple of system, component and channel, so a component heard on two channels
// holds two entries. Entries do not age; a full table ignores new senders until reset().
void MAVLink_routing::learn_route(uint8_t in_chan, const mavlink_message_t &msg)
{
    // System 0 is the broadcast address and no sender to route to. With this node as 1/1, frames
    // from 1/1 and 1/0 teach nothing, but 1/154 is learned, which send_to_components relies on.
    if (msg.sysid == 0 || (msg.sysid == mavlink_system.sysid &&
                           (msg.compid == mavlink_system.compid || msg.compid == 0))) {
        return;
    }
    const bool heartbeat = msg.msgid == MAVLINK_MSG_ID_HEARTBEAT;
    // HEARTBEAT's type is its payload's byte 4 (after custom_mode).
    const uint8_t mavtype = heartbeat ? msg.payload[4] : 0;
    for (uint8_t i = 0; i < _num_routes; i++) {
        Route &r = _routes[i];
        if (r.sysid == msg.sysid && r.compid == msg.compid && r.channel == in_chan) {
            // A route first learned from another message gets its type from a later heartbeat;
            // once non-zero, the type stays.
            if (r.mavtype == 0 && heartbeat) {
                r.mavtype = mavtype;
            }
            return;
        }
    }
    if (_num_routes < MAX_ROUTES) {
        _routes[_num_routes++] = Route{msg.sysid, msg.compid, in_chan, mavtype};
    }
}

// Collects the candidate channels in a bit mask, strikes out those that already route the sender,
// then writes to the rest. A sender routed on 1 and 2 and heard on 1 is thus not echoed to 2,
// which keeps heartbeats from circling between doubly connected nodes. The caller has checked
// _channels.
void MAVLink_routing::handle_heartbeat(uint8_t in_chan, const mavlink_message_t &msg)
{
    uint8_t mask = 0;
    for (uint8_t ch = 0; ch < MAX_CHANNELS; ch++) {
        if (ch != in_chan && _channels->exists(ch) && _channels->active(ch) &&
            !_channels->is_private(ch)) {
            mask = uint8_t(mask | (1U << ch));
        }
    }
    // A channel that already routes the sender has it on its own side.
    for (uint8_t i = 0; i < _num_routes; i++) {
        const Route &r = _routes[i];
        if (r.sysid == msg.sysid && r.compid == msg.compid) {
            mask = uint8_t(mask & ~(1U << r.channel));
        }
    }
    const uint16_t len = frame_length(msg);
    for (uint8_t ch = 0; ch < MAX_CHANNELS; ch++) {
        // A heartbeat that does not fit is skipped without counting an out-of-space event, unlike
        // the frames check_and_forward routes.
        if ((mask & (1U << ch)) != 0 && _channels->has_room(ch, len, false)) {
            _channels->write(ch, msg);
        }
    }
}

bool MAVLink_routing::check_and_forward(uint8_t in_chan, const mavlink_message_t &msg)
{
    if (msg.sysid == mavlink_system.sysid && msg.compid == mavlink_system.compid) {
        return false; // our own frame come back
    }
    if (_channels == nullptr) {
        return true;
    }
    // Learning comes before the filters below, so radio reports and frames from private channels
    // also leave a route.
    learn_route(in_chan, msg);
    int16_t target_system, target_component;
    get_targets(msg, target_system, target_component);
    if (msg.msgid == MAVLINK_MSG_ID_SETUP_SIGNING) {
        // Handled only when it names this system or all; never passed on.
        return target_system <= 0 || target_system == mavlink_system.sysid;
    }
    if (never_forwarded(msg.msgid)) {
        return true;
    }
    const bool from_private = _channels->is_private(in_chan);
    if (msg.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
        if (!from_private) {
            handle_heartbeat(in_chan, msg);
        }
        return true;
    }
    // With this node as 1/1, a target of 2/0 is another system and 1/154 another component; 0 or a
    // missing field is neither.
    const bool for_other_system = target_system > 0 && target_system != mavlink_system.sysid;
    const bool for_other_component =
        target_component > 0 && target_component != mavlink_system.compid;
    bool process_locally;
    if (for_other_system || for_other_component) {
        // Nothing leaves a private channel, so a frame from it for someone else ends here, neither
        // forwarded nor handled.
        if (from_private) {
            return false;
        }
        process_locally = false;
    } else {
        if (from_private) {
            return true;
        }
        if (target_system == mavlink_system.sysid && target_component == mavlink_system.compid) {
            return true; // fully ours
        }
        process_locally = true;
    }

    const uint16_t len = frame_length(msg);
    // One bit per channel, so several routes behind one channel yield a single copy. The bit is
    // set only once a route takes the frame, so a later route on the same channel can still match.
    uint8_t visited = 0;
    bool forwarded = false;
    for (uint8_t i = 0; i < _num_routes; i++) {
        const Route &r = _routes[i];
        const uint8_t bit = uint8_t(1U << r.channel);
        if (r.channel >= MAX_CHANNELS || r.channel == in_chan || (visited & bit) != 0 ||
            !_channels->exists(r.channel)) {
            continue;
        }
        bool takes;
        if (_channels->is_private(r.channel)) {
            // A private channel gets only frames naming exactly its system and component, hence no
            // broadcasts.
            takes = target_system == r.sysid && target_component == r.compid;
        } else {
            // For another system, any route to it will do: a frame for 2/50 goes to a channel that
            // knows only 2/1. Within this node's own system the component must match or be
            // unspecified.
            takes = target_system <= 0 ||
                    (target_system == r.sysid &&
                     (target_component <= 0 || target_component == r.compid || for_other_system));
        }
        if (!takes) {
            continue;
        }
        visited = uint8_t(visited | bit);
        // Taken even when the port is full: the frame is the component's,
        // and this node must not answer in its place.
        forwarded = true;
        if (_channels->has_room(r.channel, len, true)) {
            _channels->write(r.channel, msg);
        }
    }
    // With this node as 1/1, a frame for 2/1 is not handled here even without a route. One for
    // 1/154 is left to that component if a route took it, else handled here, and one for 1/0 is
    // both forwarded and handled.
    if (target_system > 0 && (forwarded || for_other_system)) {
        return process_locally;
    }
    // A broadcast, or a frame for a component of ours no route knows.
    return true;
}

void MAVLink_routing::send_to_components(uint32_t msgid, const uint8_t *payload, uint8_t len)
{
    const mavlink_msg_entry_t *e = mavlink_get_msg_entry(msgid);
    if (e == nullptr || _channels == nullptr) {
        return;
    }
    // A payload shorter than the message's full length is padded with zeros, so the send below can
    // pass max_msg_len.
    uint8_t full[MAVLINK_MAX_PAYLOAD_LEN] = {};
    memcpy(full, payload, len < e->max_msg_len ? len : e->max_msg_len);
    uint8_t sent = 0;
    for (uint8_t i = 0; i < _num_routes; i++) {
        const Route &r = _routes[i];
        const uint8_t bit = uint8_t(1U << r.channel);
        if (r.sysid != mavlink_system.sysid || r.channel >= MAX_CHANNELS || (sent & bit) != 0 ||
            !_channels->exists(r.channel)) {
            continue;
        }
        // Marked before sending, so a channel without room is not tried again through its next
        // route.
        sent = uint8_t(sent | bit);
        (void)_channels->send(r.channel, msgid, full, e->max_msg_len);
    }
}

bool MAVLink_routing::find_by_mavtype(uint8_t mavtype, uint8_t &sysid, uint8_t &compid,
                                      uint8_t &channel) const
{
    // The earliest learned match wins; the outputs stay untouched when there is none.
    for (uint8_t i = 0; i < _num_routes; i++) {
        if (_routes[i].mavtype == mavtype) {
            sysid = _routes[i].sysid;
            compid = _routes[i].compid;
            channel = _routes[i].channel;
            return true;
        }
    }
    return false;
}
