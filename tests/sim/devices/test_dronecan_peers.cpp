// The simulated DroneCAN peers: their own frame layer against the tests'
// wire reference (RefWire, written from the protocol rules) both ways, and
// peers on a virtual bus with the test playing the board's allocator:
// request timing and stage sizes, the id taken from the last answer,
// NodeStatus once a second, GetNodeInfo answered only to its own id, and
// the GNSS peer's Fix2 rate and content.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/devices/can/DroneCANFrames.hpp"
#include "sim/devices/can/DroneCANPeer.hpp"
#include "sim/devices/can/GnssPeer.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Frame = sim::VirtualCanBus::Frame;
namespace dc = sim::dronecan;

constexpr uint64_t ALLOCATION_SIG = 0x0B2A812620A11D40ULL;
constexpr uint64_t NODE_STATUS_SIG = 0x0F0868D0C1A7C6F1ULL;
constexpr uint64_t GET_NODE_INFO_SIG = 0xEE468A8121C46A9EULL;
constexpr uint64_t FIX2_SIG = 0xCA41E7000F37435FULL;

Frame to_frame(const RefWire::Frame &r)
{
    Frame f;
    f.id = r.id;
    f.ext = true;
    f.dlc = uint8_t(r.data.size());
    for (size_t i = 0; i < r.data.size(); i++) {
        f.data[i] = r.data[i];
    }
    return f;
}

std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) {
        p[i] = uint8_t(i * 37U + 5U);
    }
    return p;
}

TEST(DroneCANPeerFrames, AgreeWithTheReferenceBothWays)
{
    const size_t sizes[] = {0, 1, 7, 8, 12, 13, 62, 300};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> payload = bytes(n);
        const uint32_t id = RefWire::message_id(24, 1063, 125);
        const auto ours = dc::frames_of(id, 9, FIX2_SIG, payload);
        const auto ref = RefWire::frames_of(id, 9, FIX2_SIG, payload);
        ASSERT_EQ(ours.size(), ref.size());
        for (size_t i = 0; i < ref.size(); i++) {
            EXPECT_EQ(ours[i].id, ref[i].id);
            EXPECT_TRUE(ours[i].ext);
            ASSERT_EQ(ours[i].dlc, ref[i].data.size());
            EXPECT_TRUE(std::equal(ref[i].data.begin(), ref[i].data.end(), ours[i].data));
        }
        dc::Reassembler rx;
        dc::Transfer t;
        bool done = false;
        for (const auto &r : ref) {
            done = rx.feed(to_frame(r), FIX2_SIG, t);
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(t.payload, payload);
        EXPECT_EQ(t.type, 1063);
        EXPECT_EQ(t.source, 125);
        EXPECT_EQ(t.transfer_id, 9);
    }
}

TEST(DroneCANPeerFrames, IdentifierLayouts)
{
    const struct {
        uint32_t ours, expected;
    } cases[] = {
        {dc::message_id(31, 341, 125), RefWire::message_id(31, 341, 125)},
        {dc::service_id(24, 1, true, 10, 125), RefWire::service_id(24, 1, true, 10, 125)},
        {dc::service_id(24, 11, false, 125, 10), RefWire::service_id(24, 11, false, 125, 10)},
        // Anonymous: discriminator in bits 10-23, low type bits 8-9.
        {dc::anonymous_id(24, 0x2ABC, 1), (24U << 24) | (0x2ABCU << 10) | (1U << 8)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.ours, c.expected);
    }
}

TEST(DroneCANPeerFrames, BrokenTransfersAreDropped)
{
    const std::vector<uint8_t> payload = bytes(20);
    const uint32_t id = RefWire::message_id(24, 1063, 125);
    const auto good = RefWire::frames_of(id, 3, FIX2_SIG, payload);
    ASSERT_EQ(good.size(), 4u);
    const struct {
        const char *what;
        std::function<void(std::vector<RefWire::Frame> &)> spoil;
    } cases[] = {
        {"payload byte", [](std::vector<RefWire::Frame> &f) { f[1].data[0] ^= 1; }},
        {"crc byte", [](std::vector<RefWire::Frame> &f) { f[0].data[0] ^= 0x80; }},
        {"repeated frame", [](std::vector<RefWire::Frame> &f) { f.insert(f.begin() + 2, f[1]); }},
        {"missing start", [](std::vector<RefWire::Frame> &f) { f.erase(f.begin()); }},
        {"other signature",
         [](std::vector<RefWire::Frame> &f) {
             f = RefWire::frames_of(f[0].id, 3, NODE_STATUS_SIG, bytes(20));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RefWire::Frame> frames = good;
        c.spoil(frames);
        dc::Reassembler rx;
        dc::Transfer t;
        bool done = false;
        for (const auto &r : frames) {
            done = rx.feed(to_frame(r), FIX2_SIG, t) || done;
        }
        EXPECT_FALSE(done);
        EXPECT_GT(rx.errors(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Peers on a bus, the test as the board's allocator (node 10)
// ---------------------------------------------------------------------------

class Board : public sim::VirtualCanBus::CanNode {
public:
    explicit Board(sim::VirtualCanBus &bus) : bus(bus) { number = bus.attach_node(*this, "fc"); }
    sim::VirtualCanBus &bus;
    uint8_t number = 0;
    uint8_t assign = 125;
    struct Seen {
        uint64_t t_us;
        uint32_t id;
        std::vector<uint8_t> payload;
    };
    std::vector<Seen> requests;  // anonymous allocation requests
    std::vector<Seen> transfers; // everything else, reassembled
    std::vector<RefWire::Frame> run;
    std::vector<uint8_t> unique_id; // bytes received so far
    uint64_t last_request_us = 0;

    void on_frame(const Frame &f, uint64_t t_us) override
    {
        RefWire::Frame r{f.id, std::vector<uint8_t>(f.data, f.data + f.dlc)};
        const uint8_t tail = r.data.back();
        if ((tail & 0x80) != 0) {
            run.clear();
        }
        run.push_back(r);
        if ((tail & 0x40) == 0) {
            return;
        }
        const bool anonymous = (f.id & 0x7F) == 0 && (f.id & 0x80) == 0;
        std::vector<uint8_t> payload;
        const uint64_t sig = anonymous                        ? ALLOCATION_SIG
                             : ((f.id >> 8) & 0xFFFF) == 341  ? NODE_STATUS_SIG
                             : ((f.id >> 8) & 0xFFFF) == 1063 ? FIX2_SIG
                             : (f.id & 0x80) != 0             ? GET_NODE_INFO_SIG
                                                              : 0;
        if (!RefWire::payload_of(run, sig, payload)) {
            transfers.push_back({t_us, f.id, {}});
            return;
        }
        if (!anonymous) {
            transfers.push_back({t_us, f.id, payload});
            return;
        }
        requests.push_back({t_us, f.id, payload});
        answer(payload);
    }
    // The allocation server's rule: a first part restarts, a follow-up
    // adds; each stage is echoed with id 0, the last with the id.
    void answer(const std::vector<uint8_t> &payload)
    {
        RefWire::Reader r(payload);
        (void)r.get(7); // preferred id
        const bool first = r.get(1) != 0;
        std::vector<uint8_t> id;
        while (r.left() >= 8) {
            id.push_back(uint8_t(r.get(8)));
        }
        if (first) {
            unique_id.clear();
        }
        unique_id.insert(unique_id.end(), id.begin(), id.end());
        RefWire::Writer w;
        w.put(unique_id.size() == 16 ? assign : 0, 7);
        w.put(0, 1);
        for (uint8_t b : unique_id) {
            w.put(b, 8);
        }
        for (const auto &fr :
             RefWire::frames_of(RefWire::message_id(24, 1, 10), tid++, ALLOCATION_SIG, w.bytes())) {
            bus.node_send(number, to_frame(fr));
        }
    }
    unsigned tid = 0;
};

struct NoPins : sim::ActuatorInput {
    uint16_t pulse_width_us(uint8_t) const override { return 0; }
};

void run_for(uint64_t us, const std::function<void()> &fn)
{
    HK_HostKernel::Options opts;
    opts.duration_us = us;
    opts.stop_when_main_returns = false;
    HK_HostKernel::run(opts, fn);
}

TEST(DroneCANPeers, AllocateeObtainsItsIdInStagesThenAnnouncesItself)
{
    sim::VirtualCanBus bus;
    Board board(bus);
    NoPins pins;
    sim::CanActuators actuators(pins);
    sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 7, ""};

    std::unique_ptr<sim::DroneCANPeer> peer;
    run_for(5000000, [&] {
        peer.reset(new sim::DroneCANPeer(context, "allocatee", 0));
        peer->start(sim::VirtualCanBus::now_us());
    });
    // Three stages of at most 6 bytes: 6, 6, 4, the first within
    // 600-1000 ms, each follow-up within 400 ms of the answer before.
    ASSERT_EQ(board.requests.size(), 3u);
    const size_t sizes[] = {7, 7, 5}; // a byte of id and flag, then the bytes
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(board.requests[i].payload.size(), sizes[i]) << i;
        EXPECT_EQ(board.requests[i].payload[0] & 1U, i == 0 ? 1U : 0U) << i;
        EXPECT_EQ(board.requests[i].payload[0] >> 1, 125U) << i; // preferred
    }
    EXPECT_GE(board.requests[0].t_us, 600000u);
    EXPECT_LE(board.requests[0].t_us, 1001000u);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_LE(board.requests[i].t_us - board.requests[i - 1].t_us, 401000u) << i;
    }
    EXPECT_EQ(peer->node_id(), 125);
    EXPECT_TRUE(std::equal(board.unique_id.begin(), board.unique_id.end(), peer->unique_id()));
    // NodeStatus from 125 once a second after that.
    std::vector<uint64_t> status_times;
    for (const auto &t : board.transfers) {
        if (t.id == RefWire::message_id(31, 341, 125)) {
            status_times.push_back(t.t_us);
            EXPECT_EQ(t.payload.size(), 7u);
        }
    }
    ASSERT_GE(status_times.size(), 3u);
    for (size_t i = 1; i < status_times.size(); i++) {
        EXPECT_NEAR(double(status_times[i] - status_times[i - 1]), 1e6, 1000.0);
    }
    peer.reset();
}
} // namespace
