// The board's CAN interface on the virtual CAN bus: bit timing, mailboxes
// and overflow, transmit order and acceptance by priority, deadlines,
// error aborts, bus-off, the 127-frame receive queue and FIFO overruns.
#include "board_port/BinarySemaphore.hpp"
#include "board_port/CANIface.hpp"
#include "core/common/ExpandingString.hpp"
#include "hal/HAL.hpp"
#include "platform/stm32/BxCan.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using HK_HAL::CANFrame;

// Drives the port's CAN interface on a simulated bus with one other node, and checks what reaches
// that node, what receive() hands back, and the statistics and registers. Frames from the
// interface go through send() and a mailbox to the bus; frames from the peer go through the
// filters and the receive queue to receive(). Apart from the timing and index tests, each test
// calls init() before it uses the bus. Holding the bus or injecting errors keeps frames in their
// mailboxes, and sleeping lets simulated traffic and interrupts run. Deadlines and error flags are
// acted on in select(), so tests call it to trigger an abort.
CANFrame std_frame(uint32_t id, uint8_t first_byte = 0)
{
    const uint8_t data[2] = {first_byte, 0xAB};
    return CANFrame(id, data, 2);
}

sim::VirtualCanBus::Frame node_frame(uint32_t id, uint8_t first_byte)
{
    sim::VirtualCanBus::Frame f;
    f.id = id;
    f.dlc = 1;
    f.data[0] = first_byte;
    return f;
}

// The board state and the services are declared before the interface, so they are built before it
// and outlive it. The peer is the node that frames are sent from and counted at.
struct CanFixture : ::testing::Test {
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices services;
    sim::VirtualCanBus bus;
    ChibiOS::CANIface can{0, services};
    uint8_t peer = bus.add_node(true);

    bool log_has(const std::string &text) const
    {
        for (const std::string &l : services.can_lines) {
            // Matches a complete log line, not part of one.
            if (l == text) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(CanFixture, BitTimings)
{
    struct Case {
        uint32_t bitrate;
        bool ok;
        uint16_t prescaler; // stored values, each one less
        uint8_t bs1, bs2;
        const char *line;
    };
    // Bit time is prescaler x (1 + bs1 + bs2) quanta with the real values, one above the stored
    // ones. For 1 Mbit/s that is 6 x (1 + 5 + 1) = 42 clocks of a 42 MHz clock, sampled after 6 of
    // 7 quanta, 85.7%. For 33333 it is 84 x 15 = 1260 clocks, and 13/15 is printed cut off as
    // 86.6%.
    const Case cases[] = {
        {1000000, true, 5, 4, 0, "Timings: quanta/bit: 7, sample point location: 85.7%"},
        {500000, true, 5, 10, 1, "Timings: quanta/bit: 14, sample point location: 85.7%"},
        {250000, true, 11, 10, 1, "Timings: quanta/bit: 14, sample point location: 85.7%"},
        {33333, true, 83, 11, 1, "Timings: quanta/bit: 15, sample point location: 86.6%"},
        {1234567, false, 0, 0, 0, nullptr},
        {0, false, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        // Lines of the previous case would otherwise satisfy log_has(): three rates share the
        // 85.7% figure and two share the whole line.
        services.can_lines.clear();
        ChibiOS::CANIface::Timings t{};
        ASSERT_EQ(can.computeTimings(c.bitrate, t), c.ok) << c.bitrate;
        if (c.ok) {
            EXPECT_EQ(t.prescaler, c.prescaler) << c.bitrate;
            EXPECT_EQ(t.sjw, 0);
            EXPECT_EQ(t.bs1, c.bs1) << c.bitrate;
            EXPECT_EQ(t.bs2, c.bs2) << c.bitrate;
            EXPECT_TRUE(log_has(c.line)) << c.bitrate;
        }
    }
}

TEST_F(CanFixture, InitProgramsTheControllerAndRegisters)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        EXPECT_TRUE(can.is_initialized());
        EXPECT_TRUE(log_has("Bitrate 1000000 mode 1"));
        EXPECT_TRUE(log_has("Timings: presc=5 sjw=0 bs1=4 bs2=0"));
        // One bit at 1 Mbit/s lasts 1000 ns, which shows that the programmed registers, not just
        // the logged numbers, give the right rate.
        EXPECT_EQ(bus.bit_time_ns(), 1000u);
        EXPECT_EQ(HK_HAL::get_HAL().can[0], &can);
        // One active filter bank after init: bit 0 alone is set.
        EXPECT_EQ(stm32::can_reg_read(stm32::CAN_FA1R), 1u);
        EXPECT_EQ(can.getNumFilters(), 14);
        // An unreachable bitrate makes init() fail, but a later init() with a valid one must still
        // work.
        EXPECT_FALSE(can.init(1234567, HK_HAL::CANIface::NormalMode));
        EXPECT_TRUE(can.init(500000, HK_HAL::CANIface::SilentMode));
        EXPECT_TRUE(stm32::can_reg_read(stm32::CAN_BTR) & stm32::CAN_BTR_SILM);
    });
}

TEST_F(CanFixture, FramesGoBothWaysWithLoopback)
{
    ChibiOS::BinarySemaphore events;
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        can.set_event_handle(&events);
        const uint64_t deadline = HK_HostKernel::now_us() + 100000;
        // LOOPBACK asks for the frame to come back through receive() once it is sent, flagged as
        // such. The peer's frame arrives without the flag, so two frames are received and one
        // counts as looped.
        EXPECT_EQ(can.send(std_frame(0x123, 7), deadline, ChibiOS::CANIface::LOOPBACK), 1);
        bus.node_send(peer, node_frame(0x321, 9));
        chThdSleepMilliseconds(2);
        ASSERT_EQ(bus.node_received(peer).size(), 1u);
        EXPECT_EQ(bus.node_received(peer)[0].id, 0x123u);
        EXPECT_EQ(bus.node_received(peer)[0].data[0], 7);
        CANFrame f;
        uint64_t ts = 0;
        HK_HAL::CANIface::CanIOFlags flags = 0;
        int got = 0, looped = 0;
        while (can.receive(f, ts, flags) == 1) {
            got++;
            looped += flags == ChibiOS::CANIface::LOOPBACK ? 1 : 0;
            EXPECT_GT(ts, 0u);
        }
        EXPECT_EQ(got, 2);
        EXPECT_EQ(looped, 1);
        EXPECT_EQ(can.get_statistics()->tx_success, 1u);
        EXPECT_EQ(can.get_statistics()->tx_requests, 1u);
        EXPECT_GE(can.get_statistics()->num_events, 2u);
        EXPECT_TRUE(can.had_activity());
        // The loop above drained the queue; an empty queue returns 0, not an error.
        EXPECT_EQ(can.receive(f, ts, flags), 0);
    });
}

TEST_F(CanFixture, BadFramesAndTheFourthSend)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        // With the bus held nothing leaves, so three sends fill the three mailboxes.
        bus.hold(true);
        CANFrame err = std_frame(0x10);
        err.id |= CANFrame::FLAG_ERR;
        CANFrame long_frame = std_frame(0x10);
        long_frame.dlc = 9;
        // Malformed frames return -1, whereas a full set of mailboxes returns 0, so a caller can
        // tell a hopeless frame from one worth retrying.
        EXPECT_EQ(can.send(err, UINT64_MAX, 0), -1);
        EXPECT_EQ(can.send(long_frame, UINT64_MAX, 0), -1);
        for (uint32_t id = 1; id <= 3; id++) {
            EXPECT_EQ(can.send(std_frame(id), UINT64_MAX, 0), 1);
        }
        EXPECT_EQ(can.send(std_frame(4), UINT64_MAX, 0), 0);
        EXPECT_EQ(can.get_statistics()->tx_overflow, 1u);
        // The three accepted sends and the overflowing fourth count as requests; the two malformed
        // frames do not.
        EXPECT_EQ(can.get_statistics()->tx_requests, 4u);
    });
}

TEST_F(CanFixture, MailboxesLeaveInPriorityOrderAndAcceptanceFollowsIt)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        bus.hold(true);
        ASSERT_EQ(can.send(std_frame(0x200), UINT64_MAX, 0), 1);
        ASSERT_EQ(can.send(std_frame(0x100), UINT64_MAX, 0), 1);
        struct Case {
            uint32_t id;
            bool writable;
        };
        // A lower id has higher priority. A third mailbox is free, yet a frame is writable only if
        // it beats both pending ones: 0x150 beats 0x200 but not 0x100.
        const Case cases[] = {
            {0x050, true},  // above both pending frames
            {0x150, false}, // only above one of them
            {0x100, false}, // equal is not higher
            {0x300, false},
        };
        for (const Case &c : cases) {
            // select() overwrites wr with its answer, so it is set again for each case. The call
            // returns true even when the answer is not writable.
            bool rd = false, wr = true;
            const CANFrame pending = std_frame(c.id);
            EXPECT_TRUE(can.select(rd, wr, &pending, 0));
            EXPECT_EQ(wr, c.writable) << std::hex << c.id;
        }
        // Queued last but expected first on the bus, so order by id is told apart from order of
        // sending.
        ASSERT_EQ(can.send(std_frame(0x050), UINT64_MAX, 0), 1);
        bus.hold(false);
        chThdSleepMilliseconds(2);
        const auto &got = bus.node_received(peer);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].id, 0x050u);
        EXPECT_EQ(got[1].id, 0x100u);
        EXPECT_EQ(got[2].id, 0x200u);
        bool rd = false, wr = false;
        EXPECT_FALSE(can.select(rd, wr, nullptr, 0)); // nothing asked
    });
}

// Frames sent by another node pass the programmed filters by the rule
// (frame id & mask) == (filter id & mask), with the extended and remote
// flags as id bits; a filter set the hardware cannot hold is refused and
// leaves the filters as they were.
TEST_F(CanFixture, AcceptanceFiltersPassOnlyMatchingFrames)
{
    using HK_HAL::CANIface;
    // The first mask leaves out FLAG_RTR, so by the rule above a remote frame with id 0x123 would
    // pass too. The second compares it: 0x1ABCDE42 & 0x1FFFFF00 is 0x1ABCDE00 and passes, but its
    // remote twin has the extra flag bit and fails.
    const CANIface::CanFilterConfig filters[] = {
        // Standard 0x123 only: all 11 bits and the extended flag compared.
        {0x123, CANFrame::MASK_STD_ID | CANFrame::FLAG_EFF},
        // Extended 0x1ABCDExx: the low byte free, remote frames refused.
        {0x1ABCDE00 | CANFrame::FLAG_EFF, 0x1FFFFF00 | CANFrame::FLAG_EFF | CANFrame::FLAG_RTR},
    };
    struct Case {
        uint32_t id;
        bool ext, rtr;
        bool accepted;
    };
    const Case cases[] = {
        {0x123, false, false, true},      {0x124, false, false, false},
        {0x123, true, false, false}, // the same number, extended
        {0x1ABCDE42, true, false, true},  {0x1ABCDEFF, true, false, true},
        {0x1ABCDF00, true, false, false}, {0x1ABCDE42, true, true, false}, // remote
        {0x0DE, false, false, false},
    };
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        ASSERT_TRUE(can.configureFilters(filters, 2));
        for (const Case &c : cases) {
            sim::VirtualCanBus::Frame f = node_frame(c.id, 1);
            f.ext = c.ext;
            f.rtr = c.rtr;
            bus.node_send(peer, f);
            chThdSleepMilliseconds(2);
            CANFrame got;
            uint64_t ts = 0;
            HK_HAL::CANIface::CanIOFlags flags = 0;
            int n = 0;
            // Draining the queue also keeps a frame of this case from being counted in the next.
            while (can.receive(got, ts, flags) == 1) {
                n++;
            }
            EXPECT_EQ(n, c.accepted ? 1 : 0)
                << std::hex << c.id << " ext " << c.ext << " rtr " << c.rtr;
        }

        // Fifteen filters do not fit the fourteen banks: refused, and the
        // two programmed above stay.
        CANIface::CanFilterConfig many[15] = {};
        EXPECT_FALSE(can.configureFilters(many, 15));
        // Value 3 is banks 0 and 1, one for each of the two filters.
        EXPECT_EQ(stm32::can_reg_read(stm32::CAN_FA1R), 3u);

        // No filter: every frame again.
        ASSERT_TRUE(can.configureFilters(nullptr, 0));
        // This id was refused while the filters were set.
        bus.node_send(peer, node_frame(0x124, 1));
        chThdSleepMilliseconds(2);
        CANFrame got;
        uint64_t ts = 0;
        HK_HAL::CANIface::CanIOFlags flags = 0;
        EXPECT_EQ(can.receive(got, ts, flags), 1);
    });
}

TEST_F(CanFixture, ExpiredDeadlineAbortsAtTheNextSelect)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        bus.hold(true);
        ASSERT_EQ(can.send(std_frame(0x77), HK_HostKernel::now_us() + 1000, 0), 1);
        chThdSleepMilliseconds(2);
        // The deadline has passed, but nothing is counted yet because no select() has looked at
        // it.
        EXPECT_EQ(can.get_statistics()->tx_timedout, 0u);
        bool rd = true, wr = false;
        can.select(rd, wr, nullptr, 0);
        EXPECT_EQ(can.get_statistics()->tx_timedout, 1u);
        bus.hold(false);
        chThdSleepMilliseconds(2);
        // The abort must really empty the mailbox: after the bus is released, the frame must not
        // go out late.
        EXPECT_TRUE(bus.node_received(peer).empty());
        EXPECT_EQ(can.get_statistics()->tx_success, 0u);
        // A timed-out frame counts as an error.
        EXPECT_EQ(can.getErrorCount(), 1u);
    });
}

// A completed mailbox counts as a success only when it really sent: an
// error-aborted frame completes (its transmit interrupt comes) without TXOK.
TEST_F(CanFixture, AbortOnErrorIsNotCountedAsSuccess)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        bus.inject_errors(5, 6); // bit dominant errors; the controller retries
        ASSERT_EQ(can.send(std_frame(0x42), UINT64_MAX, ChibiOS::CANIface::ABORT_ON_ERROR), 1);
        // An attempt takes about 70 µs, so roughly four of the six injected errors have happened
        // by now. A wait beyond 6 x 70 = 420 µs could let the frame through before select() aborts
        // it.
        chThdSleepMicroseconds(300);
        bool rd = true, wr = false;
        can.select(rd, wr, nullptr, 0); // polls the error flags: aborts the frame
        chThdSleepMilliseconds(1);
        // The pointer is kept across the second send, and the later checks through it see the
        // updated counters.
        const auto *s = can.get_statistics();
        EXPECT_EQ(s->tx_abort, 1u);
        EXPECT_EQ(s->tx_success, 0u);
        EXPECT_EQ(s->last_transmit_us, 0u); // nothing has left yet
        EXPECT_EQ((s->esr & stm32::CAN_ESR_LEC_MASK) >> stm32::CAN_ESR_LEC_SHIFT, 5u);
        EXPECT_TRUE(bus.node_received(peer).empty());
        // Drops the errors that are left over, which would otherwise hit the next frame.
        bus.inject_errors(0, 0);
        const uint64_t sent_at_us = HK_HostKernel::now_us();
        ASSERT_EQ(can.send(std_frame(0x43), UINT64_MAX, 0), 1);
        chThdSleepMilliseconds(1);
        EXPECT_EQ(s->tx_success, 1u);
        // The success is stamped with the time the frame left.
        EXPECT_GE(s->last_transmit_us, sent_at_us);
        EXPECT_LE(s->last_transmit_us, HK_HostKernel::now_us());
    });
}

TEST_F(CanFixture, BusOffAndRecovery)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        bus.inject_errors(1, 32); // 32 x 8 takes the error counter to 256
        ASSERT_EQ(can.send(std_frame(0x42), UINT64_MAX, 0), 1);
        // 32 attempts of 70 µs, then 1408 µs (128 x 11 bits) off the bus.
        chThdSleepMicroseconds(3000);
        // The attempts end after 32 x 70 = 2240 µs and recovery at about 3648 µs, so 3000 µs falls
        // inside the bus-off time. The further 2 ms reach 5000 µs, past recovery and the retry.
        EXPECT_TRUE(bus.bus_off());
        EXPECT_TRUE(can.is_busoff());
        chThdSleepMilliseconds(2);
        EXPECT_FALSE(can.is_busoff());
        ASSERT_EQ(bus.node_received(peer).size(), 1u); // the retry went out
        EXPECT_EQ(can.get_statistics()->tx_success, 1u);
    });
}

TEST_F(CanFixture, ReceiveQueueHolds127Frames)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        // The counter in the data byte stays below 256, so each frame is unique and the order can
        // be checked.
        for (uint32_t i = 0; i < 130; i++) {
            bus.node_send(peer, node_frame(0x300 + (i % 8), uint8_t(i)));
        }
        chThdSleepMilliseconds(50);
        // A one-byte standard frame takes at most 65 bit times, so 130 of them need under 9 ms of
        // the 50. The queue fills to 127 and the last three are dropped, not the oldest.
        EXPECT_EQ(can.get_statistics()->rx_received, 127u);
        EXPECT_EQ(can.get_statistics()->rx_overflow, 3u);
        CANFrame f;
        uint64_t ts = 0;
        HK_HAL::CANIface::CanIOFlags flags = 0;
        uint32_t n = 0;
        while (can.receive(f, ts, flags) == 1) {
            EXPECT_EQ(f.data[0], uint8_t(n)); // the first 127, in order
            n++;
        }
        EXPECT_EQ(n, 127u);
    });
}

TEST_F(CanFixture, HardwareFifoOverrunCountsAnError)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        // Saved so that the same interrupts can be switched on again after the FIFO has filled.
        const uint32_t ier = stm32::can_reg_read(stm32::CAN_IER);
        // The receive FIFO holds three frames. With no interrupt to empty it, the fourth overruns.
        stm32::can_reg_write(stm32::CAN_IER, 0); // receive interrupts held off
        for (uint8_t i = 0; i < 4; i++) {
            bus.node_send(peer, node_frame(0x10, i));
        }
        chThdSleepMilliseconds(2);
        stm32::can_reg_write(stm32::CAN_IER, ier);
        bus.node_send(peer, node_frame(0x11, 9));
        chThdSleepMilliseconds(2);
        // The overrun flag is a single bit, so the driver counts it once however many frames were
        // lost, while the bus counts lost frames.
        EXPECT_EQ(can.get_statistics()->rx_errors, 1u); // one overrun flag seen
        EXPECT_EQ(bus.stats().rx_overruns, 2u);         // the fourth and the fifth frame
        EXPECT_GE(can.get_statistics()->rx_received, 3u);
    });
}

TEST_F(CanFixture, StatsText)
{
    hk_test::run_on_board([&] {
        ASSERT_TRUE(can.init(1000000, HK_HAL::CANIface::NormalMode));
        bus.hold(true);
        // Four sends into three mailboxes: the refused fourth still adds to tx_requests but not to
        // tx_rejected, and the held bus keeps tx_success at 0.
        for (uint32_t id = 1; id <= 4; id++) {
            can.send(std_frame(id), UINT64_MAX, 0);
        }
        ExpandingString s;
        can.get_stats(s);
        EXPECT_STREQ(s.get_string(), "tx_requests:    4\n"
                                     "tx_rejected:    0\n"
                                     "tx_success:     0\n"
                                     "tx_timedout:    0\n"
                                     "tx_abort:       0\n"
                                     "rx_received:    0\n"
                                     "rx_overflow:    0\n"
                                     "rx_errors:      0\n"
                                     "num_busoff_err: 0\n"
                                     "num_events:     0\n"
                                     "ESR:            0\n");
    });
}

TEST(CanIndex, OnlyInterfaceZero)
{
    hk_test::RecordingServices services;
    // The constructor itself reports the bad index. The recording services store the panic text,
    // so the test goes on and can read it.
    ChibiOS::CANIface bad(1, services);
    ASSERT_EQ(services.panics.size(), 1u);
    EXPECT_EQ(services.panics[0], "Bad CANIface index.");
}

} // namespace
