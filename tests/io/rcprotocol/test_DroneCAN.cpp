// DroneCAN RC input: the first node's messages, failsafe and quality;
// other nodes ignored for good.
#include "RCProtocolFixture.hpp"
#include "io/rcprotocol/HK_RCProtocol_DroneCAN.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

HK_RCProtocol_DroneCAN::RCInputMsg msg(uint16_t status, uint8_t quality, uint16_t first)
{
    HK_RCProtocol_DroneCAN::RCInputMsg m{};
    m.status = status;
    m.quality = quality;
    m.rcin_len = 20;
    for (uint8_t i = 0; i < 20; i++) {
        m.rcin[i] = uint16_t(first + i);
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
