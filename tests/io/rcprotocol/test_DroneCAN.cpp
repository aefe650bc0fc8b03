// DroneCAN RC input: the first node's messages, failsafe and quality;
// other nodes ignored for good; the messages from a kernel thread of their
// own.
#include "RCProtocolFixture.hpp"
#include "io/rcprotocol/HK_RCProtocol_DroneCAN.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

HK_RCProtocol_DroneCAN::RCInputMsg msg(uint16_t status, uint8_t quality, uint16_t first)
{
    HK_RCProtocol_DroneCAN::RCInputMsg m{};
    m.status = status;
    m.quality = quality;
    m.rcin.len = 20;
    for (uint8_t i = 0; i < 20; i++) {
        m.rcin.data[i] = uint16_t(first + i);
    }
    return m;
}

int node_a, node_b;

} // namespace

TEST(DroneCAN, the_first_node_locks_and_reports_channels_and_quality)
{
    struct Case {
        uint16_t status;
        uint8_t quality;
        bool input;
        int16_t rssi;
    };
    const Case cases[] = {
        {0, 200, true, 0}, // quality not valid
        {1, 200, true, 200},
        {2, 200, false, 0}, // failsafe
        {3, 90, false, 90},
    };
    for (const Case &c : cases) {
        FrontEnd fe;
        HK_RCProtocol_DroneCAN *can = fe.rc.dronecan();
        can->handle_rcinput(&node_a, 10, msg(c.status, c.quality, 1000));
        (void)fe.rc.new_input(); // the locking message is not new input
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::DRONECAN);
        fe.advance_us(20000);
        can->handle_rcinput(&node_a, 10, msg(c.status, c.quality, 1100));
        EXPECT_EQ(fe.rc.new_input(), c.input) << c.status;
        EXPECT_EQ(fe.rc.get_RSSI(), c.rssi);
        EXPECT_EQ(fe.rc.get_rx_link_quality(), 0);
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), 18u);
        EXPECT_EQ(v[0], 1100);
        EXPECT_EQ(v[17], 1117);
    }
}

TEST(DroneCAN, other_nodes_are_ignored_while_the_first_sends_and_after_it_stops)
{
    FrontEnd fe;
    HK_RCProtocol_DroneCAN *can = fe.rc.dronecan();
    can->handle_rcinput(&node_a, 10, msg(0, 0, 1000));
    (void)fe.rc.new_input();
    struct Step {
        const void *node;
        uint8_t id;
        uint16_t first;
        bool input;
    };
    const Step steps[] = {
        {&node_b, 10, 1900, false}, // another node object, same id
        {&node_a, 11, 1900, false}, // same node object, another id
        {&node_a, 10, 1200, true},
        {&node_b, 12, 1900, false},
    };
    for (const Step &s : steps) {
        fe.advance_us(20000);
        can->handle_rcinput(s.node, s.id, msg(0, 0, s.first));
        EXPECT_EQ(fe.rc.new_input(), s.input) << s.first;
    }
    EXPECT_EQ(fe.values()[0], 1200);
}

// The CAN side on a kernel thread of its own, the front end polled every
// millisecond as the rcin thread does, on the kernel's virtual clock: every
// frame read is one whole message of the first node, failsafe messages stop
// input, and the other node never gets through.
TEST(DroneCAN, messages_from_a_kernel_thread_reach_the_rcin_side_whole)
{
    struct Shared {
        FrontEnd fe;
        bool done = false;
    } shared;
    struct Read {
        uint64_t at_us;
        std::vector<uint16_t> values;
        int16_t rssi;
    };
    std::vector<Read> reads;
    HK_HostKernel::Options opts;
    opts.duration_us = 2000000;
    HK_HostKernel::run(opts, [&] {
        static uint8_t wa[8192] __attribute__((aligned(8)));
        chThdCreateStatic(
            wa, sizeof(wa), NORMALPRIO + 1,
            [](void *arg) {
                Shared *s = static_cast<Shared *>(arg);
                HK_RCProtocol_DroneCAN *can = s->fe.rc.dronecan();
                // 50 Hz from node 10, its first value stepping by one a
                // message; node 12 in between with values the first never
                // sends; failsafe from message 40 to 59.
                for (uint16_t k = 0; k < 80; k++) {
                    const uint16_t status = k >= 40 && k < 60 ? 3 : 1;
                    can->handle_rcinput(&node_a, 10, msg(status, 150, uint16_t(1000 + k)));
                    chThdSleepMilliseconds(10);
                    can->handle_rcinput(&node_b, 12, msg(1, 60, 1900));
                    chThdSleepMilliseconds(10);
                }
                s->done = true;
            },
            &shared);
        while (!shared.done) {
            shared.fe.svc.now_us = HK_HostKernel::now_us() + 1000000;
            if (shared.fe.rc.new_input()) {
                reads.push_back(
                    {HK_HostKernel::now_us(), shared.fe.values(), shared.fe.rc.get_RSSI()});
            }
            chThdSleepMilliseconds(1);
        }
    });
    // Message 0 locks; 1..39 and 60..79 are input: 59 frames.
    ASSERT_EQ(reads.size(), 59u);
    uint16_t last_first = 0;
    for (const Read &r : reads) {
        ASSERT_EQ(r.values.size(), 18u);
        const uint16_t first = r.values[0];
        EXPECT_TRUE((first >= 1001 && first <= 1039) || (first >= 1060 && first <= 1079)) << first;
        EXPECT_GT(first, last_first) << "each message once, in order";
        for (uint8_t i = 0; i < 18; i++) {
            EXPECT_EQ(r.values[i], first + i) << "one whole message at " << r.at_us;
        }
        EXPECT_EQ(r.rssi, 150);
        last_first = first;
    }
}
