// FollowTargetPeer: the MAVLink side of a FollowTargetBody, speaking as its
// own system (the script's sysid, component 1) on one of the board's
// serial ports, as a second system on a shared radio network would:
// HEARTBEAT at 1 Hz and GLOBAL_POSITION_INT at the script's rate, with
// its velocity, heading and time_boot_ms on its own clock (it booted 7 s
// before the run), the position with white noise (sigma 0.3 m) and each
// frame delivered 0-40 ms late (seeded jitter, order kept). While the
// script says "silent" it sends nothing.
//
// Its frames enter the port between whole frames of what else arrives
// there (a TCP client's bytes go through interleave_client()).
//
// Kernel context only (the kernel's events).
#pragma once

#include "sim/SimRandom.hpp"
#include "sim/SimOptions.hpp"
#include "sim/world/FollowTargetBody.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim {

class FollowTargetPeer {
public:
    using Sink = std::function<void(const uint8_t *data, size_t n)>;

    static constexpr double NOISE_SD_M = 0.3;
    static constexpr uint32_t JITTER_MAX_US = 40000;
    static constexpr uint32_t CLOCK_AHEAD_MS = 7000;

    // body is kept (outlives the peer); home places the body's metres.
    FollowTargetPeer(FollowTargetBody &body, const Home &home, uint64_t run_seed);

    // Where the frames go (the port's receive side).
    void attach(Sink sink) { _sink = std::move(sink); }
    void start(uint64_t at_us);
    // A client's bytes for the same port: passed on at once, and the
    // peer's frames wait for the end of a client frame they would split.
    void interleave_client(const uint8_t *data, size_t n);

    // One MAVLink 2 frame of message msgid (payload of max_len bytes,
    // trailing zeros cut) from sysid/compid with seq.
    static std::vector<uint8_t> frame(uint32_t msgid, const uint8_t *payload, uint8_t max_len,
                                      uint8_t sysid, uint8_t compid, uint8_t seq);
    // Latitude and longitude (1e-7 degree) of north_m, east_m from home.
    static void to_lat_lon(const Home &home, double north_m, double east_m, int32_t &lat_e7,
                           int32_t &lon_e7);

    // Hands a frame to the port now, or once the client's frame in
    // progress has ended (public for the tests; the events call it).
    void deliver(std::vector<uint8_t> bytes);

private:
    void send_heartbeat(uint64_t due_us);
    void send_position(uint64_t due_us);
    // Delivers a frame after a seeded delay, keeping the order.
    void deliver_later(uint64_t now_us, std::vector<uint8_t> bytes);
    void flush();

    FollowTargetBody &_body;
    Home _home;
    SimRandom _rng;
    Sink _sink;
    uint8_t _seq = 0;
    uint64_t _last_delivery_us = 0;
    // The client's stream: bytes left of the frame in progress (0: at a
    // frame boundary) and the header bytes seen of it.
    size_t _client_left = 0;
    uint8_t _client_header[3] = {};
    size_t _client_header_n = 0;
    std::deque<std::vector<uint8_t>> _waiting;
};

} // namespace sim
