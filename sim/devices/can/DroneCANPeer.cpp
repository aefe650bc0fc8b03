/*
 * Runs a simulated DroneCAN node from timers and received frames on the virtual bus. start() goes
 * straight to running with a given node id, or begins an exchange in which allocation_request()
 * sends and handle_allocation() judges the answers; both routes meet in become_running(), which
 * starts the status timer and the derived kind's own. Outgoing transfers pass through send(),
 * where the silent and corrupt faults act; incoming frames are filtered, reassembled and
 * dispatched by on_frame(). One random stream, seeded from the peer's name, supplies id bytes,
 * allocation timing and derived noise, so the order of draws shapes a repeatable run.
 */
#include "sim/devices/can/DroneCANPeer.hpp"

#include "sim/devices/SensorModel.hpp"
#include "sim/devices/TruthHistory.hpp"
#include "sim/world/World.hpp"

#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/dynamic_node_id/Allocation.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace sim {

namespace {

namespace ds = HK_DSDL::uavcan::protocol;
using Allocation = ds::dynamic_node_id::Allocation;

constexpr uint64_t STATUS_PERIOD_US = 1000000;
// Allocation timing of the allocation definition: requests every
// 600-1000 ms, follow-ups 0-400 ms after an answer.
constexpr uint64_t REQUEST_MIN_US = 600000;
// Scaled by a uniform draw and added to the minimum: a draw of 0.5 gives 600 + 200 = 800 ms.
constexpr uint64_t REQUEST_SPREAD_US = 400000;
constexpr uint64_t FOLLOWUP_SPREAD_US = 400000;
constexpr uint64_t LATE_FOLLOWUP_US = 600000;
constexpr uint8_t ALLOC_STAGE_BYTES = 6;

} // namespace

// The seed of the random stream is taken from _name, and members initialise in declaration order,
// so _name must stay declared ahead of _rng.
DroneCANPeer::DroneCANPeer(const CanPeerContext &context, const char *kind, uint8_t address,
                           uint8_t node_id)
    : _context(context),
      _name(std::string(kind) +
            (address == 0 && node_id == 0 ? "@dna" : "@" + std::to_string(address))),
      _node_id(node_id != 0 ? node_id : address),
      _rng(device_stream_seed(context.seed, _name.c_str())), _rx()
{
    // The unique id: the kind's name, then bytes of the peer's own stream
    // (the same for the same seed, kind and address).
    const size_t n = strlen(kind) < 8 ? strlen(kind) : 8;
    memcpy(_unique_id, kind, n);
    // For "gnss" the letters take bytes 0-3 and draws fill the rest. Byte 15 is drawn too although
    // it is overwritten below; dropping that draw would shift the later values of the stream.
    for (size_t i = n; i < UNIQUE_ID_LEN; i++) {
        _unique_id[i] = uint8_t(_rng.uniform() * 256.0);
    }
    _unique_id[UNIQUE_ID_LEN - 1] = _node_id;
    _bus_node = context.bus.attach_node(*this, _name.c_str());
}

DroneCANPeer::~DroneCANPeer()
{
    // The simulator keeps its peers past the bus (they are destroyed at
    // exit, the bus before them), so the bus is not touched here; pending
    // timers see the flag.
    *_alive = false;
}

// The timer holds its own share of the flag, which therefore outlives the peer; the raw self is
// followed only after the flag has been read as true.
void DroneCANPeer::schedule(uint64_t at_us, void (*fn)(DroneCANPeer &))
{
    std::shared_ptr<bool> alive = _alive;
    DroneCANPeer *self = this;
    VirtualCanBus::call_at(at_us, [alive, self, fn] {
        if (*alive) {
            fn(*self);
        }
    });
}

// Each tick arms the next from its own due time, not from the clock, so the period does not drift.
// Only the peer's destruction ends the chain, so a second call with the same fn would double its
// messages.
void DroneCANPeer::every(uint64_t now_us, uint64_t first_us, uint64_t period_us,
                         void (*fn)(DroneCANPeer &))
{
    std::shared_ptr<bool> alive = _alive;
    DroneCANPeer *self = this;
    // A lambda cannot name itself, so a static function of a local struct does the re-arming.
    struct Tick {
        static void arm(std::shared_ptr<bool> alive, DroneCANPeer *self, uint64_t at_us,
                        uint64_t period_us, void (*fn)(DroneCANPeer &))
        {
            VirtualCanBus::call_at(at_us, [alive, self, at_us, period_us, fn] {
                if (!*alive) {
                    return;
                }
                fn(*self);
                arm(alive, self, at_us + period_us, period_us, fn);
            });
        }
    };
    Tick::arm(alive, self, now_us + first_us, period_us, fn);
}

// Call it on the finished object: with a given id it reaches the virtual on_running(), which would
// not resolve to the derived override during the base's construction. Uptime counts from here,
// time spent on allocation included.
void DroneCANPeer::start(uint64_t now_us)
{
    _start_us = now_us;
    if (_node_id != 0) {
        become_running(now_us);
        return;
    }
    const uint64_t first = REQUEST_MIN_US + uint64_t(_rng.uniform() * double(REQUEST_SPREAD_US));
    _alloc_request_due_us = now_us + first;
    schedule(_alloc_request_due_us,
             [](DroneCANPeer &p) { p.allocation_request(VirtualCanBus::now_us()); });
}

// The guard keeps a second call from setting up the timers twice. The first NodeStatus is due at
// now_us itself, as the first delay is 0.
void DroneCANPeer::become_running(uint64_t now_us)
{
    if (_running) {
        return;
    }
    _running = true;
    every(now_us, 0, STATUS_PERIOD_US, [](DroneCANPeer &p) { p.send_node_status(); });
    on_running(now_us);
}

void DroneCANPeer::add_fault(const CanPeerFault &fault)
{
    _faults.push_back(fault);
    if (fault.fault == "restart") {
        // The restart itself: uptime from the fault's start.
        _restart_us = uint64_t(fault.start_s * 1e6);
    }
}

bool DroneCANPeer::fault(const char *name) const
{
    const uint64_t now = VirtualCanBus::now_us();
    for (const CanPeerFault &f : _faults) {
        if (f.fault == name && f.active(now)) {
            return true;
        }
    }
    return false;
}

float DroneCANPeer::faulty(float value) const
{
    if (fault("nan")) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (fault("inf")) {
        return std::numeric_limits<float>::infinity();
    }
    return value;
}

// Transfer ids count separately for each type: the first call returns 0 and stores 1, the next
// returns 1. Callers evaluate it before send() tests the silent fault, so the count runs on during
// silence.
uint8_t DroneCANPeer::tid_for(uint16_t type)
{
    for (uint8_t i = 0; i < _tid_count; i++) {
        if (_tid_types[i] == type) {
            return _tids[i]++;
        }
    }
    if (_tid_count < sizeof(_tids)) {
        _tid_types[_tid_count] = type;
        _tids[_tid_count] = 1;
        _tid_count++;
    }
    return 0;
}

// The fixed truth takes precedence, then the history at now_us, then the world's current truth,
// which does not use now_us. On false, out is left untouched.
bool DroneCANPeer::truth_at(uint64_t now_us, GroundTruth &out) const
{
    if (_have_fixed_truth) {
        out = _fixed_truth;
        return true;
    }
    if (_context.truth != nullptr) {
        out = _context.truth->at(now_us);
        return true;
    }
    if (_context.world != nullptr) {
        out = _context.world->sensor_truth();
        return true;
    }
    return false;
}

void DroneCANPeer::send(uint32_t id, uint8_t transfer_id, uint64_t signature,
                        const std::vector<uint8_t> &payload)
{
    if (fault("silent")) {
        return;
    }
    std::vector<VirtualCanBus::Frame> frames =
        dronecan::frames_of(id, transfer_id, signature, payload);
    for (VirtualCanBus::Frame &f : frames) {
        _frames_sent++;
        // The counter covers frames sent with or without the fault. Single-frame transfers carry
        // no CRC, so they are left alone: the 20th frame is altered only if its transfer has at
        // least two frames.
        if (fault("corrupt") && _frames_sent % 10 == 0 && frames.size() > 1) {
            f.data[0] ^= 0x5A; // the CRC (or payload) no longer agrees
        }
        _context.bus.node_send(_bus_node, f);
    }
}

void DroneCANPeer::send_node_status()
{
    const uint64_t now = VirtualCanBus::now_us();
    ds::NodeStatus s{};
    const bool restarted = fault("restart");
    // Started at 0 s with a restart at 10 s, a status at 10.4 s reports uptime 0 and
    // initialisation, one at 11.4 s uptime 1 and operational. The comparison keeps the unsigned
    // subtraction from wrapping.
    const uint64_t since = restarted && now >= _restart_us ? _restart_us : _start_us;
    s.uptime_sec = uint32_t((now - since) / 1000000U);
    s.health = fault("unhealthy") ? ds::NodeStatus::HEALTH_ERROR : ds::NodeStatus::HEALTH_OK;
    s.mode = restarted && s.uptime_sec < 1 ? ds::NodeStatus::MODE_INITIALIZATION
                                           : ds::NodeStatus::MODE_OPERATIONAL;
    broadcast(s, PRIORITY_LOWEST);
}

// The header decides first, so unwanted types never reach the reassembler, which needs the type's
// signature with each frame. Node info and allocation are tested before wants(), so a derived kind
// cannot take them over.
void DroneCANPeer::on_frame(const VirtualCanBus::Frame &f, uint64_t time_us)
{
    dronecan::Transfer head;
    if (!dronecan::parse_header(f, head)) {
        return;
    }
    uint64_t signature = 0;
    const bool node_info = head.kind == dronecan::Kind::Request && head.type == ds::GetNodeInfo::ID;
    // Source 0 marks an anonymous sender, such as another node's allocation request, and not an
    // allocator's answer.
    const bool allocation =
        head.kind == dronecan::Kind::Message && head.type == Allocation::ID && head.source != 0;
    if (node_info) {
        signature = ds::GetNodeInfo::SIGNATURE;
    } else if (allocation) {
        signature = Allocation::SIGNATURE;
    } else if (!wants(head.kind, head.type, signature)) {
        return;
    }
    // Services address one node; a peer still without an id must not match destination 0.
    if (head.kind != dronecan::Kind::Message && (head.destination != _node_id || _node_id == 0)) {
        return;
    }
    dronecan::Transfer t;
    if (!_rx.feed(f, signature, t)) {
        return;
    }
    if (node_info) {
        answer_node_info(t);
        return;
    }
    if (allocation) {
        handle_allocation(t, time_us);
        return;
    }
    // The cap bounds memory in long runs; later transfers still reach on_transfer().
    if (_received.size() < 4096) {
        _received.push_back(t);
    }
    on_transfer(t, time_us);
}

// Priority and transfer id are copied from the request, and the requester pairs the response by
// the latter. The peer "gnss@dna" reports "org.halvark.sim.gnss".
void DroneCANPeer::answer_node_info(const dronecan::Transfer &t)
{
    ds::GetNodeInfo::Response r{};
    const uint64_t now = VirtualCanBus::now_us();
    r.status.uptime_sec = uint32_t((now - _start_us) / 1000000U);
    r.status.health = fault("unhealthy") ? ds::NodeStatus::HEALTH_ERROR : 0;
    r.software_version.major = 1;
    r.software_version.minor = 0;
    r.hardware_version.major = 1;
    r.hardware_version.minor = 0;
    memcpy(r.hardware_version.unique_id, _unique_id, UNIQUE_ID_LEN);
    const std::string name = "org.halvark.sim." + _name.substr(0, _name.find('@'));
    r.name.len = uint8_t(name.size() < sizeof(r.name.data) ? name.size() : sizeof(r.name.data));
    memcpy(r.name.data, name.data(), r.name.len);
    std::vector<uint8_t> buf(ds::GetNodeInfo::Response::MAX_SIZE);
    const int32_t n = r.encode(buf.data(), uint32_t(buf.size()));
    if (n < 0) {
        return;
    }
    buf.resize(size_t(n));
    send(dronecan::service_id(t.priority, uint8_t(ds::GetNodeInfo::ID), false, t.source, _node_id),
         t.transfer_id, ds::GetNodeInfo::SIGNATURE, buf);
}

// Sends one stage, then assumes it fails: the confirmed count returns to 0 and a new first request
// is scheduled, unless a matching answer intervenes. Timers are not cancelled; a superseded one is
// turned away while the current due time lies ahead.
void DroneCANPeer::allocation_request(uint64_t now_us)
{
    if (_node_id != 0 || now_us < _alloc_request_due_us) {
        return;
    }
    // A stage without an answer in time starts over.
    Allocation a{};
    const bool first = _alloc_confirmed == 0;
    a.node_id = _preferred;
    a.first_part_of_unique_id = first;
    // With 0, 6 and 12 bytes confirmed this gives 6, 6 and 4.
    const uint8_t n = uint8_t(UNIQUE_ID_LEN - _alloc_confirmed < ALLOC_STAGE_BYTES
                                  ? UNIQUE_ID_LEN - _alloc_confirmed
                                  : ALLOC_STAGE_BYTES);
    memcpy(a.unique_id.data, _unique_id + _alloc_confirmed, n);
    a.unique_id.len = n;
    std::vector<uint8_t> buf(Allocation::MAX_SIZE);
    const int32_t len = a.encode(buf.data(), uint32_t(buf.size()));
    if (len >= 0) {
        buf.resize(size_t(len));
        // The discriminator: random, as the allocation definition asks of
        // anonymous senders.
        const uint16_t disc = uint16_t(_rng.uniform() * 16384.0);
        send(dronecan::anonymous_id(PRIORITY_LOW, disc, Allocation::ID), tid_for(Allocation::ID),
             Allocation::SIGNATURE, buf);
    }
    // The next request, unless an answer moves the exchange on first.
    _alloc_confirmed = 0;
    _alloc_request_due_us =
        now_us + REQUEST_MIN_US + uint64_t(_rng.uniform() * double(REQUEST_SPREAD_US));
    schedule(_alloc_request_due_us,
             [](DroneCANPeer &p) { p.allocation_request(VirtualCanBus::now_us()); });
}

// The length of the echo tells how far the exchange has come: 6 or 12 bytes lead to a follow-up,
// all 16 with a nonzero node id end it. Other bytes belong to another node's exchange and reset
// ours to the first stage.
void DroneCANPeer::handle_allocation(const dronecan::Transfer &t, uint64_t now_us)
{
    if (_node_id != 0) {
        return;
    }
    Allocation a{};
    if (!a.decode(t.payload.data(), uint32_t(t.payload.size()))) {
        return;
    }
    // Only an answer echoing our own bytes counts.
    if (a.unique_id.len == 0 || a.unique_id.len > UNIQUE_ID_LEN ||
        memcmp(a.unique_id.data, _unique_id, a.unique_id.len) != 0) {
        _alloc_confirmed = 0;
        return;
    }
    _alloc_answers++;
    if (a.unique_id.len == UNIQUE_ID_LEN) {
        if (a.node_id != 0) {
            _node_id = a.node_id;
            become_running(now_us);
        }
        return;
    }
    _alloc_confirmed = a.unique_id.len;
    uint64_t delay = uint64_t(_rng.uniform() * double(FOLLOWUP_SPREAD_US));
    // A drawn delay of 200 ms becomes 800 ms, past the 400 ms window.
    if (fault("latefollowup")) {
        delay += LATE_FOLLOWUP_US;
    }
    _alloc_request_due_us = now_us + delay;
    const uint8_t confirmed = _alloc_confirmed;
    std::shared_ptr<bool> alive = _alive;
    DroneCANPeer *self = this;
    // The captured count ties the follow-up to this answer; it is dropped if the count has been
    // set back to 0 in the meantime.
    VirtualCanBus::call_at(_alloc_request_due_us, [alive, self, confirmed] {
        if (*alive && self->_alloc_confirmed == confirmed) {
            self->allocation_request(VirtualCanBus::now_us());
        }
    });
}

} // namespace sim
