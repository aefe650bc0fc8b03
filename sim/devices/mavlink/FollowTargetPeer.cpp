/*
 * Acts as a second MAVLink system whose frames share a serial port with a client's byte stream.
 * Two event chains, heartbeat and position, read the body's state at their due time, build a frame
 * and pass it to deliver_later(), which adds the radio delay. deliver() then sends it to the sink
 * or queues it while a client frame is under way. interleave_client() follows the client's framing
 * and empties the queue at each frame end, so the two streams mix only at whole frames.
 */
#include "sim/devices/mavlink/FollowTargetPeer.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/mavlink/HK_MAVLinkCRC.hpp"
#include "sim/devices/SensorModel.hpp"
#include "sim/world/Wgs84.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {
constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;
constexpr uint8_t STX_V2 = 0xFD;
constexpr uint8_t STX_V1 = 0xFE;
constexpr uint8_t SIGNED_FLAG = 0x01;
// At most this many frames wait for a client frame to end.
constexpr size_t WAITING_MAX = 32;
} // namespace

// One seeded generator serves both the position noise and the delivery jitter, so an added or
// dropped draw changes every later value of a run with the same seed.
FollowTargetPeer::FollowTargetPeer(FollowTargetBody &body, const Home &home, uint64_t run_seed)
    : _body(body), _home(home), _rng(device_stream_seed(run_seed, "follow-target"))
{
}

std::vector<uint8_t> FollowTargetPeer::frame(uint32_t msgid, const uint8_t *payload,
                                             uint8_t max_len, uint8_t sysid, uint8_t compid,
                                             uint8_t seq)
{
    uint8_t len = max_len;
    // A payload of 1, 0, 5, 0, 0 shrinks to three bytes: zeros inside it stay. The loop stops at
    // one byte, so an all-zero payload still sends a byte.
    while (len > 1 && payload[len - 1] == 0) {
        len--;
    }
    constexpr size_t HEADER = 10;
    std::vector<uint8_t> out(HEADER + len + 2U);
    out[0] = STX_V2;
    out[1] = len;
    out[2] = 0; // no signature
    out[3] = 0;
    out[4] = seq;
    out[5] = sysid;
    out[6] = compid;
    out[7] = uint8_t(msgid & 0xFF);
    out[8] = uint8_t((msgid >> 8) & 0xFF);
    out[9] = uint8_t((msgid >> 16) & 0xFF);
    std::memcpy(out.data() + HEADER, payload, len);
    // The checksum leaves out the start marker and covers the other nine header bytes and the
    // trimmed payload. The message's crc_extra is added last, which makes a receiver with a
    // different definition of the message reject it; an id without an entry uses 0.
    uint16_t crc =
        HK_MAVLinkCRC::accumulate(out.data() + 1, HEADER - 1U + len, HK_MAVLinkCRC::INIT);
    const mavlink_msg_entry_t *e = mavlink_get_msg_entry(msgid);
    crc = HK_MAVLinkCRC::accumulate(e != nullptr ? e->crc_extra : 0, crc);
    out[HEADER + len] = uint8_t(crc & 0xFF);
    out[HEADER + len + 1U] = uint8_t(crc >> 8);
    return out;
}

void FollowTargetPeer::to_lat_lon(const Home &home, double north_m, double east_m, int32_t &lat_e7,
                                  int32_t &lon_e7)
{
    const double lat_rad = home.lat_deg * DEG_TO_RAD;
    // Metres over the local radius of curvature give radians, then degrees. This treats the ground
    // around home as flat, so it suits short distances away from the poles. 100 m north is about
    // 0.0009 degrees, or roughly 9000 units of 1e-7.
    const double lat = home.lat_deg + north_m / Wgs84::meridian_radius_m(lat_rad) / DEG_TO_RAD;
    const double lon =
        home.lon_deg +
        east_m / (Wgs84::prime_vertical_radius_m(lat_rad) * std::cos(lat_rad)) / DEG_TO_RAD;
    lat_e7 = int32_t(std::llround(lat * 1e7));
    lon_e7 = int32_t(std::llround(lon * 1e7));
}

void FollowTargetPeer::start(uint64_t at_us)
{
    HK_HostKernel::schedule_event(at_us, "follow-target hb",
                                  [this, at_us] { send_heartbeat(at_us); });
    HK_HostKernel::schedule_event(at_us, "follow-target pos",
                                  [this, at_us] { send_position(at_us); });
}

void FollowTargetPeer::send_heartbeat(uint64_t due_us)
{
    // Silence skips only the frame. The next event is scheduled either way, so the peer is heard
    // again once the body talks.
    if (_body.state_at(double(due_us) * 1e-6).talking) {
        mavlink_heartbeat_t hb = {};
        hb.type = MAV_TYPE_GENERIC;
        hb.autopilot = MAV_AUTOPILOT_INVALID;
        hb.system_status = MAV_STATE_ACTIVE;
        hb.mavlink_version = 3;
        uint8_t payload[MAVLINK_MSG_ID_HEARTBEAT_LEN] = {};
        mavlink_msg_heartbeat_pack_payload(payload, &hb);
        deliver_later(due_us, frame(MAVLINK_MSG_ID_HEARTBEAT, payload, sizeof(payload),
                                    _body.sysid(), 1, _seq++));
    }
    const uint64_t next = due_us + 1000000U;
    HK_HostKernel::schedule_event(next, "follow-target hb", [this, next] { send_heartbeat(next); });
}

void FollowTargetPeer::send_position(uint64_t due_us)
{
    const FollowTargetBody::State s = _body.state_at(double(due_us) * 1e-6);
    if (s.talking) {
        mavlink_global_position_int_t p = {};
        // The due time is used, not the delivery time, so the stamp does not show the jitter: a
        // position due at 2 s carries 9000 ms.
        p.time_boot_ms = uint32_t(due_us / 1000U) + CLOCK_AHEAD_MS;
        to_lat_lon(_home, s.north_m + _rng.normal() * NOISE_SD_M,
                   s.east_m + _rng.normal() * NOISE_SD_M, p.lat, p.lon);
        p.alt = int32_t(std::lround(double(_home.alt_m) * 1000.0));
        p.relative_alt = 0;
        // Centimetres per second in 16 bits, which holds speeds up to about 327 m/s.
        p.vx = int16_t(std::lround(s.vn_m_s() * 100.0));
        p.vy = int16_t(std::lround(s.ve_m_s() * 100.0));
        p.vz = 0;
        // The modulo catches rounding up to a full turn: 359.996 degrees becomes 36000 and is sent
        // as 0.
        p.hdg = uint16_t(std::lround(s.heading_deg * 100.0)) % 36000U;
        uint8_t payload[MAVLINK_MSG_ID_GLOBAL_POSITION_INT_LEN] = {};
        mavlink_msg_global_position_int_pack_payload(payload, &p);
        deliver_later(due_us, frame(MAVLINK_MSG_ID_GLOBAL_POSITION_INT, payload, sizeof(payload),
                                    _body.sysid(), 1, _seq++));
    }
    // The rate must be above zero to give a period; 5 Hz gives 200000 us.
    const uint64_t next = due_us + uint64_t(std::llround(1e6 / _body.rate_hz()));
    HK_HostKernel::schedule_event(next, "follow-target pos", [this, next] { send_position(next); });
}

void FollowTargetPeer::deliver_later(uint64_t now_us, std::vector<uint8_t> bytes)
{
    // With a frame already set for 31000 us, one sent at 11000 with a 5000 us delay would land at
    // 16000 and overtake it, so it is held back to 31000.
    uint64_t at = now_us + uint64_t(_rng.uniform() * JITTER_MAX_US);
    // A radio keeps the order of what it sends.
    at = at < _last_delivery_us ? _last_delivery_us : at;
    _last_delivery_us = at;
    HK_HostKernel::schedule_event(
        at, "follow-target rx", [this, b = std::move(bytes)]() mutable { deliver(std::move(b)); });
}

void FollowTargetPeer::deliver(std::vector<uint8_t> bytes)
{
    // The empty queue is part of the test because a new frame sent straight through would overtake
    // those still waiting.
    if (_client_left == 0 && _client_header_n == 0 && _waiting.empty()) {
        if (_sink) {
            _sink(bytes.data(), bytes.size());
        }
        return;
    }
    // A full queue gives up its oldest frame, so a client frame that stalls costs old positions
    // rather than the newest.
    if (_waiting.size() >= WAITING_MAX) {
        _waiting.pop_front();
    }
    _waiting.push_back(std::move(bytes));
}

void FollowTargetPeer::flush()
{
    // Frames are removed even without a sink, so the loop ends and nothing stale is left for a
    // sink attached later.
    while (_client_left == 0 && _client_header_n == 0 && !_waiting.empty()) {
        if (_sink) {
            _sink(_waiting.front().data(), _waiting.front().size());
        }
        _waiting.pop_front();
    }
}

void FollowTargetPeer::interleave_client(const uint8_t *data, size_t n)
{
    // Pass the client's bytes on in pieces that end at its frame
    // boundaries, with the peer's waiting frames between them.
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = data[i];
        if (_client_left == 0 && _client_header_n == 0) {
            if (c == STX_V2 || c == STX_V1) {
                _client_header[0] = c;
                _client_header_n = 1;
            }
            continue; // garbage between frames: a boundary after each byte
        }
        // The length sits in the second byte of both versions, but version 2 also needs the third,
        // whose flag tells whether a signature follows.
        if (_client_header_n > 0 && _client_header_n < 3) {
            _client_header[_client_header_n++] = c;
            const bool v2 = _client_header[0] == STX_V2;
            if (_client_header_n == (v2 ? 3U : 2U)) {
                const size_t len = _client_header[1];
                // Bytes still to come after this one.
                const size_t total =
                    v2 ? 12U + len + ((_client_header[2] & SIGNED_FLAG) != 0 ? 13U : 0U) : 8U + len;
                // An unsigned version 2 frame with a 9-byte payload is 21 bytes long; three have
                // been seen, so 18 remain. Even an empty payload leaves some, so the count cannot
                // start at zero and be taken for a boundary.
                _client_left = total - _client_header_n;
                _client_header_n = 0;
            }
            continue;
        }
        // On the last byte of a frame, everything since the previous cut goes out first and the
        // waiting frames after it.
        if (_client_left > 0 && --_client_left == 0) {
            if (_sink) {
                _sink(data + start, i + 1 - start);
            }
            start = i + 1;
            flush();
        }
    }
    // An unfinished frame is passed on without waiting for its end. The member counters carry its
    // state into the next call, so a frame may be split across calls at any byte.
    if (start < n && _sink) {
        _sink(data + start, n - start);
    }
    if (_client_left == 0 && _client_header_n == 0) {
        flush();
    }
}

} // namespace sim
