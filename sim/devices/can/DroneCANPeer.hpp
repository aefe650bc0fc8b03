// The base of the simulated DroneCAN peers (--can gnss@dna, --can
// allocatee@dna, ...): a node on the virtual CAN bus with a node id given
// by its address, or, at address 0 ("@dna"), one it obtains from the
// board's allocator as the allocation definition prescribes: a first
// request of the preferred id and 6 unique-id bytes every 600-1000 ms
// until answered, each follow-up of at most 6 more bytes 0-400 ms after
// the answer that echoed the bytes so far, the id taken from the answer
// that carries all 16. Once it has an id it sends NodeStatus every
// second and answers GetNodeInfo (name, software 1.0, its unique id).
//
// Frames go through the peers' own frame layer (DroneCANFrames), payloads
// through the generated records. A kind derives from this class, sends its
// messages from on_running() timers and takes transfers in on_transfer().
//
// Faults (--can-fault KIND:ADDRESS:FAULT): silent (sends nothing),
// unhealthy (NodeStatus health 2), restart (a restart: NodeStatus uptime
// 0 and mode initialisation), nan and inf (the kind's float fields),
// corrupt (one frame in ten with a broken CRC), latefollowup (allocation
// follow-ups 600 ms late).
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/SimRandom.hpp"
#include "sim/devices/can/CanPeer.hpp"
#include "sim/devices/can/DroneCANFrames.hpp"
#include "sim/world/GroundTruth.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DroneCANPeer : public CanPeer {
public:
    static constexpr uint8_t UNIQUE_ID_LEN = 16;
    static constexpr uint8_t PREFERRED_DEFAULT = 125;
    // Transfer priorities.
    static constexpr uint8_t PRIORITY_DEFAULT = 16;
    static constexpr uint8_t PRIORITY_LOW = 24;
    static constexpr uint8_t PRIORITY_LOWEST = 31;

    // kind: shown in traces and GetNodeInfo; address: the --can address
    // and node id, 0 dynamic; node_id, when given (1..127), the node id
    // of a peer whose address means something else (an ESC's index).
    DroneCANPeer(const CanPeerContext &context, const char *kind, uint8_t address,
                 uint8_t node_id = 0);
    ~DroneCANPeer() override;

    void start(uint64_t now_us) override;
    void add_fault(const CanPeerFault &fault) override;
    void on_frame(const VirtualCanBus::Frame &f, uint64_t time_us) override;

    // The node id in use (0 until allocated).
    uint8_t node_id() const { return _node_id; }
    const uint8_t *unique_id() const { return _unique_id; }
    // Allocation answers received (each stage's), for tests.
    uint32_t allocation_answers() const { return _alloc_answers; }
    // Transfers taken from the bus, by type, for tests.
    const std::vector<dronecan::Transfer> &received() const { return _received; }
    // Frames the peer's reassembly dropped.
    uint32_t frame_errors() const { return _rx.errors(); }
    // A fixed truth in place of the world's (tests).
    void set_truth(const GroundTruth &t)
    {
        _fixed_truth = t;
        _have_fixed_truth = true;
    }

protected:
    // Runs once the node has an id (at start or on allocation).
    virtual void on_running(uint64_t now_us) { (void)now_us; }
    // A transfer addressed to this node or broadcast, other than the ones
    // the base answers.
    virtual void on_transfer(const dronecan::Transfer &t, uint64_t now_us)
    {
        (void)t;
        (void)now_us;
    }
    // Whether the kind takes this type, and its signature (the base
    // takes GetNodeInfo requests and allocation answers itself).
    virtual bool wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const
    {
        (void)kind;
        (void)type;
        (void)signature;
        return false;
    }

    // Broadcasts a record (its ID and SIGNATURE) with the type's own
    // transfer id; nothing while silent or without an id.
    template <typename T> void broadcast(const T &msg, uint8_t priority = PRIORITY_LOW)
    {
        // Room past the record for the coder's whole-word writes.
        std::vector<uint8_t> buf(T::MAX_SIZE + 8);
        const int32_t n = msg.encode(buf.data(), uint32_t(buf.size()));
        if (n < 0) {
            return;
        }
        buf.resize(size_t(n));
        send(dronecan::message_id(priority, T::ID, _node_id), tid_for(T::ID), T::SIGNATURE, buf);
    }
    void send(uint32_t id, uint8_t transfer_id, uint64_t signature,
              const std::vector<uint8_t> &payload);
    // Runs fn once at at_us, if the peer still exists.
    void schedule(uint64_t at_us, void (*fn)(DroneCANPeer &));
    // Runs fn every period_us from now_us + first_us while the peer exists.
    void every(uint64_t now_us, uint64_t first_us, uint64_t period_us, void (*fn)(DroneCANPeer &));
    bool fault(const char *name) const;
    // Float fields under the nan/inf faults: value, or NaN/infinity.
    float faulty(float value) const;
    SimRandom &rng() { return _rng; }
    const CanPeerContext &context() const { return _context; }
    uint8_t tid_for(uint16_t type);
    // The world's truth at now_us (the recorded history when there is
    // one); false without a world (bench tests).
    bool truth_at(uint64_t now_us, GroundTruth &out) const;

private:
    void send_node_status();
    void allocation_request(uint64_t now_us);
    void handle_allocation(const dronecan::Transfer &t, uint64_t now_us);
    void answer_node_info(const dronecan::Transfer &t);
    void become_running(uint64_t now_us);

    CanPeerContext _context;
    std::string _name;
    uint8_t _bus_node = 0;
    uint8_t _node_id = 0;
    uint8_t _unique_id[UNIQUE_ID_LEN] = {};
    uint8_t _preferred = PREFERRED_DEFAULT;
    SimRandom _rng;
    dronecan::Reassembler _rx;
    std::vector<CanPeerFault> _faults;
    std::vector<dronecan::Transfer> _received;
    std::vector<uint64_t> _events;
    uint8_t _tids[64] = {};
    uint16_t _tid_types[64] = {};
    uint8_t _tid_count = 0;
    uint64_t _start_us = 0;
    uint64_t _restart_us = 0;
    uint32_t _frames_sent = 0;
    // Allocation: bytes of the unique id the allocator has confirmed.
    uint8_t _alloc_confirmed = 0;
    uint32_t _alloc_answers = 0;
    uint64_t _alloc_request_due_us = 0;
    bool _running = false;
    GroundTruth _fixed_truth;
    bool _have_fixed_truth = false;
    // Held by the peer's timers: a destroyed peer's pending timers do
    // nothing.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace sim
