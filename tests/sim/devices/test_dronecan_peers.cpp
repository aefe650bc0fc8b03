// The simulated DroneCAN peers: their own frame layer against the tests'
// wire reference (RefWire, written from the protocol rules) both ways, and
// peers on a virtual bus with the test playing the board's allocator:
// request timing and stage sizes, the id taken from the last answer,
// NodeStatus once a second, GetNodeInfo answered only to its own id, and
// the GNSS peer's Fix2 rate and content; the sensor peers' messages from
// a truth the test sets, decoded by the reference; the actuator peers'
// commands turned back into the pulses the physics reads, and their
// status messages.
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/can/CanActuators.hpp"
#include "sim/devices/can/DroneCANFrames.hpp"
#include "sim/devices/can/DroneCANPeer.hpp"
#include "sim/devices/can/DroneCANActuatorPeer.hpp"
#include "sim/devices/can/DroneCANBatteryPeer.hpp"
#include "sim/devices/can/DroneCANSensorPeer.hpp"
#include "sim/devices/can/DroneCANFlowPeer.hpp"
#include "sim/devices/can/DroneCANRcPeer.hpp"
#include "sim/devices/rc/RcScript.hpp"
#include "sim/devices/can/GnssPeer.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Frame = sim::VirtualCanBus::Frame;
namespace dc = sim::dronecan;

// Tests the peers in two layers. First their frame encoder and reassembler are compared with
// RefWire on the same payloads; then whole peers run on a virtual bus in virtual time, with Board
// recording what they send and answering id requests, and Commander sending them commands. Peers
// are created and started inside run_for, and most checks follow the run, reading Board's record
// through RefWire. A type's signature enters the CRC of a multi-frame transfer, so sender and
// receiver must use the same constant.
constexpr uint64_t ALLOCATION_SIG = 0x0B2A812620A11D40ULL;
constexpr uint64_t NODE_STATUS_SIG = 0x0F0868D0C1A7C6F1ULL;
constexpr uint64_t GET_NODE_INFO_SIG = 0xEE468A8121C46A9EULL;
constexpr uint64_t FIX2_SIG = 0xCA41E7000F37435FULL;
constexpr uint64_t RAW_AIR_DATA_SIG = 0xC77DF38BA122F5DAULL;
// The protocol's published signatures of esc.Status, actuator.Status.
constexpr uint64_t ESC_STATUS_SIG = 0xA9AF28AEA2FBB254ULL;
constexpr uint64_t ACTUATOR_STATUS_SIG = 0x5E9BBA44FAF1EA04ULL;
// mppt.Stream and mppt.OutputEnable, computed from their definitions.
constexpr uint64_t MPPT_STREAM_SIG = 0xDD7096B255FB6358ULL;
constexpr uint64_t OUTPUT_ENABLE_SIG = 0xEA251F2A6DD1D8A5ULL;
constexpr uint64_t FLOW_SIG = 0x6A908866BCB49C18ULL;
constexpr uint64_t RC_INPUT_SIG = 0x771555E596AAB4CFULL;

// DroneCAN uses 29-bit identifiers, hence the extended flag. The length includes the tail byte,
// which RefWire has already put at the end of the data.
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

// A pattern in which a lost or swapped byte shows: it runs 5, 42, 79 and so on, and as 37 is odd
// no value repeats within 256 bytes.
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
    // Sizes around the frame limits. A frame carries 7 bytes and a tail, and a longer transfer
    // adds a 2-byte CRC: 7 fits one frame, 8 needs two, 12 fills two exactly (14 bytes), 13 spills
    // into a third, and 0 is a tail byte alone.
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
            // Only the result for the last frame is kept, so the transfer has to complete on its
            // final frame.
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
    // The service pairs cover a request (true) and a response (false), each with the destination
    // before the source.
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
    // 20 bytes and the 2 of CRC make 22, spread over frames as 7, 7, 7 and 1. The cases below rely
    // on there being middle frames to damage, repeat or lose.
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
             // A well-formed transfer of the same length whose CRC was made with another type's
             // signature; the receiver expects FIX2_SIG and must refuse it.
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
            // Once true it stays true, so a broken transfer accepted at any frame fails the test,
            // not just one accepted at the last.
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
    // Attaching makes the bus deliver frames to on_frame. The number it returns is the handle for
    // node_send; it is not the DroneCAN node id, which is the 10 written into the identifiers.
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
    // Frames of the transfer now arriving. One buffer serves the whole bus, so the frames of a
    // transfer must not be mixed with those of another sender.
    std::vector<RefWire::Frame> run;
    std::vector<uint8_t> unique_id; // bytes received so far
    uint64_t last_request_us = 0;

    // Collects frames by the tail byte, the last of each frame: bit 7 starts a transfer and drops
    // whatever was collected, bit 6 ends it. Only then is the payload decoded and either recorded
    // or, for an id request, also answered. A frame must hold at least its tail byte.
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
        // An anonymous sender has node id 0 and is no service. This is settled before the type is
        // looked at, because an anonymous identifier carries only the low two bits of the type,
        // with the discriminator above them.
        const bool anonymous = (f.id & 0x7F) == 0 && (f.id & 0x80) == 0;
        std::vector<uint8_t> payload;
        const uint32_t type = (f.id >> 8) & 0xFFFF;
        // The signature matters only for a transfer of several frames, as a single frame has no
        // CRC. Types without an entry here, such as 1002 and 1028, therefore still decode with 0
        // while they fit in 7 bytes.
        const uint64_t sig = anonymous            ? ALLOCATION_SIG
                             : type == 341        ? NODE_STATUS_SIG
                             : type == 1063       ? FIX2_SIG
                             : type == 1027       ? RAW_AIR_DATA_SIG
                             : type == 1034       ? ESC_STATUS_SIG
                             : type == 1011       ? ACTUATOR_STATUS_SIG
                             : type == 20009      ? MPPT_STREAM_SIG
                             : type == 20200      ? FLOW_SIG
                             : type == 1140       ? RC_INPUT_SIG
                             : (f.id & 0x80) != 0 ? GET_NODE_INFO_SIG
                                                  : 0;
        // A transfer that fails to decode is recorded with an empty payload, so its time and
        // identifier stay visible and a check of its content fails.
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
        // The id is given only once all 16 bytes of the unique id are in. With stages of 6, 6 and
        // 4 bytes the answers echo 6, 12 and 16 bytes, and the first two carry id 0.
        w.put(unique_id.size() == 16 ? assign : 0, 7);
        w.put(0, 1);
        for (uint8_t b : unique_id) {
            w.put(b, 8);
        }
        // The range expression is evaluated once, so all frames of one answer share a transfer id
        // and the next answer gets a new one.
        for (const auto &fr :
             RefWire::frames_of(RefWire::message_id(24, 1, 10), tid++, ALLOCATION_SIG, w.bytes())) {
            bus.node_send(number, to_frame(fr));
        }
    }
    unsigned tid = 0;
};

// The board's own outputs read 0, so a pulse other than 0 in these tests comes from a CAN peer.
struct NoPins : sim::ActuatorInput {
    uint16_t pulse_width_us(uint8_t) const override { return 0; }
};

// Runs the kernel for a span of virtual time. The function given only sets things up and returns,
// so the kernel must go on after it; otherwise the run would end before the scheduled sends and
// commands take place.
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

    // Declared outside the function given to run_for, so that the peer outlives it and still
    // exists for the events that follow and for the checks after the run.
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
        // Bit 0 marks the first part and the preferred id sits in the seven bits above: 125 gives
        // 0xFB in the first request and 0xFA in the later ones.
        EXPECT_EQ(board.requests[i].payload[0] & 1U, i == 0 ? 1U : 0U) << i;
        EXPECT_EQ(board.requests[i].payload[0] >> 1, 125U) << i; // preferred
    }
    EXPECT_GE(board.requests[0].t_us, 600000u);
    // The limits here and below allow 1 ms more than the nominal 1000 and 400 ms.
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

// ---------------------------------------------------------------------------
// Sensor and actuator peers
// ---------------------------------------------------------------------------

double f16(double x)
{
    return RefWire::f16_to_double(RefWire::f16_from_double(x, true));
}

double f32_of(RefWire::Reader &r)
{
    const uint32_t bits = uint32_t(r.get(32));
    float f = 0.0f;
    // Copies the bits instead of converting the number: the 32 bits read are the float's own
    // representation.
    memcpy(&f, &bits, sizeof(f));
    return double(f);
}

double f16_of(RefWire::Reader &r)
{
    return RefWire::f16_to_double(uint16_t(r.get(16)));
}

// The last transfer of type from node in the board's record.
bool last_of(const Board &board, uint32_t type, uint8_t node, std::vector<uint8_t> &payload,
             unsigned *count = nullptr)
{
    bool found = false;
    unsigned n = 0;
    for (const auto &t : board.transfers) {
        // Bit 7 marks a service, whose identifier has another layout, so services are left out.
        // Each match overwrites the payload, which leaves the last one; with no match the payload
        // is untouched.
        if ((t.id & 0x80) == 0 && ((t.id >> 8) & 0xFFFF) == type && (t.id & 0x7F) == node) {
            payload = t.payload;
            found = true;
            n++;
        }
    }
    if (count != nullptr) {
        *count = n;
    }
    return found;
}

TEST(DroneCANSensorPeers, SendTheTruthTheyAreGiven)
{
    sim::GroundTruth truth;
    truth.time_us = 0;
    truth.mag_body_gauss = sim::Vec3{0.21, -0.035, 0.43};
    truth.pressure_pa = 98765.4;
    truth.temperature_c = 17.25;
    // 12 m/s of headwind over the still vehicle facing north: the air
    // flows along body x at 12 m/s, q = 1/2 rho u² with rho = p / (R T).
    truth.wind_ned_m_s = sim::Vec3{-12.0, 0.0, 0.0};
    const double kelvin = 17.25 + 273.15;
    // With these figures the air is at 290.4 K with a density of about 1.185 kg/m³, which at 12
    // m/s gives a dynamic pressure of about 85.3 Pa.
    const double rho = 98765.4 / (287.05 * kelvin);
    const double q = 0.5 * rho * 144.0;

    // One run for each message type. The barometer appears twice because it sends pressure (1028)
    // and temperature (1029) as separate messages, and each is counted alone.
    const struct {
        sim::DroneCANSensorPeer::Sense sense;
        uint32_t type;
        uint64_t period_us;
        std::function<void(RefWire::Reader &)> check;
    } cases[] = {
        {sim::DroneCANSensorPeer::Sense::MAG, 1002, 20000,
         [](RefWire::Reader &r) {
             EXPECT_EQ(r.get(8), 0u); // sensor id
             EXPECT_EQ(f16_of(r), f16(0.21));
             EXPECT_EQ(f16_of(r), f16(-0.035));
             EXPECT_EQ(f16_of(r), f16(0.43));
             EXPECT_EQ(r.left(), 0u); // no covariance
         }},
        {sim::DroneCANSensorPeer::Sense::BARO, 1028, 50000,
         [](RefWire::Reader &r) {
             EXPECT_NEAR(f32_of(r), 98765.4, 0.01);
             EXPECT_EQ(f16_of(r), 1.0); // variance, Pa²
         }},
        {sim::DroneCANSensorPeer::Sense::BARO, 1029, 50000,
         [&](RefWire::Reader &r) { EXPECT_EQ(f16_of(r), f16(kelvin)); }},
        {sim::DroneCANSensorPeer::Sense::AIRSPEED, 1027, 50000,
         [&](RefWire::Reader &r) {
             EXPECT_EQ(r.get(8), 0u); // no heater
             EXPECT_NEAR(f32_of(r), 98765.4, 0.01);
             EXPECT_NEAR(f32_of(r), q, 1e-4);
             // All four temperature fields are expected to carry the same air temperature.
             for (int i = 0; i < 4; i++) {
                 EXPECT_EQ(f16_of(r), f16(kelvin)) << i;
             }
             EXPECT_EQ(r.left(), 0u);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        sim::VirtualCanBus bus;
        Board board(bus);
        NoPins pins;
        sim::CanActuators actuators(pins);
        sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, ""};
        std::unique_ptr<sim::DroneCANSensorPeer> peer;
        run_for(1000000, [&] {
            peer.reset(new sim::DroneCANSensorPeer(context, c.sense, 42));
            // Set before the start so that the messages carry the truth itself; the exact
            // comparisons above depend on it.
            peer->set_ideal();
            peer->set_truth(truth);
            peer->start(sim::VirtualCanBus::now_us());
        });
        std::vector<uint8_t> payload;
        unsigned count = 0;
        ASSERT_TRUE(last_of(board, c.type, 42, payload, &count));
        // At 20 ms a second holds 50 messages and at 50 ms it holds 20; the margin of one covers
        // where the first falls in the run.
        EXPECT_NEAR(double(count), 1e6 / double(c.period_us), 1.0);
        RefWire::Reader r(payload);
        c.check(r);
        peer.reset();
    }
}

TEST(DroneCANSensorPeers, NanFaultReachesEveryFloatField)
{
    sim::GroundTruth truth;
    truth.mag_body_gauss = sim::Vec3{0.2, 0.0, 0.4};
    sim::VirtualCanBus bus;
    Board board(bus);
    NoPins pins;
    sim::CanActuators actuators(pins);
    sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, ""};
    std::unique_ptr<sim::DroneCANSensorPeer> peer;
    run_for(500000, [&] {
        peer.reset(new sim::DroneCANSensorPeer(context, sim::DroneCANSensorPeer::Sense::MAG, 42));
        // The fault names the peer by its kind and node id. No times are set, and it must still be
        // in force at the last message.
        sim::CanPeerFault f;
        f.kind = "mag";
        f.address = 42;
        f.fault = "nan";
        peer->add_fault(f);
        peer->set_truth(truth);
        peer->start(sim::VirtualCanBus::now_us());
    });
    std::vector<uint8_t> payload;
    ASSERT_TRUE(last_of(board, 1002, 42, payload));
    RefWire::Reader r(payload);
    (void)r.get(8);
    for (int i = 0; i < 3; i++) {
        // NaN compares unequal to everything, itself included, so an equality check could not find
        // it.
        EXPECT_TRUE(std::isnan(f16_of(r))) << i;
    }
    peer.reset();
}

// The flow node's integrals over its 20 ms interval for a vehicle facing
// north at 2 m/s, rolling at 0.1 rad/s and pitching at -0.2 rad/s, 0.5 m
// over the ground: flow x = 0.1 - 0 / 0.5 = 0.1 rad/s, flow y = -0.2 +
// 2 / 0.5 = 3.8 rad/s; integrals 0.002 and 0.076 rad, gyro 0.002 and
// -0.004 rad; 50 a second.
TEST(DroneCANSensorPeers, FlowIntegratesTheTruthsMotionOverItsInterval)
{
    sim::GroundTruth truth;
    truth.velocity_ned_m_s = sim::Vec3{2.0, 0.0, 0.0};
    truth.gyro_rad_s = sim::Vec3{0.1, -0.2, 0.0};
    sim::VirtualCanBus bus;
    Board board(bus);
    NoPins pins;
    sim::CanActuators actuators(pins);
    sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, ""};
    std::unique_ptr<sim::DroneCANFlowPeer> peer;
    run_for(1000000, [&] {
        peer.reset(new sim::DroneCANFlowPeer(context, 46));
        peer->set_ideal();
        peer->set_truth(truth);
        peer->start(sim::VirtualCanBus::now_us());
    });
    std::vector<uint8_t> payload;
    unsigned count = 0;
    ASSERT_TRUE(last_of(board, 20200, 46, payload, &count));
    EXPECT_NEAR(double(count), 50.0, 1.0);
    RefWire::Reader r(payload);
    // 0.02 stored as a 32-bit float is off by about 4.5e-10, so this tolerance accepts the
    // rounding and little else.
    EXPECT_NEAR(f32_of(r), 0.02, 1e-9);   // interval, s
    EXPECT_NEAR(f32_of(r), 0.002, 1e-8);  // gyro x
    EXPECT_NEAR(f32_of(r), -0.004, 1e-8); // gyro y
    EXPECT_NEAR(f32_of(r), 0.002, 1e-8);  // flow x
    // Taking out the rotation leaves 0.076 + 0.004 = 0.08 rad, which is the 4 rad/s of 2 m/s at
    // 0.5 m over 20 ms.
    EXPECT_NEAR(f32_of(r), 0.076, 1e-8);  // flow y
    EXPECT_EQ(r.get(8), 200u);            // quality
    EXPECT_EQ(r.left(), 0u);
    peer.reset();
}

// The RC node sends the script's channels at 50 Hz: status, quality,
// receiver id, then 16 channels of 12 bits; the failsafe bit while the
// script marks it, nothing while it is silent.
TEST(DroneCANSensorPeers, RcSendsTheScriptsTransmitter)
{
    sim::RcScript script;
    std::string error;
    // Sets channels 1, 2 and 16 and leaves the rest at 1500. The silence ends at 0.5 s and the
    // failsafe starts at 0.7 s, so the last message of the run is one with the failsafe on.
    ASSERT_TRUE(script.parse("dronecan\nat 0 ch 1100 1200\nat 0 ch16 1999\n"
                             "at 0.2 silence 0.3\nat 0.7 failsafe on\n",
                             error))
        << error;
    sim::VirtualCanBus bus;
    Board board(bus);
    NoPins pins;
    sim::CanActuators actuators(pins);
    sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, ""};
    // Has to be set before the peer is built from this context, and the script must live as long
    // as the peer uses it.
    context.rc_script = &script;
    std::unique_ptr<sim::DroneCANRcPeer> peer;
    run_for(1000000, [&] {
        peer.reset(new sim::DroneCANRcPeer(context, 47));
        peer->start(sim::VirtualCanBus::now_us());
    });
    std::vector<uint8_t> payload;
    unsigned count = 0;
    ASSERT_TRUE(last_of(board, 1140, 47, payload, &count));
    EXPECT_NEAR(double(count), 50.0 - 15.0, 1.0); // 0.3 s of 1 s silent
    RefWire::Reader r(payload);
    EXPECT_EQ(r.get(16), 3u);  // quality valid, failsafe
    EXPECT_EQ(r.get(8), 255u); // quality
    EXPECT_EQ(r.get(4), 0u);   // receiver id
    const unsigned want[16] = {1100, 1200, 1500, 1500, 1500, 1500, 1500, 1500,
                               1500, 1500, 1500, 1500, 1500, 1500, 1500, 1999};
    for (int ch = 0; ch < 16; ch++) {
        EXPECT_EQ(r.get(12), want[ch]) << ch + 1;
    }
    // 16 + 8 + 4 + 16 x 12 = 220 bits, sent as 28 bytes, so 4 bits remain.
    EXPECT_LT(r.left(), 8u); // padding of the last byte only
    peer.reset();
}

// The board's side of an actuator test: sends what the test scripts.
struct Commander {
    // Held by reference, so the board must outlive the commander. Commands leave through the
    // board's bus handle with node 10 as their source, and each takes the next transfer id.
    Board &board;
    unsigned tid = 0;
    void send(uint32_t type, uint64_t signature, const std::vector<uint8_t> &payload)
    {
        for (const auto &fr :
             RefWire::frames_of(RefWire::message_id(7, type, 10), tid++, signature, payload)) {
            board.bus.node_send(board.number, to_frame(fr));
        }
    }
};

constexpr uint64_t RAW_COMMAND_SIG = 0x217F5C87D7EC951DULL;
constexpr uint64_t ARRAY_COMMAND_SIG = 0xD8A7486238EC3AF3ULL;

TEST(DroneCANActuatorPeers, EscTurnsItsEntryBackIntoThePulse)
{
    // ESC 0 on output 1 (offset 1) reversible (bit 1), ESC 1 on output 2
    // one-way; the throttle output 3's range 1000..2000: reversible v
    // gives 1500 + 500 v / 8191, one-way 1000 + 1000 v / 8191.
    const std::string params = "CAN_D1_UC_ESC_OF 1\nCAN_D1_UC_ESC_RV 2\nSERVO3_FUNCTION 70\n"
                               "SERVO3_MIN 1000\nSERVO3_MAX 2000\n";
    const struct {
        int16_t v0, v1;
        uint16_t pulse0, pulse1;
    } cases[] = {
        {0, 0, 1500, 1000},       {8191, 8191, 2000, 2000},  {-8191, 4095, 1000, 1500},
        {4095, -100, 1750, 1000}, {-4096, 8191, 1250, 2000},
    };
    // Worked through: 4095 reversible is 1500 + 249.97, rounded to 1750, and -4096 gives 1250.
    // One-way, 4095 gives 1500, while -100 is held at the bottom, 1000.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v0);
        sim::VirtualCanBus bus;
        Board board(bus);
        NoPins pins;
        sim::CanActuators actuators(pins);
        sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, params};
        std::unique_ptr<sim::CanPeer> esc0, esc1;
        Commander cmd{board};
        run_for(1200000, [&] {
            esc0 = sim::make_dronecan_esc(context, 0);
            esc1 = sim::make_dronecan_esc(context, 1);
            esc0->start(sim::VirtualCanBus::now_us());
            esc1->start(sim::VirtualCanBus::now_us());
            // An ESC stops when commands cease, so they repeat every 20 ms. The last goes out at
            // 1.08 s, close enough to the end at 1.2 s for the pulses to be still held when they
            // are checked.
            for (uint64_t t = 100000; t < 1100000; t += 20000) {
                sim::VirtualCanBus::call_at(t, [&] {
                    RefWire::Writer w;
                    // An ESC's index is its place in the array, in entries of 14 bits signed, so
                    // the order of these two writes decides which ESC gets which value.
                    w.put_signed(c.v0, 14);
                    w.put_signed(c.v1, 14);
                    cmd.send(1030, RAW_COMMAND_SIG, w.bytes());
                });
            }
        });
        // The offset of 1 moves ESC 0 to output 1, so output 0 must stay unclaimed.
        EXPECT_FALSE(actuators.driven(0));
        EXPECT_EQ(actuators.pulse_width_us(1), c.pulse0);
        EXPECT_EQ(actuators.pulse_width_us(2), c.pulse1);
        // The status of each: its node and index, RPM of its throttle.
        const struct {
            uint8_t node, index;
            double throttle;
        } escs[] = {{20, 0, c.v0 / 8191.0}, {21, 1, std::max(0, int(c.v1)) / 8191.0}};
        // The nodes are 20 plus the index. A one-way ESC treats a negative command as zero, hence
        // the lower limit on its expected throttle.
        for (const auto &e : escs) {
            std::vector<uint8_t> payload;
            ASSERT_TRUE(last_of(board, 1034, e.node, payload)) << int(e.node);
            RefWire::Reader r(payload);
            EXPECT_EQ(r.get(32), 0u); // errors
            const double volts = f16_of(r);
            const double amps = f16_of(r);
            const double kelvin = f16_of(r);
            // Extends the sign of an 18-bit field: the shift left by 64 - 18 = 46 puts its sign in
            // the top bit and the shift back copies it down, so 0x3FFFF becomes -1.
            const int64_t rpm = int64_t(r.get(18) << 46) >> 46;
            (void)r.get(7);
            EXPECT_EQ(r.get(5), e.index);
            // A second after the first command the 80 ms motor has settled.
            const double want_rpm = e.throttle * 12000.0;
            EXPECT_NEAR(double(rpm), want_rpm, 2.0);
            const double load = want_rpm / 12000.0;
            // Current grows with the square of the speed, so reverse draws as much as forward. At
            // full throttle it is 18 A, and the voltage is 16.8 - 0.72 = 16.08 V.
            const double want_a = 0.3 + 17.7 * load * load;
            EXPECT_NEAR(amps, want_a, 0.02);
            EXPECT_NEAR(volts, 16.8 - 0.04 * want_a, 0.01);
            EXPECT_GE(kelvin, 298.0);
        }
        esc0.reset();
        esc1.reset();
    }
}

TEST(DroneCANActuatorPeers, EscStopsWithoutCommands)
{
    sim::VirtualCanBus bus;
    Board board(bus);
    NoPins pins;
    sim::CanActuators actuators(pins);
    sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, ""};
    std::unique_ptr<sim::CanPeer> esc;
    Commander cmd{board};
    run_for(1000000, [&] {
        esc = sim::make_dronecan_esc(context, 0);
        esc->start(sim::VirtualCanBus::now_us());
        // With no parameters given, full throttle means 1900 and not the 2000 of the test above,
        // which set the range itself.
        sim::VirtualCanBus::call_at(100000, [&] {
            RefWire::Writer w;
            w.put_signed(8191, 14);
            cmd.send(1030, RAW_COMMAND_SIG, w.bytes());
        });
        // Still driven 450 ms after the only command; stopped 600 ms after.
        sim::VirtualCanBus::call_at(550000, [&] { EXPECT_EQ(actuators.pulse_width_us(0), 1900); });
    });
    // A timed-out ESC keeps its claim on the output and holds it at 0; it does not hand the output
    // back to the board's pins.
    EXPECT_TRUE(actuators.driven(0));
    EXPECT_EQ(actuators.pulse_width_us(0), 0);
    esc.reset();
}

TEST(DroneCANActuatorPeers, ServoTakesItsOwnCommands)
{
    // Type 0 is a fraction held within -1 to 1, giving 1500 + 500 v µs and v x 45 degrees. Type 4
    // is the pulse itself: 1234 is exact in half precision and lies 0.532 of the way down, about
    // -0.418 rad. An ignored command leaves the output at 0 and the position at the middle.
    const struct {
        const char *what;
        uint8_t type;
        double value;
        uint16_t pulse;
        double position_rad;
    } cases[] = {
        {"unitless middle", 0, 0.0, 1500, 0.0},
        {"unitless half", 0, 0.5, 1750, 0.5 * M_PI / 4},
        {"unitless bottom", 0, -1.0, 1000, -M_PI / 4},
        {"unitless past the top is held", 0, 2.0, 2000, M_PI / 4},
        {"pulse", 4, 1234, 1234, (1234.0 - 1500.0) / 500.0 * M_PI / 4},
        {"position type is ignored", 1, 0.7, 0, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::VirtualCanBus bus;
        Board board(bus);
        NoPins pins;
        sim::CanActuators actuators(pins);
        sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, ""};
        std::unique_ptr<sim::CanPeer> servo;
        Commander cmd{board};
        run_for(500000, [&] {
            servo = sim::make_dronecan_servo(context, 3);
            servo->start(sim::VirtualCanBus::now_us());
            sim::VirtualCanBus::call_at(100000, [&] {
                // Commands for actuators 2 (a decoy), then 3.
                RefWire::Writer w;
                // Each entry takes 32 bits: actuator, type, value. The decoy stands first, so a
                // servo that took the first entry without checking its number would go to 1050 µs.
                w.put(2, 8);
                w.put(0, 8);
                w.put(RefWire::f16_from_double(-0.9, true), 16);
                w.put(3, 8);
                w.put(c.type, 8);
                w.put(RefWire::f16_from_double(c.value, true), 16);
                cmd.send(1010, ARRAY_COMMAND_SIG, w.bytes());
            });
        });
        // Actuator numbers count from 1 and outputs from 0, so actuator 3 drives output 2; its
        // status comes from node 43.
        EXPECT_EQ(actuators.pulse_width_us(2), c.pulse);
        std::vector<uint8_t> payload;
        ASSERT_TRUE(last_of(board, 1011, 43, payload));
        RefWire::Reader r(payload);
        EXPECT_EQ(r.get(8), 3u);
        EXPECT_NEAR(f16_of(r), c.position_rad, 1e-3);
        EXPECT_EQ(f16_of(r), 0.0);
        EXPECT_EQ(f16_of(r), 0.0);
        (void)r.get(1);
        EXPECT_EQ(r.get(7), 127u);
        servo.reset();
    }
}

// The charger answers OutputEnable (a request from the board to its
// node) with the state after it, and its stream then carries no output.
TEST(DroneCANPowerPeers, MpptSwitchesItsOutputOnRequest)
{
    const struct {
        bool enable, disable;
        bool enabled;
    } cases[] = {
        {false, true, false},
        {true, false, true},
        {false, false, true}, // neither: unchanged (on from the start)
    };
    // Each case gets a new charger, whose output starts on, so only the disable request has to
    // change anything.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.enabled);
        sim::VirtualCanBus bus;
        Board board(bus);
        NoPins pins;
        sim::CanActuators actuators(pins);
        sim::CanPeerContext context{bus, actuators, nullptr, nullptr, 3, ""};
        std::unique_ptr<sim::CanPeer> mppt;
        run_for(3000000, [&] {
            mppt = sim::make_dronecan_mppt(context, 51);
            mppt->start(sim::VirtualCanBus::now_us());
            // The request comes at 1.2 s of 3 s, which leaves time for streams sent after it; the
            // last of them is checked below.
            sim::VirtualCanBus::call_at(1200000, [&] {
                RefWire::Writer w;
                // Six padding bits, then the enable and disable flags, fill the request's single
                // byte.
                w.put(0, 6);
                w.put(c.enable ? 1 : 0, 1);
                w.put(c.disable ? 1 : 0, 1);
                for (const auto &fr : RefWire::frames_of(RefWire::service_id(24, 240, true, 51, 10),
                                                         4, OUTPUT_ENABLE_SIG, w.bytes())) {
                    bus.node_send(board.number, to_frame(fr));
                }
            });
        });
        // The response: service 240 from 51 to 10.
        bool answered = false;
        for (const auto &t : board.transfers) {
            // The response swaps the ends, going to 10 from 51. Board has no signature of its own
            // for this service, which does not matter since one byte fits a single frame without a
            // CRC.
            if (t.id == RefWire::service_id(24, 240, false, 10, 51)) {
                ASSERT_EQ(t.payload.size(), 1u);
                RefWire::Reader r(t.payload);
                (void)r.get(7);
                EXPECT_EQ(r.get(1), c.enabled ? 1u : 0u);
                answered = true;
            }
        }
        EXPECT_TRUE(answered);
        // The last stream: 18.5 V 1.5 A in, out at the pack's 16.8 - 0.016
        // V with 95 % of the 27.75 W, or nothing.
        std::vector<uint8_t> payload;
        ASSERT_TRUE(last_of(board, 20009, 51, payload));
        RefWire::Reader r(payload);
        EXPECT_EQ(r.get(8), 0u);  // faults
        EXPECT_EQ(r.get(8), 30u); // °C
        EXPECT_EQ(f16_of(r), f16(18.5));
        EXPECT_EQ(f16_of(r), f16(1.5));
        EXPECT_EQ(f16_of(r), f16(18.5 * 1.5));
        EXPECT_NEAR(f16_of(r), 16.784, 0.01);
        // 27.75 W at 95 % is 26.36 W, or about 1.57 A at 16.784 V. Half precision steps by 1/64
        // between 16 and 32, so the voltage and power need these tolerances.
        const double out_w = c.enabled ? 18.5 * 1.5 * 0.95 : 0.0;
        EXPECT_NEAR(f16_of(r), out_w / 16.784, 0.01);
        EXPECT_NEAR(f16_of(r), out_w, 0.02);
        mppt.reset();
    }
}

} // namespace
