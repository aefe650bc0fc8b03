// The ground station's view of the bus: CAN_FORWARD and its expiry, the
// frames forwarded (as parsed back from the link's bytes), the filter, and
// the frames a ground station puts on the bus with the refusals that keep
// them from an armed vehicle or from impersonating its own node.
#include "tests/can/CanFixture.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"

#include "tests/support/FailingAllocations.hpp"
#include "hal/ByteBuffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace can_test {
namespace {

// Adds a MAVLink link to the CAN world. Requests come in as messages built here and handed
// straight to the manager, and its answers are read from the bytes written on channel 1.
class Forwarding : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        io = HK_MAVLinkTestIO();
        for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
            // The channel status is global to the MAVLink library, so parser state and sequence
            // numbers would otherwise carry over from the test before.
            mavlink_reset_channel_status(c);
        }
        mavlink_system = {1, 1};
        mavlink_set_channel_io(&io);
    }
    void TearDown() override
    {
        // The library holds a pointer to the io member, which must be gone before the fixture is.
        mavlink_set_channel_io(nullptr);
        CanTest::TearDown();
    }
    // CAN on with a rangefinder protocol (no driver of its own).
    void start()
    {
        configure(1, HK_CAN::Benewake);
        mgr->init();
    }
    // Plays a ground station asking for forwarding. In param1 buses count from 1 and 0 means stop;
    // sysid and compid are the requester, to whom the forwarded frames are then addressed.
    bool forward(float param1, uint8_t sysid = 255, uint8_t compid = 190)
    {
        mavlink_command_int_t cmd{};
        cmd.command = 32000;
        cmd.param1 = param1;
        mavlink_message_t msg{};
        msg.sysid = sysid;
        msg.compid = compid;
        return mgr->handle_can_forward(MAVLINK_COMM_1, cmd, msg);
    }
    // Every CAN_FRAME / CANFD_FRAME written on channel 1 so far.
    std::vector<mavlink_message_t> sent_frames()
    {
        std::vector<mavlink_message_t> frames;
        // Parses on channel 3 to leave the state of channel 1, where the manager writes, alone.
        // The output is read from its start on each call and not consumed, so the result is
        // cumulative until a test clears io.out.
        mavlink_reset_channel_status(3);
        mavlink_message_t rx{};
        for (uint8_t b : io.out[MAVLINK_COMM_1]) {
            if (mavlink_parse_char(3, b, &rx) == MAVLINK_FRAMING_OK) {
                frames.push_back(rx);
            }
        }
        return frames;
    }
    void filter(uint8_t bus, uint8_t op, std::vector<uint16_t> ids, uint8_t num_ids = 255)
    {
        // The message has a fixed array of 16 ids, so the list is padded to that size. Since
        // num_ids is given separately, a test can announce fewer or more ids than it lists; the
        // default 255 stands for a count of 0.
        ids.resize(16, 0);
        mavlink_message_t msg{};
        mavlink_msg_can_filter_modify_pack(255, 190, &msg, 1, 1, bus, op,
                                           num_ids == 255 ? uint8_t(0) : num_ids, ids.data());
        msg.msgid = MAVLINK_MSG_ID_CAN_FILTER_MODIFY;
        mgr->handle_can_filter_modify(msg);
    }
    // Operation 0 on bus 1 replaces the whole list, so an empty argument clears the filter.
    void set_filter(std::vector<uint16_t> ids)
    {
        const uint8_t n = uint8_t(ids.size());
        filter(1, 0, ids, n);
    }
    std::vector<uint16_t> filter_list()
    {
        return std::vector<uint16_t>(mgr->filter_ids(), mgr->filter_ids() + mgr->filter_count());
    }
    // The bus here counts from 0, unlike in forward() and filter(), where the first bus is 1.
    mavlink_message_t gcs_frame(uint8_t bus, uint32_t id, std::vector<uint8_t> data,
                                bool fd = false)
    {
        // The length is taken before padding. The padding is needed because the pack functions
        // copy the full data array, 8 bytes for CAN and 64 for CAN-FD, whatever len says.
        const uint8_t len = uint8_t(data.size());
        data.resize(64, 0);
        mavlink_message_t msg{};
        if (fd) {
            mavlink_msg_canfd_frame_pack(255, 190, &msg, 1, 1, bus, len, id, data.data());
        } else {
            mavlink_msg_can_frame_pack(255, 190, &msg, 1, 1, bus, len, id, data.data());
        }
        return msg;
    }

    HK_MAVLinkTestIO io;
};

TEST_F(Forwarding, TypeIdOfAnIdWord)
{
    // The first word is 0x9004060A: bit 7 is clear, so bits 8-23 give 0x0406, which is 1030. The
    // service word is 0x9E0BAA95: bit 7 is set, so only bits 16-23 count and give 0x0B, while 0xAA
    // below them is ignored.
    const struct {
        uint32_t id;
        uint16_t type_id;
    } cases[] = {
        // Message: priority 16, type 1030 (0x0406), source node 0x0A.
        {0x80000000U | (16U << 24) | (1030U << 8) | 0x0AU, 1030},
        {0x80000000U | (24U << 24) | (341U << 8) | 0x7DU, 341},
        // Service (bit 7): the type is bits 16-23, whatever bits 8-15 hold.
        {0x80000000U | (30U << 24) | (0x0BU << 16) | (1U << 15) | (42U << 8) | 0x80U | 0x15U, 0x0B},
        // Anonymous (source 0): 0, whatever else is set.
        {0x80000000U | (1030U << 8), 0},
        {0x9FFFFF00U, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HK_CANManager::filter_type_id(c.id), c.type_id) << std::hex << c.id;
    }
}

TEST_F(Forwarding, ForwardCommandAcceptsOnlyAWholeBusNumber)
{
    on_board([&] {
        start();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // The rows run in order on one manager, so each starts from the state the row before left.
        // 257 and 256 would become 1 and 0 if cut to eight bits, starting or stopping forwarding
        // by mistake; the last row checks that 256 leaves a running forward alone.
        const struct {
            float param1;
            bool accepted;
            bool forwarding_after;
        } cases[] = {
            {1.0f, true, true},    {0.0f, true, false},    {2.0f, false, false},
            {-1.0f, false, false}, {257.0f, false, false}, {nan, false, false},
            {inf, false, false},   {-inf, false, false},   {1.5f, false, false},
            {0.5f, false, false},  {1.0f, true, true},     {256.0f, false, true},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.param1);
            EXPECT_EQ(forward(c.param1), c.accepted);
            EXPECT_EQ(mgr->forwarding(), c.forwarding_after);
            EXPECT_EQ(iface.has_callback(), c.forwarding_after);
        }
    });
}

TEST_F(Forwarding, ForwardFailsWithoutAnInterface)
{
    on_board([&] {
        // Driver 0 leaves the slot unused, so there is no interface to hook into. Starting is
        // refused, but stopping still succeeds because there is nothing left to stop.
        configure(0, HK_CAN::Benewake);
        mgr->init();
        EXPECT_FALSE(forward(1.0f));
        EXPECT_TRUE(forward(0.0f));
    });
}

TEST_F(Forwarding, FramesGoToTheRequesterUnchanged)
{
    on_board([&] {
        start();
        ASSERT_TRUE(forward(1.0f, 200, 7));
        const uint8_t data[] = {0xAA, 0xC3};
        const HK_HAL::CANFrame ext(0x072020FFU | HK_HAL::CANFrame::FLAG_EFF, data, 2);
        // A sent frame is forwarded from within send(). The received one below is forwarded only
        // when receive() takes it from the queue, not when bus_frame() puts it there.
        ASSERT_EQ(iface.send(ext, 0, 0), 1);
        const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
        iface.bus_frame(HK_HAL::CANFrame(0x123, eight, 8));
        HK_HAL::CANFrame in;
        uint64_t ts;
        HK_HAL::CANIface::CanIOFlags flags = 0;
        ASSERT_EQ(iface.receive(in, ts, flags), 1);

        const auto frames = sent_frames();
        ASSERT_EQ(frames.size(), 2u);
        mavlink_can_frame_t f;
        mavlink_msg_can_frame_decode(&frames[0], &f);
        EXPECT_EQ(frames[0].msgid, 386u);
        EXPECT_EQ(f.id, 0x872020FFU); // bit 31 kept
        EXPECT_EQ(f.target_system, 200);
        EXPECT_EQ(f.target_component, 7);
        // The request named bus 1, but frames carry the index counted from 0.
        EXPECT_EQ(f.bus, 0);
        EXPECT_EQ(f.len, 2);
        // All eight bytes are compared, so the six past the length must be zero and not leftovers
        // of another frame.
        const uint8_t expect0[8] = {0xAA, 0xC3, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(0, memcmp(f.data, expect0, 8));
        mavlink_msg_can_frame_decode(&frames[1], &f);
        EXPECT_EQ(f.id, 0x123U);
        EXPECT_EQ(f.len, 8);
        EXPECT_EQ(0, memcmp(f.data, eight, 8));
    });
}

TEST_F(Forwarding, NoRoomOnTheLinkSendsNothing)
{
    on_board([&] {
        start();
        ASSERT_TRUE(forward(1.0f));
        // A CAN_FRAME needs the 12 bytes of framing and its 16 of payload.
        io.space = 12 + 16 - 1;
        (void)iface.send(HK_HAL::CANFrame(0x10, nullptr, 0), 0, 0);
        EXPECT_TRUE(io.out[MAVLINK_COMM_1].empty());
        // Exactly enough room now. The frame refused at 27 bytes was dropped and not kept for
        // later, so one frame is found and not two.
        io.space = 12 + 16;
        (void)iface.send(HK_HAL::CANFrame(0x10, nullptr, 0), 0, 0);
        EXPECT_EQ(sent_frames().size(), 1u);
    });
}

TEST_F(Forwarding, StopsAtTheHundredthFrameAfterFiveSecondsUnlessRepeated)
{
    on_board([&] {
        start();
        const HK_HAL::CANFrame f(0x10, nullptr, 0);
        // Repeated every 4 s, it keeps running through 20 s of traffic.
        ASSERT_TRUE(forward(1.0f));
        uint64_t t_us = 0;
        for (int s = 0; s < 20; s++) {
            // Requests fall at 0, 4, 8, 12 and 16 s, so the latest one is at most 4 s old at each
            // check and the 5 s limit is not reached.
            if (s % 4 == 0) {
                EXPECT_TRUE(forward(1.0f));
            }
            for (int i = 0; i < 100; i++) {
                // 100 frames 10 ms apart make one second of bus time per outer pass, 2000 frames
                // over the 20 passes.
                t_us += 10000;
                hal_test::set_time_us(t_us);
                (void)iface.send(f, 0, 0);
            }
        }
        EXPECT_TRUE(mgr->forwarding());
        const size_t kept = sent_frames().size();
        EXPECT_EQ(kept, 2000u);

        // Not repeated: the bus goes quiet past 5 s; the first frames after
        // still go out until the count reaches 100, where it stops.
        io.out[MAVLINK_COMM_1].clear();
        ASSERT_TRUE(forward(1.0f));
        const uint64_t asked_us = t_us;
        // One millisecond past the limit, so the next age check has to fail.
        hal_test::set_time_us(asked_us + 5001000);
        int forwarded = 0;
        // The bound is above 100 so that the loop normally ends at the break; it only keeps a
        // forward that fails to stop from looping forever.
        for (int i = 0; i < 150; i++) {
            (void)iface.send(f, 0, 0);
            forwarded = int(sent_frames().size());
            if (!mgr->forwarding()) {
                break;
            }
        }
        EXPECT_FALSE(mgr->forwarding());
        EXPECT_FALSE(iface.has_callback());
        // The 2000th frame was a test (count back to 0): 99 more go out,
        // the 100th finds the request too old and stops.
        EXPECT_EQ(forwarded, 99);
    });
}

TEST_F(Forwarding, FilterPassesListedTypesOnly)
{
    on_board([&] {
        start();
        ASSERT_TRUE(forward(1.0f));
        set_filter({1030});
        // The two frames differ in type, 1030 against 341, but share source node 10, so only the
        // type can decide which one passes.
        const HK_HAL::CANFrame esc(HK_HAL::CANFrame::FLAG_EFF | (16U << 24) | (1030U << 8) | 10U,
                                   nullptr, 0);
        const HK_HAL::CANFrame status(HK_HAL::CANFrame::FLAG_EFF | (24U << 24) | (341U << 8) | 10U,
                                      nullptr, 0);
        (void)iface.send(esc, 0, 0);
        (void)iface.send(status, 0, 0);
        const auto frames = sent_frames();
        ASSERT_EQ(frames.size(), 1u);
        mavlink_can_frame_t f;
        mavlink_msg_can_frame_decode(&frames[0], &f);
        EXPECT_EQ(f.id, esc.id);
        // Cleared: everything again.
        set_filter({});
        (void)iface.send(status, 0, 0);
        // The count is cumulative: the first frame that passed plus the status frame sent after
        // clearing.
        EXPECT_EQ(sent_frames().size(), 2u);
    });
}

TEST_F(Forwarding, FilterModifications)
{
    on_board([&] {
        start();
        // Operation 0 replaces, 1 adds and 2 removes. In the first row 5 is new and 3 is already
        // listed, so {3, 7} becomes {3, 5, 7}: sorted, each id once. A count of 17 is one more
        // than the message can hold, and the whole request is then ignored.
        const struct {
            std::vector<uint16_t> before;
            uint8_t bus;
            uint8_t op;
            std::vector<uint16_t> ids;
            uint8_t num_ids;
            std::vector<uint16_t> after;
        } cases[] = {
            {{3, 7}, 1, 1, {5, 3}, 2, {3, 5, 7}},
            {{3, 5, 7}, 1, 2, {3}, 1, {5, 7}},
            {{5, 7}, 1, 0, {}, 0, {}},
            {{}, 1, 0, {9, 1, 4}, 3, {1, 4, 9}},
            {{1, 4}, 1, 1, {4, 1}, 2, {1, 4}}, // nothing new
            {{1, 4}, 1, 2, {8}, 1, {1, 4}},    // nothing to remove
            {{1, 4}, 1, 2, {4, 1}, 2, {}},     // all removed
            {{}, 1, 1, {6, 6, 2}, 3, {2, 6}},
            {{}, 1, 0, {4, 4, 1}, 3, {1, 4}},     // duplicates once
            {{3, 7}, 1, 1, {5}, 17, {3, 7}},      // too many ids
            {{3, 7}, 2, 1, {5}, 1, {3, 7}},       // no bus 2
            {{3, 7}, 0, 1, {5}, 1, {3, 7}},       // buses count from 1
            {{3, 7}, 1, 3, {5}, 1, {3, 7}},       // unknown operation
            {{3, 7}, 1, 0, {5, 6, 0}, 2, {5, 6}}, // only num_ids count
        };
        for (const auto &c : cases) {
            set_filter(c.before);
            // The starting list is set through a replace message itself, so it must be written
            // sorted and without duplicates; stopping here keeps a bad start from being blamed on
            // the operation under test.
            ASSERT_EQ(filter_list(), c.before);
            filter(c.bus, c.op, c.ids, c.num_ids);
            EXPECT_EQ(filter_list(), c.after)
                << "bus " << int(c.bus) << " op " << int(c.op) << " n " << int(c.num_ids);
        }
    });
}

TEST_F(Forwarding, ListGrowsPastOneMessageOfIds)
{
    on_board([&] {
        start();
        // Three adds of 16 new ids each: 48 ids, sorted.
        std::vector<uint16_t> expected;
        for (uint16_t round = 0; round < 3; round++) {
            std::vector<uint16_t> ids;
            for (uint16_t i = 0; i < 16; i++) {
                // Ids run downwards from 1000 in steps of 3 to 859, with no overlap between
                // rounds. Each message thus arrives in reverse order and belongs in front of
                // everything already listed, which exercises the sorting.
                ids.push_back(uint16_t(1000 - (round * 16 + i) * 3));
            }
            filter(1, 1, ids, 16);
            expected.insert(expected.end(), ids.begin(), ids.end());
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filter_list(), expected);
    });
}

TEST_F(Forwarding, FailedAllocationKeepsTheOldList)
{
    on_board([&] {
        start();
        set_filter({3, 7});
        {
            // Each request would change the list if it went through, to {3, 5, 7}, {7} and {1, 2},
            // so an untouched {3, 7} shows that all three gave up before altering it.
            FailingAllocations none;
            filter(1, 1, {5}, 1);
            filter(1, 2, {3}, 1);
            filter(1, 0, {1, 2}, 2);
        }
        EXPECT_EQ(filter_list(), (std::vector<uint16_t>{3, 7}));
    });
}

TEST_F(Forwarding, InjectedFramesReachTheBusOnlyOnBusZero)
{
    on_board([&] {
        start();
        // Forwarding has to be on, or the later check that nothing is sent back to the ground
        // station would prove nothing.
        ASSERT_TRUE(forward(1.0f));
        mgr->handle_can_frame(gcs_frame(1, 0x55, {1}));
        EXPECT_TRUE(iface.sent.empty());
        hal_test::set_time_us(1000000);
        mgr->handle_can_frame(gcs_frame(0, 0x872120FFU, {0xAA, 0x3C}));
        ASSERT_EQ(iface.sent.size(), 1u);
        EXPECT_EQ(iface.sent[0].frame.id, 0x872120FFU);
        EXPECT_EQ(iface.sent[0].frame.dlc, 2);
        EXPECT_EQ(iface.sent[0].frame.data[1], 0x3C);
        EXPECT_EQ(iface.sent[0].flags, 4);
        // The deadline is 2000 us after the time of handling: 1000000 + 2000.
        EXPECT_EQ(iface.sent[0].deadline_us, 1002000u);
        EXPECT_EQ(iface.sent[0].frame.canfd, 0);
        // Never forwarded back, but handed to the local drivers.
        EXPECT_TRUE(io.out[MAVLINK_COMM_1].empty());
        // The frame gets into rx through the base class's send(), as no test code put it there.
        ASSERT_EQ(iface.rx.size(), 1u);
        EXPECT_EQ(iface.rx[0].frame.id, 0x872120FFU);
        // A CAN-FD message: marked FD; more than 8 bytes give no data.
        mgr->handle_can_frame(gcs_frame(0, 0x10, std::vector<uint8_t>(12, 9), true));
        ASSERT_EQ(iface.sent.size(), 2u);
        EXPECT_EQ(iface.sent[1].frame.canfd, 1);
        EXPECT_EQ(iface.sent[1].frame.dlc, 0);
        // The queue is drained by the I/O thread too.
        EXPECT_EQ(scheduler.io_procs.size(), 1u);
    });
}

TEST_F(Forwarding, HeldInterfaceKeepsFramesQueuedInOrder)
{
    on_board([&] {
        start();
        // A held send() returns 0, which must leave the frame at the head of the queue instead of
        // losing it.
        iface.hold = true;
        for (uint8_t i = 1; i <= 25; i++) {
            mgr->handle_can_frame(gcs_frame(0, i, {i}));
        }
        EXPECT_TRUE(iface.sent.empty());
        iface.hold = false;
        ASSERT_EQ(scheduler.io_procs.size(), 1u);
        scheduler.io_procs[0]();
        // 20 fit the queue; the last five were dropped.
        ASSERT_EQ(iface.sent.size(), 20u);
        // Ids 1 to 20 in order show that a full queue turns away the newest frames and keeps the
        // oldest.
        for (uint8_t i = 0; i < 20; i++) {
            EXPECT_EQ(iface.sent[i].frame.id, uint32_t(i + 1));
        }
        // Another message of any kind drains the queue too.
        iface.hold = true;
        mgr->handle_can_frame(gcs_frame(0, 99, {}));
        iface.hold = false;
        mavlink_message_t other{};
        // Message id 0 is not a CAN frame, so nothing is added, yet frame 99 still goes out and
        // brings the total to 21.
        other.msgid = 0;
        mgr->handle_can_frame(other);
        ASSERT_EQ(iface.sent.size(), 21u);
        EXPECT_EQ(iface.sent[20].frame.id, 99u);
    });
}

// Queue storage that fails for more than `max_bytes`.
uint32_t g_max_bytes;
// Returns null above the limit, as an exhausted heap would, and zeroed memory otherwise. The limit
// is a global because a plain function has no other way to receive it.
void *limited_alloc(size_t n)
{
    return n > g_max_bytes ? nullptr : calloc(1, n);
}

TEST_F(Forwarding, QueueShrinksUntilItsStorageFits)
{
    const uint32_t one = uint32_t(sizeof(HK_CANManager::BufferFrame));
    // The size starts at 20 frames and is halved until it fits: 20, 10, 5, 2, 1. With room for 9
    // frames there are 10 slots; 10 frames would need 11 and fail, while 5 need 6 and fit. With 0
    // there is one slot, too few even for one frame, so nothing is queued.
    const struct {
        uint32_t max_frames; // what the allocator allows (+1 slot of the ring)
        uint32_t queued;     // frames the queue takes
    } cases[] = {{100, 20}, {19, 10}, {9, 5}, {4, 2}, {1, 1}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_frames);
        // Each case needs a manager that has no queue yet. TearDown comes first because the test
        // framework has already run SetUp once.
        TearDown();
        SetUp();
        on_board([&] {
            start();
            g_max_bytes = (c.max_frames + 1) * one;
            // Set after start() and before the first frame: the queue's storage is requested when
            // a frame first arrives, not in init().
            ByteBuffer::set_allocator(limited_alloc, nullptr);
            iface.hold = true;
            for (uint8_t i = 0; i < 30; i++) {
                mgr->handle_can_frame(gcs_frame(0, i, {}));
            }
            ByteBuffer::set_allocator(nullptr, nullptr);
            iface.hold = false;
            // Called directly, which also covers the case where no queue could be created: it then
            // has nothing to send.
            mgr->process_frame_buffer();
            EXPECT_EQ(iface.sent.size(), c.queued);
        });
    }
}

TEST_F(Forwarding, ArmedVehicleRefusesEveryInjectedFrameAndLogsOncePerArming)
{
    on_board([&] {
        start();
        // Queued while disarmed and held, then armed: it never goes out.
        iface.hold = true;
        mgr->handle_can_frame(gcs_frame(0, 0x01, {}));
        iface.hold = false;
        mgr->is_armed = true;
        // The log so far is kept so that the comparison below sees only what the refusals added.
        const std::string before = log();
        mgr->process_frame_buffer();
        mgr->handle_can_frame(gcs_frame(0, 0x02, {}));
        mgr->handle_can_frame(gcs_frame(0, 0x03, {}));
        EXPECT_TRUE(iface.sent.empty());
        // The frame queued before arming counts as well as the two that arrived afterwards, so
        // arming is checked when a frame leaves the queue.
        EXPECT_EQ(mgr->refused_injections(), 3u);
        // An exact comparison: three refusals give a single line, which names the first refused
        // frame.
        EXPECT_EQ(log().substr(before.size()),
                  "\nCANMGR WARN :Refused frame 0x00000001 from GCS: vehicle armed");
        // Disarmed: frames pass again; the next arming reports again.
        mgr->is_armed = false;
        mgr->handle_can_frame(gcs_frame(0, 0x04, {}));
        // Only frame 4 goes out. The frames refused while armed were discarded and do not reappear
        // after disarming.
        EXPECT_EQ(iface.sent.size(), 1u);
        mgr->is_armed = true;
        mgr->handle_can_frame(gcs_frame(0, 0x05, {}));
        EXPECT_NE(log().find("0x00000005 from GCS: vehicle armed"), std::string::npos);
    });
}

TEST_F(Forwarding, FramesWithTheOwnNodeIdAreRefusedWhileDroneCANRuns)
{
    const uint32_t EFF = HK_HAL::CANFrame::FLAG_EFF;
    // A refusal needs three things together: DroneCAN running, an extended id, and the own node
    // number in the low seven bits. The other rows each break one of them; the plain id 10 has the
    // same low bits but is a standard id, which carries no source node.
    const struct {
        uint8_t protocol;
        uint32_t id;
        bool sent;
    } cases[] = {
        {HK_CAN::DroneCAN, EFF | (16U << 24) | (1030U << 8) | 10U, false}, // own node 10
        {HK_CAN::DroneCAN, EFF | (16U << 24) | (1030U << 8) | 11U, true},  // another node
        {HK_CAN::DroneCAN, 10U, true},                                     // standard id
        {HK_CAN::PiccoloCAN, EFF | (16U << 24) | (1030U << 8) | 10U, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        TearDown();
        SetUp();
        on_board([&] {
            configure(1, c.protocol);
            // Both protocols need a driver from create_driver(), and the new manager of each case
            // starts without one.
            mgr->next_driver.reset(new FakeDriver());
            mgr->init();
            mgr->set_own_node_id(10);
            mgr->handle_can_frame(gcs_frame(0, c.id, {1, 2}));
            EXPECT_EQ(iface.sent.size(), c.sent ? 1u : 0u);
            // The counter tells a deliberate refusal from a frame that merely failed to be sent.
            EXPECT_EQ(mgr->refused_injections(), c.sent ? 0u : 1u);
        });
    }
}

} // namespace
} // namespace can_test
