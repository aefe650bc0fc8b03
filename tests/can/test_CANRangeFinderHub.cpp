// The CAN rangefinders on the bus: two Benewake backends attached through
// the hub share the protocol's reading thread, and a frame goes to the
// newest attached first, then to the older one when the newer does not
// take it (frames: Benewake standard frames, distance cm little-endian).
#include "can/HK_CANRangeFinderHub.hpp"
#include "can/MultiCAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Benewake_CAN.hpp"
#include "tests/can/CanFixture.hpp"

namespace can_test {
namespace {

using RangeFinderHub = CanTest;

HK_HAL::CANFrame benewake(uint32_t id, uint16_t cm)
{
    const uint8_t d[4] = {uint8_t(cm), uint8_t(cm >> 8), 0x40, 0x00};
    return HK_HAL::CANFrame(id, d, 4);
}

TEST_F(RangeFinderHub, FramesGoToTheNewestBackendFirst)
{
    on_board([&] {
        configure(1, HK_CAN::Benewake);
        mgr->init();
        RangeFinder::RangeFinder_State st_any{}, st_five{};
        HK_RangeFinder_Params p_any, p_five;
        HK_RangeFinder_Benewake_CAN any(st_any, p_any);    // RECV_ID 0: every id
        HK_RangeFinder_Benewake_CAN five(st_five, p_five); // RECV_ID 5 only
        five.receive_id.set(5);
        {
            HK_CANRangeFinderHub hub;
            ASSERT_TRUE(hub.attach(any, 11, "benewake"));
            ASSERT_TRUE(hub.attach(five, 11, "benewake"));
            auto *reader = static_cast<MultiCAN *>(mgr->get_driver(0));
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(scheduler.threads.size(), 1u); // one thread for both

            struct Case {
                uint32_t id;
                uint16_t cm;
                float any_m, five_m; // each one's reading after the frame, 0 none
            };
            const Case cases[] = {
                {5, 250, 0.0f, 2.50f}, // the newest takes its own id
                {3, 120, 1.20f, 0.0f}, // not the newest's: the older one reads it
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.id);
                st_any.distance_m = st_five.distance_m = 0.0f;
                iface.bus_frame(benewake(c.id, c.cm));
                ASSERT_TRUE(reader->read_one(20000));
                any.update();
                five.update();
                EXPECT_NEAR(st_any.distance_m, c.any_m, 1e-4f);
                EXPECT_NEAR(st_five.distance_m, c.five_m, 1e-4f);
            }
        }
        mgr.reset();
    });
}

} // namespace
} // namespace can_test
