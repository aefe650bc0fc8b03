// The node's transport glue: interfaces attached and refused (with the CAN
// log's texts), sends before start, the transmit loop's down rule and ESC
// fast path, standard frames for the 11-bit driver, and the receive
// statistics by kind.
#include "can/CANSensor.hpp"
#include "can/CanardInterface.hpp"
#include "dronecan/uavcan/equipment/esc/RawCommand.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "platform/dronecan/CanardPublisher.hpp"
#include "platform/dronecan/CanardSubscriber.hpp"
#include "tests/can/CanFixture.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

namespace can_test {
namespace {

namespace up = HK_DSDL::uavcan::protocol;

// An interface with statistics, for the down rule.
class StatsIface : public FakeCANIface {
public:
    // Writable by the test, which sets the time of the last successful transmission by hand.
    bus_stats_t stats{};
    // Points at the live member, so a change made after add_interface is seen by the next
    // processTx.
    const bus_stats_t *get_statistics() const override { return &stats; }
};

class Rider : public CANSensor {
public:
    Rider() : CANSensor("rider") {}
    void handle_frame(HK_HAL::CANFrame &frame) override { frames.push_back(frame); }
    // Kept as copies, because the handler gets only a reference to a frame owned by its caller.
    std::vector<HK_HAL::CANFrame> frames;
};

class CanardIfaceTest : public CanTest {
protected:
    // Needed by the test that compares log texts; the others work on the interface without a
    // configured manager.
    void start_log()
    {
        configure(1, HK_CAN::None);
        mgr->init();
    }
    // The 10 is the node id: it comes back as the source in the ids of sent frames, and service
    // frames for another node are counted as wrong address.
    void start(CanardInterface &ci) { ci.init(memory, sizeof(memory), 10); }

    // RefWire ids come without the extended-frame flag. Left out, the frame would pass for a
    // standard one and go to the 11-bit driver instead of the transfer decoder.
    static HK_HAL::CANFrame ext_frame(const RefWire::Frame &f)
    {
        return HK_HAL::CANFrame(f.id | HK_HAL::CANFrame::FLAG_EFF, f.data.data(),
                                uint8_t(f.data.size()));
    }

    // The pool handed to init(). It is a fixture member, so it outlives the CanardInterface local
    // to each test.
    alignas(8) uint8_t memory[4096];
};

TEST_F(CanardIfaceTest, AddInterfaceRefusals)
{
    on_board([&] {
        start_log();
        CanardInterface ci(0);
        FakeCANIface a, b, c, refusing;
        refusing.accept_event = false;
        // The rows run in order against one CanardInterface and build on each other. The two
        // failures at the top use up no place, so `a` still becomes interface 0; `b` becomes 1,
        // and `c` finds both places taken.
        struct {
            HK_HAL::CANIface *iface;
            bool ok;
            const char *line;
        } const cases[] = {
            {nullptr, false, "\nDroneCANIface ERROR :DroneCANIfaceMgr: Iface Null\n"},
            {&refusing, false,
             "\nDroneCANIface ERROR :DroneCANIfaceMgr: Setting event handle failed\n"},
            {&a, true, "\nDroneCANIface INFO :DroneCANIfaceMgr: Successfully added interface 0\n"},
            {&a, false, "\nDroneCANIface ERROR :DroneCANIfaceMgr: Iface already added\n"},
            {&b, true, "\nDroneCANIface INFO :DroneCANIfaceMgr: Successfully added interface 1\n"},
            {&c, false, "\nDroneCANIface ERROR :DroneCANIfaceMgr: Num Ifaces Exceeded\n"},
        };
        for (const auto &k : cases) {
            const std::string before = log();
            EXPECT_EQ(ci.add_interface(k.iface), k.ok) << k.line;
            EXPECT_EQ(log().substr(before.size()), k.line);
        }
    });
}

TEST_F(CanardIfaceTest, SendBeforeInitAnswersFalseAndCountsNothing)
{
    on_board([&] {
        CanardInterface ci(0);
        FakeCANIface a;
        ASSERT_TRUE(ci.add_interface(&a));
        Canard::Publisher<up::NodeStatus> pub(ci);
        // start() is left out here on purpose of the case: the send is turned down, and neither
        // the frame nor the error counter moves.
        EXPECT_FALSE(pub.broadcast(up::NodeStatus{}));
        EXPECT_EQ(ci.get_statistics().tx_frames, 0u);
        EXPECT_EQ(ci.get_statistics().tx_errors, 0u);
        ci.processTx(false);
        EXPECT_TRUE(a.sent.empty());
    });
}

// Extended frames with the queued id; a broadcast goes out on every
// interface.
TEST_F(CanardIfaceTest, QueuedFramesGoOutOnEveryInterface)
{
    on_board([&] {
        CanardInterface ci(0);
        FakeCANIface a, b;
        ASSERT_TRUE(ci.add_interface(&a));
        ASSERT_TRUE(ci.add_interface(&b));
        start(ci);
        hal_test::set_time_us(1000);
        Canard::Publisher<up::NodeStatus> pub(ci, 31, 1000);
        ASSERT_TRUE(pub.broadcast(up::NodeStatus{}));
        // Counted once when the broadcast is queued, before processTx and regardless of the two
        // interfaces it will leave on.
        EXPECT_EQ(ci.get_statistics().tx_frames, 1u);
        ci.processTx(false);
        for (FakeCANIface *i : {&a, &b}) {
            ASSERT_EQ(i->sent.size(), 1u);
            EXPECT_EQ(i->sent[0].frame.id,
                      RefWire::message_id(31, 341, 10) | HK_HAL::CANFrame::FLAG_EFF);
            // Seven bytes of NodeStatus plus the tail byte fill one frame, hence a single entry
            // per interface.
            EXPECT_EQ(i->sent[0].frame.dlc, 8);
            // Time of the broadcast plus the publisher's timeout: 1000 us + 1000 ms = 1001000 us.
            EXPECT_EQ(i->sent[0].deadline_us, 1000u + 1000000u);
        }
        ci.processTx(false);
        EXPECT_EQ(a.sent.size(), 1u); // sent once
    });
}

// An interface that cannot take a frame holds the queue while it is up;
// after 200 ms without a success it is down and its frames are given up.
TEST_F(CanardIfaceTest, DownInterfaceDropsInsteadOfBlocking)
{
    // At 199999 us the interface still counts as up, so the first pass keeps the frame and the
    // second sends it. At exactly 200000 us it is down: the first pass drops the frame and the
    // second finds nothing to send.
    struct {
        uint64_t since_success_us;
        bool kept;
    } const cases[] = {{199999, true}, {200000, false}};
    for (const auto &c : cases) {
        on_board([&] {
            CanardInterface ci(0);
            StatsIface a;
            ASSERT_TRUE(ci.add_interface(&a));
            start(ci);
            a.stats.last_transmit_us = 1000000;
            hal_test::set_time_us(1000000 + c.since_success_us);
            // The 5000 ms timeout is far longer than the test's clock moves, so a missing frame
            // can only come from the down rule and not from expiry.
            Canard::Publisher<up::NodeStatus> pub(ci, 31, 5000);
            ASSERT_TRUE(pub.broadcast(up::NodeStatus{}));
            a.hold = true;
            ci.processTx(false);
            // The interface takes frames again, so the second pass shows whether the first one
            // kept the frame in the queue.
            a.hold = false;
            ci.processTx(false);
            EXPECT_EQ(a.sent.size(), c.kept ? 1u : 0u) << c.since_success_us;
        });
    }
}

// The fast path puts only ESC commands on the bus.
TEST_F(CanardIfaceTest, RawCommandsOnlyFastPath)
{
    on_board([&] {
        CanardInterface ci(0);
        FakeCANIface a;
        ASSERT_TRUE(ci.add_interface(&a));
        start(ci);
        Canard::Publisher<up::NodeStatus> status(ci, 31, 1000);
        // Priority 7 goes ahead of 31 anyway, so the ESC command coming first proves little; that
        // only one frame is sent in the fast pass shows the status was held back.
        Canard::Publisher<HK_DSDL::uavcan::equipment::esc::RawCommand> esc(ci, 7, 2);
        ASSERT_TRUE(status.broadcast(up::NodeStatus{}));
        HK_DSDL::uavcan::equipment::esc::RawCommand cmd{};
        // Four 14-bit commands make 56 bits, 7 bytes, which with the tail byte fit one frame. Five
        // would need 9 bytes and several frames, and the counts below would no longer hold.
        cmd.cmd.len = 4;
        ASSERT_TRUE(esc.broadcast(cmd));
        ci.processTx(true);
        ASSERT_EQ(a.sent.size(), 1u);
        // The mask keeps the 16-bit message type in bits 8 to 23 and leaves out priority and
        // source node.
        EXPECT_EQ(a.sent[0].frame.id & 0x00FFFF00u, 1030u << 8);
        // The status frame skipped by the fast pass is still queued, and a full pass sends it.
        ci.processTx(false);
        ASSERT_EQ(a.sent.size(), 2u);
        EXPECT_EQ(a.sent[1].frame.id & 0x00FFFF00u, 341u << 8);
    });
}

TEST_F(CanardIfaceTest, StandardFramesGoToTheRiderOnly)
{
    on_board([&] {
        CanardInterface ci(0);
        FakeCANIface a;
        ASSERT_TRUE(ci.add_interface(&a));
        start(ci);
        const uint8_t data[2] = {1, 2};
        a.bus_frame(HK_HAL::CANFrame(0x123, data, 2));
        ci.processRx(); // no rider: dropped
        // Standard frames stay out of the transfer statistics, whether dropped as here or handed
        // to the rider as below.
        EXPECT_EQ(ci.get_statistics().rx_frames, 0u);
        EXPECT_EQ(ci.get_statistics().rx_ignored_not_wanted, 0u);
        Rider rider, second;
        EXPECT_TRUE(ci.add_11bit_driver(&rider));
        // There is room for one 11-bit driver; a later one is refused and the first stays in
        // place.
        EXPECT_FALSE(ci.add_11bit_driver(&second));
        a.bus_frame(HK_HAL::CANFrame(0x123, data, 2));
        ci.processRx();
        ASSERT_EQ(rider.frames.size(), 1u);
        EXPECT_EQ(rider.frames[0].id, 0x123u);
        EXPECT_TRUE(second.frames.empty());
        EXPECT_EQ(ci.get_statistics().rx_frames, 0u);
    });
}

// The context is the vector given to the Subscriber, which must live as long as the subscription.
void on_status(void *ctx, const Canard::RxTransfer &, const up::NodeStatus &s)
{
    static_cast<std::vector<uint32_t> *>(ctx)->push_back(s.uptime_sec);
}

// Receive results counted by kind; a missed start of a type nobody takes
// counts as not wanted.
TEST_F(CanardIfaceTest, ReceiveStatisticsByKind)
{
    on_board([&] {
        CanardInterface ci(0);
        FakeCANIface a;
        ASSERT_TRUE(ci.add_interface(&a));
        start(ci);
        std::vector<uint32_t> seen;
        // Without this subscription the NodeStatus frames below would count as not wanted instead
        // of received and missed.
        Canard::Subscriber<up::NodeStatus> sub(on_status, &seen, 0);
        RefWire::Writer w;
        // 32 bits of uptime and 24 bits for the remaining fields make 7 bytes, so the transfer
        // fits one frame and ok[0] is all of it.
        w.put(42, 32);
        w.put(0, 24);
        const auto ok = RefWire::frames_of(RefWire::message_id(31, 341, 5), 0,
                                           up::NodeStatus::SIGNATURE, w.bytes());
        a.bus_frame(ext_frame(ok[0]));
        // A continuation of NodeStatus without its start: missed.
        a.bus_frame(ext_frame({RefWire::message_id(31, 341, 6), {1, 2, 3, 0x41}}));
        // ...of a type nobody takes: not wanted.
        a.bus_frame(ext_frame({RefWire::message_id(31, 1000, 6), {1, 2, 3, 0x41}}));
        // Tail byte 0xC1 has both start and end set: a complete transfer, yet of type 1000, which
        // has no subscriber. With the continuation before it this gives the two not-wanted frames.
        a.bus_frame(ext_frame({RefWire::message_id(31, 1000, 6), {1, 0xC1}}));
        // Addressed to node 11, while this node is 10.
        a.bus_frame(ext_frame({RefWire::service_id(31, 1, true, 11, 6), {1, 0xC1}}));
        ci.processRx();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], 42u);
        const auto &s = ci.get_statistics();
        // Five frames went in and each is counted under one kind: 1 + 1 + 2 + 1.
        EXPECT_EQ(s.rx_frames, 1u);
        EXPECT_EQ(s.rx_error_missed_start, 1u);
        EXPECT_EQ(s.rx_ignored_not_wanted, 2u);
        EXPECT_EQ(s.rx_error_wrong_address, 1u);
    });
}

} // namespace
} // namespace can_test
